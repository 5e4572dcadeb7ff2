/*
 * Builds a searchable snapshot of a chat document's workspaces, channels, categories, messages and
 * people, and maps search hits back to openable resources. The constructor takes the lists by
 * value and calls index(), which turns each record into one catalogue entry keyed by an address
 * made of a type prefix plus the record's id, with the action "open". Queries go straight to the
 * catalogue, either paged with a cursor or cut to a count. resolve() reverses the key: it strips a
 * known prefix, looks the id up in the stored lists and returns a resource carrying one "open"
 * operation. A hit therefore resolves only while its record is still in the snapshot.
 */
#include "dispatch/search_provider.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "dispatch/resource_tree.hpp"
#include "doc/identity.hpp"

namespace chat {

namespace {

using zarn::search::SearchResult;
using zarn_actions::ActionAddress;
using zarn_actions::Resource;

// Longest message preview, counted in first_chars' own units. It is used for both the search title
// and the resolved resource's title.
constexpr std::size_t kPreviewChars = 96;
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

// Every catalogue key and every prefix in resolve() is built here, so the prefix strings in the
// ref functions and in resolve() must stay identical. Example: open_address("chat.channel:",
// "c_1") gives resource "chat.channel:c_1" with action "open".
ActionAddress open_address(std::string_view prefix, std::string_view id) {
  return {std::string(prefix) + std::string(id), "open"};
}

// Voice channels show kVoiceChannelMark before their name and all other kinds show "#". This holds
// both in search titles and in resolved names.
std::string channel_prefix(const Channel& c) {
  return c.kind == ChannelKind::Voice ? std::string(kVoiceChannelMark) : std::string("#");
}

// Whitespace-only text counts as empty. Such a message is titled by its attachment's name, or by
// the word "Attachment" when it has none.
std::string preview_of(const Message& m) {
  const std::string_view text = zarn::utf8::trim_white_space(m.text);
  if (text.empty()) return m.attachment ? m.attachment->name() : std::string("Attachment");
  return first_chars(text, kPreviewChars);
}

// Joins with single spaces and keeps empty parts, so {"general", "", "Acme"} gives "general  Acme"
// with two spaces. This is only the matching text passed to the catalogue, not a displayed string.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (const auto part : parts) {
    if (!first) out += ' ';
    first = false;
    out += part;
  }
  return out;
}

}  // namespace

// Each ref pairs a fixed type prefix with the raw id, unescaped. resolve() takes everything after
// the prefix as the id, so an id containing a colon still round-trips.
ActionAddress workspace_ref(std::string_view id) {
  return open_address("chat.workspace:", id);
}
ActionAddress channel_ref(std::string_view id) {
  return open_address("chat.channel:", id);
}
ActionAddress category_ref(std::string_view id) {
  return open_address("chat.category:", id);
}
ActionAddress message_ref(std::string_view id) {
  return open_address("chat.message:", id);
}
ActionAddress person_ref(std::string_view id) {
  return open_address("chat.person:", id);
}

// Members are built in declaration order with catalog_ last, and index() runs in the body, so all
// five lists are already moved in when indexing reads them. The pointers returned by
// find_workspace and find_channel point into these vectors, which no shown method changes after
// construction.
ChatSearchProvider::ChatSearchProvider(std::vector<Workspace> workspaces,
                                       std::vector<Channel> channels,
                                       std::vector<Category> categories,
                                       std::vector<Message> inbox_messages,
                                       std::vector<Person> document_people)
    : workspaces_(std::move(workspaces)),
      channels_(std::move(channels)),
      categories_(std::move(categories)),
      messages_(std::move(inbox_messages)),
      people_(std::move(document_people)),
      catalog_(std::string(kChatSearchName)) {
  index();
}

// Linear scan by id; if ids repeat, the first match wins.
const Workspace* ChatSearchProvider::find_workspace(std::string_view id) const {
  auto it = std::ranges::find(workspaces_, id, &Workspace::id);
  return it == workspaces_.end() ? nullptr : &*it;
}

