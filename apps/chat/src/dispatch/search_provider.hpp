#pragma once

// The chat application's search provider "Chat": a snapshot of the view lists
// indexed in the toolkit's search catalogue, answering queries a page at a
// time and resolving a hit back to a resource whose "open" action navigates
// to it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/resource.hpp"
#include "doc/records.hpp"
#include "search/catalog.hpp"
#include "search/provider.hpp"

namespace chat {

inline constexpr std::string_view kChatSearchName = "Chat";

// Action addresses ("open" of the item's resource) of the catalogue entries.
zarn_actions::ActionAddress workspace_ref(std::string_view id);
zarn_actions::ActionAddress channel_ref(std::string_view id);
zarn_actions::ActionAddress category_ref(std::string_view id);
zarn_actions::ActionAddress message_ref(std::string_view id);
zarn_actions::ActionAddress person_ref(std::string_view id);

class ChatSearchProvider final : public zarn::search::SearchProvider {
 public:
  // Copies the lists and indexes them (see build_search_catalog).
  ChatSearchProvider(std::vector<Workspace> workspaces, std::vector<Channel> channels,
                     std::vector<Category> categories, std::vector<Message> inbox_messages,
                     std::vector<Person> document_people);

  std::string name() const override { return std::string(kChatSearchName); }
  // The catalogue's fourth figure: the entries queries can find.
  std::optional<std::uint64_t> stats() const override;
  bool cursor_is_current(const zarn::search::SearchCursor& cursor) const override;
  std::vector<zarn::search::SearchResult> query(std::string_view query) const override;
  // The first page (256) from the start, cut to min(count, 256).
  std::vector<zarn::search::SearchResult> query_page(std::string_view query,
                                                     std::size_t count) const override;
  zarn::search::SearchPage query_page_at(std::string_view query,
                                         const std::optional<zarn::search::SearchCursor>& cursor,
                                         std::size_t page_size) const override;
  // The item's resource with one "open" operation (View); none for an
  // unknown prefix or id.
  std::optional<zarn_actions::Resource> resolve(std::string_view target_uri) const override;

  const zarn::search::SearchCatalog& catalog() const { return catalog_; }

 private:
  void index();
  const Workspace* find_workspace(std::string_view id) const;
  const Channel* find_channel(std::string_view id) const;
  std::string workspace_name(std::string_view id) const;
  std::string author_name(std::string_view id) const;

  std::vector<Workspace> workspaces_;
  std::vector<Channel> channels_;
  std::vector<Category> categories_;
  std::vector<Message> messages_;
  std::vector<Person> people_;
  zarn::search::SearchCatalog catalog_;
};

ChatSearchProvider build_search_catalog(std::vector<Workspace> workspaces,
                                        std::vector<Channel> channels,
                                        std::vector<Category> categories,
                                        std::vector<Message> inbox_messages,
                                        std::vector<Person> document_people);

}  // namespace chat
