// The "Chat" search provider: what it indexes, how it pages, and what its
// hits resolve to.

#include "dispatch/search_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/model_glue.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

using namespace chat;
using zarn::search::SearchResult;

namespace {

// Builds a Workspace from an id and a name only; the last three fields get an empty string and two
// zeros.
Workspace ws(std::string id, std::string name) {
  return Workspace{std::move(id), std::move(name), "", 0, 0};
}

// Sets only id, workspace, name, topic and kind, so every other Channel field keeps its default;
// the kind is Text unless a case asks for Voice.
Channel channel(std::string id, std::string ws, std::string name, std::string topic,
                ChannelKind kind = ChannelKind::Text) {
  Channel c;
  c.id = std::move(id);
  c.workspace = std::move(ws);
  c.name = std::move(name);
  c.topic = std::move(topic);
  c.kind = kind;
  return c;
}

// Sets only id, channel, author and text; cases that need an attachment or parent set them on the
// returned value.
Message message(std::string id, std::string ch, std::string author, std::string text) {
  Message m;
  m.id = std::move(id);
  m.channel = std::move(ch);
  m.author = std::move(author);
  m.text = std::move(text);
  return m;
}

// Returns the first result whose title matches exactly, or nullptr. The pointer points into rs, so
// the caller must keep that vector alive while it uses the pointer.
const SearchResult* by_title(const std::vector<SearchResult>& rs, std::string_view title) {
  for (const auto& r : rs) {
    if (r.title == title) return &r;
  }
  return nullptr;
}

// Each entry covers one edge case: a blank topic on general, a topic with surrounding spaces on
// Lounge, a channel whose workspace ws_gone is absent, a blank message, an image message by an
// author missing from the people list, and messages in an unknown channel and in that
// workspace-less channel.
ChatSearchProvider small_provider() {
  Category voice{"cat_v", "ws_my", "Voice", 0, true};
  Category text{"cat_t", "ws_my", "Text", 1, false};
  Person lena{"u_lena", "Lena Brook", "LB", 1, false, PresenceStatus::Online};
  Person bot{"u_bot", "Helper", "H", 2, true, PresenceStatus::Online};
  // Text of only spaces; the end of the first test expects this message to be titled "Attachment".
  Message empty = message("m_empty", "c_gen", "u_lena", "  ");
  // u_ghost is not among the people, so the subtitle shows this raw id.
  Message shot = message("m_shot", "c_lounge", "u_ghost", "");
  shot.attachment = make_image_attachment("shot.png", std::string(64, 'a'), 2, 2);
  // The parent id is expected in this message's RevealMessage payload.
  shot.parent = "m_root";
  // c_elsewhere is not a channel, so this message is left out of the index and out of the count of
  // 12.
  Message stray = message("m_stray", "c_elsewhere", "u_lena", "stray words");
  // This message is indexed because its channel exists, but it cannot be resolved because that
  // channel's workspace does not exist.
  Message orphan = message("m_orphan", "c_orphan", "u_lena", "left behind");
  return build_search_catalog(
      {ws("ws_my", "My Workspace")},
      {channel("c_gen", "ws_my", "general", "  "),
       channel("c_lounge", "ws_my", "Lounge", " chill ", ChannelKind::Voice),
       channel("c_orphan", "ws_gone", "orphan", "")},
      {voice, text},
      {message("m_long", "c_gen", "u_lena", std::string(200, 'x')), empty, shot, stray, orphan},
      {lena, bot});
}

TEST(SearchProvider, EntriesTitlesAndSubtitles) {
  const auto p = small_provider();
  EXPECT_EQ(p.name(), "Chat");
  // 1 workspace, 3 channels, 2 categories, 4 messages (the stray one's channel
  // is not known), 2 people.
  EXPECT_EQ(p.stats(), std::optional<std::uint64_t>(12));
  EXPECT_FALSE(p.icon_name());

  // One expected hit: the query, the title to look for among the results, and the group, subtitle
  // and resource URI that hit must carry.
  struct Case {
    const char* query;
    std::string title;
    const char* group;
    std::string subtitle;
    const char* uri;
  };
  // A blank topic leaves the workspace name alone as the subtitle, and " chill " is trimmed before
  // it is joined. A missing workspace falls back to "Workspace". Categories show collapsed or
  // expanded. A 200-character text is cut to a 96-character title. Empty text takes the
  // attachment's file name. Bots are "Agent" and humans "Person". A person is also found by id.
  const Case cases[] = {
      {"my workspace", "My Workspace", "Workspaces", "Workspace", "chat.workspace:ws_my"},
      {"general", "#general", "Conversations", "My Workspace", "chat.channel:c_gen"},
      {"chill",
       "\xF0\x9F\x94\x8A"
       "Lounge",
       "Conversations", "My Workspace \xC2\xB7 chill", "chat.channel:c_lounge"},
      {"orphan", "#orphan", "Conversations", "Workspace", "chat.channel:c_orphan"},
      {"voice", "Voice", "Categories", "My Workspace \xC2\xB7 collapsed", "chat.category:cat_v"},
      {"text", "Text", "Categories", "My Workspace \xC2\xB7 expanded", "chat.category:cat_t"},
      {"xxxx", std::string(96, 'x'), "Messages",
       "Lena Brook \xC2\xB7 #general \xC2\xB7 My Workspace", "chat.message:m_long"},
      {"shot.png", "shot.png", "Messages",
       "u_ghost \xC2\xB7 \xF0\x9F\x94\x8A"
       "Lounge \xC2\xB7 My Workspace",
       "chat.message:m_shot"},
      {"helper", "Helper", "People", "Agent", "chat.person:u_bot"},
      {"u_lena", "Lena Brook", "People", "Person", "chat.person:u_lena"},
  };
  // Each expected hit must carry an action address that opens its resource URI. Its raw target
  // must also start with the escaped action marker.
  for (const auto& c : cases) {
    const auto results = p.query(c.query);
    const SearchResult* r = by_title(results, c.title);
    ASSERT_NE(r, nullptr) << c.query;
    EXPECT_EQ(r->group, c.group) << c.query;
    EXPECT_EQ(r->subtitle, c.subtitle) << c.query;
    const auto address = r->action_address();
    ASSERT_TRUE(address) << c.query;
    EXPECT_EQ(address->resource_uri, c.uri);
    EXPECT_EQ(address->action_id, "open");
    EXPECT_TRUE(
        r->target.starts_with("\x01"
                              "action\x1f"));
  }
  // An empty text without attachment is titled "Attachment"; the stray
  // message is not indexed.
  const auto lena = p.query("lena");
  EXPECT_NE(by_title(lena, "Attachment"), nullptr);
  EXPECT_TRUE(p.query("stray").empty());
}

// 300 messages all match "hello", which is more than one page can hold.
TEST(SearchProvider, PagesHoldAtMost256) {
  std::vector<Message> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(message("m_" + std::to_string(i), "c_gen", "u_x", "hello " + std::to_string(i)));
  }
  const auto p = build_search_catalog({ws("ws_my", "W")}, {channel("c_gen", "ws_my", "g", "")}, {},
                                      std::move(many), {});
  // A limit above the cap is clamped to 256, a smaller limit is honoured, plain query uses the
  // same cap, and no match gives an empty page.
  EXPECT_EQ(p.query_page("hello", 1000).size(), 256u);
  EXPECT_EQ(p.query_page("hello", 10).size(), 10u);
  EXPECT_EQ(p.query("hello").size(), 256u);
  EXPECT_TRUE(p.query_page("nothing-like-this", 10).empty());

