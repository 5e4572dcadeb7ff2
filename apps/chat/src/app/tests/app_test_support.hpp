#pragma once

// Small helpers shared by the ChatApp tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/tests/whole_window.hpp"
#include "doc/apply.hpp"
#include "doc/schema.hpp"
#include "doc/seeds.hpp"

namespace chat::testing {

// A document with the demo content.
inline WorkspaceDoc demo_doc() {
  WorkspaceDoc doc;
  seed_demo_content(doc);
  return doc;
}

// Removes a workspace entry from the document, as another copy might.
inline void remove_workspace(WorkspaceDoc& doc, std::string_view id) {
  auto ws = get_object(doc, WorkspaceDoc::root(), kWorkspacesKey);
  ASSERT_TRUE(ws.has_value());
  ASSERT_TRUE(doc.delete_key(*ws, id).has_value());
}

// What the refresh builds, for comparing two refreshes.
inline void expect_same_views(const ChatApp& a, const ChatApp& b, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a.workspaces, b.workspaces);
  EXPECT_EQ(a.channels, b.channels);
  EXPECT_EQ(a.categories, b.categories);
  EXPECT_EQ(a.people, b.people);
  EXPECT_EQ(a.document_people, b.document_people);
  EXPECT_EQ(a.messages, b.messages);
  EXPECT_EQ(a.inbox_messages, b.inbox_messages);
  EXPECT_EQ(a.call_participants_by_channel, b.call_participants_by_channel);
  EXPECT_EQ(a.context_workspace, b.context_workspace);
  EXPECT_EQ(a.current_channel, b.current_channel);
  EXPECT_EQ(a.composer_draft, b.composer_draft);
  EXPECT_EQ(a.thread_draft, b.thread_draft);
  EXPECT_EQ(a.composer.text(), b.composer.text());
  EXPECT_EQ(a.composer.placeholder(), b.composer.placeholder());
}

}  // namespace chat::testing