const Channel* ChatSearchProvider::find_channel(std::string_view id) const {
  auto it = std::ranges::find(channels_, id, &Channel::id);
  return it == channels_.end() ? nullptr : &*it;
}

// Falls back to the word "Workspace", so a channel or category whose workspace is missing is still
// indexed with a readable subtitle.
std::string ChatSearchProvider::workspace_name(std::string_view id) const {
  const Workspace* ws = find_workspace(id);
  return ws ? ws->name : std::string("Workspace");
}

// Unknown authors show their raw id rather than being dropped.
std::string ChatSearchProvider::author_name(std::string_view id) const {
  auto it = std::ranges::find(people_, id, &Person::id);
  return it == people_.end() ? std::string(id) : it->name;
}

void ChatSearchProvider::index() {
  // Every key is the uri of its own target, so the catalogue refuses nothing
  // it is given here; a refusal (an exhausted change count) leaves the entry out.
  auto add = [this](std::string_view group, const ActionAddress& address, std::string title,
                    std::string subtitle, std::string_view indexed) {
    // The matching text goes to upsert separately from the displayed result. A message can
    // therefore be found by its attachment name even though neither its title nor its subtitle
    // shows it.
    SearchResult r{std::string(group), std::move(title), std::move(subtitle),
                   SearchResult::action_target(address)};
    (void)catalog_.upsert(address.resource_uri, indexed, std::move(r));
  };
  for (const auto& w : workspaces_) {
    add("Workspaces", workspace_ref(w.id), w.name, "Workspace", w.name);
  }
  for (const auto& c : channels_) {
    const std::string ws = workspace_name(c.workspace);
    const std::string_view topic = zarn::utf8::trim_white_space(c.topic);
    // The trimmed topic decides the subtitle. Workspace "Acme" with topic "  " gives just "Acme",
    // while topic "Launch" gives "Acme", kDot, "Launch". The matching text uses the untrimmed
    // topic.
    add("Conversations", channel_ref(c.id), channel_prefix(c) + c.name,
        topic.empty() ? ws : ws + std::string(kDot) + std::string(topic),
        joined({c.name, c.topic, ws}));
  }
  for (const auto& c : categories_) {
    const std::string ws = workspace_name(c.workspace);
    // The subtitle also shows whether the category is collapsed, so the state at snapshot time is
    // what is displayed.
    add("Categories", category_ref(c.id), c.name,
        ws + std::string(kDot) + (c.collapsed ? "collapsed" : "expanded"), joined({c.name, ws}));
  }
  for (const auto& m : messages_) {
    const Channel* c = find_channel(m.channel);
    // Messages whose channel is not in the snapshot are skipped and never appear in results. The
    // workspace is not checked here; a missing one just falls back to "Workspace".
    if (c == nullptr) continue;
    const std::string author = author_name(m.author);
    const std::string attachment = m.attachment ? m.attachment->name() : std::string();
    add("Messages", message_ref(m.id), preview_of(m),
        author + std::string(kDot) + channel_prefix(*c) + c->name + std::string(kDot) +
            workspace_name(c->workspace),
        joined({author, m.text, attachment}));
  }
  for (const auto& p : people_) {
    // People are matched by both name and id, so typing an id finds the person.
    add("People", person_ref(p.id), p.name, p.is_agent ? "Agent" : "Person",
        joined({p.name, p.id}));
  }
}

std::optional<std::uint64_t> ChatSearchProvider::stats() const {
  // Always returns a value: the catalogue's current entry count.
  return static_cast<std::uint64_t>(catalog_.stats().entries);
}

bool ChatSearchProvider::cursor_is_current(const zarn::search::SearchCursor& cursor) const {
  return catalog_.cursor_is_current(cursor);
}

std::vector<SearchResult> ChatSearchProvider::query(std::string_view query) const {
  return query_page(query, zarn::search::kMaxSearchPageSize);
}