  // With cursor paging, 300 hits split into 200 and then 100. The first page hands back a cursor
  // that is still current. The second page does not restart and has no next cursor.
  const auto first = p.query_page_at("hello", std::nullopt, 200);
  ASSERT_EQ(first.results.size(), 200u);
  ASSERT_TRUE(first.next);
  EXPECT_TRUE(p.cursor_is_current(*first.next));
  const auto second = p.query_page_at("hello", first.next, 200);
  EXPECT_EQ(second.results.size(), 100u);
  EXPECT_FALSE(second.restarted);
  EXPECT_FALSE(second.next);
  // Cursor paging and plain paging rank the same hit first.
  EXPECT_EQ(first.results.front().title, p.query_page("hello", 1).front().title);
}

// Resolving each kind of URI gives exactly one "open" action with a view effect and a
// chat.operation payload. A channel, category or message payload also carries the workspace it
// belongs to.
TEST(SearchProvider, ResolveBuildsOneOpenAction) {
  const auto p = small_provider();
  struct Case {
    const char* uri;
    const char* kind;
    std::string title;
    const char* label;
    const char* payload;
  };
  const Case cases[] = {
      {"chat.workspace:ws_my", "chat.workspace", "My Workspace", "Open workspace",
       R"({"OpenWorkspace":{"workspace":"ws_my"}})"},
      {"chat.channel:c_gen", "chat.channel", "#general", "Open conversation",
       R"({"OpenChannel":{"workspace":"ws_my","channel":"c_gen"}})"},
      {"chat.category:cat_v", "chat.category", "Voice", "Open category",
       R"({"OpenCategory":{"workspace":"ws_my","category":"cat_v"}})"},
      {"chat.person:u_bot", "chat.person", "Helper", "Open person",
       R"({"OpenPerson":{"user":"u_bot"}})"},
      {"chat.message:m_shot", "chat.message", "shot.png", "Reveal message",
       R"({"RevealMessage":{"workspace":"ws_my","channel":"c_lounge","message":"m_shot","parent":"m_root"}})"},
  };
  for (const auto& c : cases) {
    const auto r = p.resolve(c.uri);
    ASSERT_TRUE(r) << c.uri;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->uri, c.uri);
    EXPECT_EQ(r->title, c.title);
    ASSERT_EQ(r->actions.size(), 1u);
    EXPECT_EQ(r->actions[0].id(), "open");
    EXPECT_EQ(r->actions[0].label(), c.label);
    EXPECT_EQ(r->actions[0].effect(), zarn_actions::EffectClass::view);
    ASSERT_TRUE(r->actions[0].has_payload());
    EXPECT_EQ(r->actions[0].payload()->kind, "chat.operation");
    EXPECT_EQ(r->actions[0].payload()->payload_text(), c.payload);
  }
  // A message needs its channel and that channel's workspace.
  for (const char* uri :
       {"chat.message:m_none", "chat.message:m_stray", "chat.message:m_orphan",
        "chat.call:c_lounge", "chat.workspace:ws_none", "chat.people", "", "nonsense"}) {
    // Resolving fails for an unknown message, for a message in an unknown channel, and for a
    // message whose channel has no workspace. It also fails for an unknown kind, an unknown
    // workspace, a URI with no id, an empty URI and text without a kind prefix.
    EXPECT_FALSE(p.resolve(uri)) << uri;
  }
}

// Builds the catalog from the seeded demo document, reading messages of c_crit only. The channel
// subtitle is expected to join the workspace name and the topic, and the first "overlay" hit must
// resolve.
TEST(SearchProvider, DemoDocument) {
  WorkspaceDoc doc;
  seed_demo_content(doc);
  const auto p =
      build_search_catalog(read_workspaces(doc), read_channels(doc), read_categories(doc),
                           read_messages(doc, "c_crit"), read_people(doc));
  const auto hits = p.query("design crit");
  const SearchResult* crit = by_title(hits, "#design-crit");
  ASSERT_NE(crit, nullptr);
  EXPECT_EQ(crit->subtitle, "Acme Design \xC2\xB7 Share work, get sharp feedback");
  const auto overlay = p.query("overlay");
  ASSERT_FALSE(overlay.empty());
  const auto address = overlay.front().action_address();
  ASSERT_TRUE(address);
  EXPECT_TRUE(p.resolve(address->resource_uri));
}

}  // namespace
