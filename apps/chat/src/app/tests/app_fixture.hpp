/*
 * Holds a seeded ChatApp beside a demo-seeded WorkspaceDoc and answers test questions by reading
 * the document back: who is in a call, which channel, category or message has a given name or id,
 * and who reacted. AppTest mixes DemoApp into a gtest fixture, so tests use `doc` and `app`
 * directly. The members are built before the constructor body runs, so seeding and the composer
 * refresh find both in place.
 */
#pragma once

// A ChatApp over the demo workspace: the seeded selection (Acme Design,
// #design-crit, the thread of m_concept) after one refresh.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/whole_window.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

namespace chat::testing {

struct DemoApp {
  // Seeding comes before sync_composer because the composer refresh reads the seeded document.
  DemoApp() {
    seed_demo_content(doc);
    app->sync_composer(doc);
  }

  void run(ChatControl control) { app->apply_ui_command(std::move(control), doc); }

  // The user ids are returned in the order read_call_participants gives them.
  std::vector<std::string> participants(std::string_view channel) {
    std::vector<std::string> out;
    for (const CallParticipant& p : read_call_participants(doc, channel)) out.push_back(p.user);
    return out;
  }
  // Checks whether u_me is listed among the channel's participants.
  bool in_call(std::string_view channel) {
    auto p = participants(channel);
    return std::find(p.begin(), p.end(), "u_me") != p.end();
  }
  std::optional<Channel> channel_named(std::string_view name) {
    for (Channel& c : read_channels(doc)) {
      if (c.name == name) return std::move(c);
    }
    return std::nullopt;
  }
  std::optional<Category> category_named(std::string_view name) {
    for (Category& c : read_categories(doc)) {
      if (c.name == name) return std::move(c);
    }
    return std::nullopt;
  }
  // Returns a copy of the first message with that id in the channel, or nullopt if there is none.
  std::optional<Message> message(std::string_view channel, std::string_view id) {
    for (Message& m : read_messages(doc, channel)) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  }
  // Only messages in c_crit are searched. An unknown message or emoji gives an empty list.
  std::vector<std::string> reactors(std::string_view msg, std::string_view emoji) {
    auto m = message("c_crit", msg);
    if (!m) return {};
    for (const ReactionGroup& g : m->reactions) {
      if (g.emoji == emoji) return g.users;
    }
    return {};
  }
  bool reacted(std::string_view msg, std::string_view emoji) {
    auto users = reactors(msg, emoji);
    return std::find(users.begin(), users.end(), "u_me") != users.end();
  }

  // Declared before app, so it is constructed first and destroyed last.
  WorkspaceDoc doc;
  std::unique_ptr<ChatApp> app = ChatApp::new_seeded();
};

class AppTest : public ::testing::Test, public DemoApp {};

}  // namespace chat::testing