// Always fetches a full first page, then shrinks it to the requested count. Count 0 gives an empty
// list, and counts above kMaxSearchPageSize are capped to it. There is no cursor, so results past
// the first page are reachable only through query_page_at.
std::vector<SearchResult> ChatSearchProvider::query_page(std::string_view query,
                                                         std::size_t count) const {
  auto page = catalog_.query_page(query, std::nullopt, zarn::search::kMaxSearchPageSize);
  const std::size_t keep = std::min({count, zarn::search::kMaxSearchPageSize, page.results.size()});
  page.results.resize(keep);
  return std::move(page.results);
}

zarn::search::SearchPage ChatSearchProvider::query_page_at(
    std::string_view query, const std::optional<zarn::search::SearchCursor>& cursor,
    std::size_t page_size) const {
  // Cursor and page size pass through unchanged; cursor_is_current lets a caller test whether a
  // cursor from an earlier page still matches the catalogue.
  return catalog_.query_page(query, cursor, page_size);
}

std::optional<Resource> ChatSearchProvider::resolve(std::string_view target_uri) const {
  // Returns the rest of the uri after a matching prefix: "chat.channel:c_1" checked against
  // "chat.channel:" gives "c_1". An empty id after the prefix is looked up like any other and
  // finds nothing unless a record has an empty id.
  auto id_after = [target_uri](std::string_view prefix) -> std::optional<std::string_view> {
    if (!target_uri.starts_with(prefix)) return std::nullopt;
    return target_uri.substr(prefix.size());
  };
  if (auto id = id_after("chat.workspace:")) {
    const Workspace* w = find_workspace(*id);
    if (w == nullptr) return std::nullopt;
    return Resource("chat.workspace", std::string(target_uri), w->name)
        .with_action(
            chat_operation_spec("open", "Open workspace", operation::OpenWorkspace{w->id}));
  }
  if (auto id = id_after("chat.channel:")) {
    const Channel* c = find_channel(*id);
    if (c == nullptr) return std::nullopt;
    // The resolved name repeats the indexed title (mark plus name), so the resource reads the same
    // as the hit.
    return Resource("chat.channel", std::string(target_uri), channel_prefix(*c) + c->name)
        .with_action(chat_operation_spec("open", "Open conversation",
                                         operation::OpenChannel{c->workspace, c->id}));
  }
  if (auto id = id_after("chat.category:")) {
    auto it = std::ranges::find(categories_, *id, &Category::id);
    if (it == categories_.end()) return std::nullopt;
    return Resource("chat.category", std::string(target_uri), it->name)
        .with_action(chat_operation_spec("open", "Open category",
                                         operation::OpenCategory{it->workspace, it->id}));
  }
  if (auto id = id_after("chat.person:")) {
    auto it = std::ranges::find(people_, *id, &Person::id);
    if (it == people_.end()) return std::nullopt;
    return Resource("chat.person", std::string(target_uri), it->name)
        .with_action(chat_operation_spec("open", "Open person", operation::OpenPerson{it->id}));
  }
  if (auto id = id_after("chat.message:")) {
    auto it = std::ranges::find(messages_, *id, &Message::id);
    if (it == messages_.end()) return std::nullopt;
    const Channel* c = find_channel(it->channel);
    // A message resolves only if the message, its channel and that channel's workspace all exist,
    // because the reveal operation carries the workspace and channel ids along with the message id
    // and its parent.
    if (c == nullptr || find_workspace(c->workspace) == nullptr) return std::nullopt;
    return Resource("chat.message", std::string(target_uri), preview_of(*it))
        .with_action(
            chat_operation_spec("open", "Reveal message",
                                operation::RevealMessage{c->workspace, c->id, it->id, it->parent}));
  }
  // Any other prefix yields none, including a well-formed uri that belongs to some other provider.
  return std::nullopt;
}

ChatSearchProvider build_search_catalog(std::vector<Workspace> workspaces,
                                        std::vector<Channel> channels,
                                        std::vector<Category> categories,
                                        std::vector<Message> inbox_messages,
                                        std::vector<Person> document_people) {
  // Returns a prvalue, so C++17 guaranteed elision builds the provider directly at the caller with
  // no copy or move of the catalogue.
  return ChatSearchProvider(std::move(workspaces), std::move(channels), std::move(categories),
                            std::move(inbox_messages), std::move(document_people));
}

}  // namespace chat
