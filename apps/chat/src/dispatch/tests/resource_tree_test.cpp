// The "chat." resource tree over a demo-seeded document: shape, ids, titles,
// the actions each resource offers and what they carry, the limits of the
// tree, and resolving uris.

#include "dispatch/resource_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc/apply.hpp"
#include "doc/model_glue.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

using namespace chat;
using zarn_actions::ActionArgs;
using zarn_actions::EffectClass;
using zarn_actions::Resource;

namespace {

// The local user and the current workspace are what set which actions and children a resource
// gets; the two people listed are the ones the tests refer to.
ResourceSnapshot snapshot(std::string user = "u_me", std::string ws = "ws_zarn") {
  ResourceSnapshot s;
  s.local_user = std::move(user);
  s.current_workspace = std::move(ws);
  s.people = {{"u_lena", "Lena Brook", false}, {"u_kira", "Kira Moss", true}};
  return s;
}

// "id|label" pairs keep action order and wording in one comparable list.
std::vector<std::string> ids_of(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& a : r.actions) out.push_back(a.id() + "|" + a.label());
  return out;
}

std::vector<std::string> uris_of(const std::vector<Resource>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.uri);
  return out;
}

// The payload of a ready-made action, as "kind payload".
std::string payload(const Resource& r, std::string_view id) {
  const auto* spec = r.find_action(id);
  if (spec == nullptr || !spec->has_payload()) return "<none>";
  return spec->payload()->kind + " " + std::string(spec->payload()->payload_text());
}

// Runs a parameterised action with the given text as "value" and reads the resulting JSON back as
// a ChatAction; a failed read yields a default action, after the expectations have already
// reported it.
ChatAction run_action(const Resource& r, std::string_view id, std::string value) {
  const auto* spec = r.find_action(id);
  EXPECT_NE(spec, nullptr) << id;
  const auto e = spec->encoded(ActionArgs().with_text("value", std::move(value)));
  EXPECT_EQ(e.kind, "chat.action");
  // Reading the JSON back lets the test compare whole actions instead of payload strings.
  auto a = ChatAction::read_json_bytes(e.payload_text());
  EXPECT_TRUE(a.has_value());
  return a.value_or(ChatAction{});
}

// Fixture whose document is demo-seeded before each test.
class ResourceTree : public ::testing::Test {
 protected:
  void SetUp() override { seed_demo_content(doc); }
  WorkspaceDoc doc;
};

// Roots are the workspaces, with the current one first, followed by a single people root.
TEST_F(ResourceTree, ShapeOfTheDemoTree) {
  const auto roots = build_resource_tree(snapshot(), doc);
  EXPECT_EQ(uris_of(roots),
            (std::vector<std::string>{"chat.workspace:ws_zarn", "chat.workspace:ws_acme",
                                      "chat.workspace:ws_jam", "chat.people"}));
  // ws_zarn is the snapshot's current workspace, so it comes first and lists its children.
  const Resource& zarn = roots[0];
  EXPECT_EQ(zarn.kind, "chat.workspace");
  EXPECT_EQ(zarn.title, "Zarn Core");
  // Channels by order (ties by id), then categories.
  EXPECT_EQ(uris_of(zarn.children),
            (std::vector<std::string>{"chat.channel:c_kernel", "chat.channel:c_warroom",
                                      "chat.channel:c_compositor", "chat.channel:c_fssync",
                                      "chat.channel:c_releases", "chat.category:cat_zarn_eng",
                                      "chat.category:cat_zarn_voice"}));
  // Workspace actions, in order: open, then the two create actions.
  EXPECT_EQ(ids_of(zarn),
            (std::vector<std::string>{"open|Open workspace", "new-channel|New channel",
                                      "new-category|New category"}));
  EXPECT_EQ(payload(zarn, "open"), R"(chat.operation {"OpenWorkspace":{"workspace":"ws_zarn"}})");
  // Opening only changes the view, so it is classed as view rather than effect.
  EXPECT_EQ(zarn.find_action("open")->effect(), EffectClass::view);

  const Resource& people = roots.back();
  EXPECT_EQ(people.kind, "chat.people");
  EXPECT_EQ(people.title, "People");
  // The people root holds six children, sorted by ascending id.
  ASSERT_EQ(people.children.size(), 6u);
  EXPECT_EQ(people.children[0].uri, "chat.person:u_jonah");  // ascending id order
  EXPECT_EQ(people.children[0].title, "Jonah Pike");
  EXPECT_EQ(payload(people.children[0], "open"),
            R"(chat.operation {"OpenPerson":{"user":"u_jonah"}})");

  // Voice channels carry their call; "delete" is destructive everywhere.
  const Resource* warroom = zarn.find("chat.channel:c_warroom");
  // Voice channels get a single call child, whose title puts "Call: " before the channel title.
  ASSERT_NE(warroom, nullptr);
  EXPECT_EQ(warroom->title, "\xF0\x9F\x94\x8A War Room");
  ASSERT_EQ(warroom->children.size(), 1u);
  EXPECT_EQ(warroom->children[0].uri, "chat.call:c_warroom");
  EXPECT_EQ(warroom->children[0].title, "Call: \xF0\x9F\x94\x8A War Room");
  EXPECT_TRUE(warroom->find_action("delete")->is_destructive());
  EXPECT_FALSE(warroom->find_action("archive")->is_destructive());
}

// Per-kind action lists and what they carry: ready-made payloads for fixed actions, and text
// parameters for post, attach, rename and the create actions.
TEST_F(ResourceTree, ChannelAndCategoryActions) {
  const auto general = resolve_resource(snapshot(), doc, "chat.channel:c_general");
  ASSERT_TRUE(general);
  EXPECT_EQ(general->title, "# general");
  EXPECT_EQ(
      ids_of(*general),
      (std::vector<std::string>{"open|Open conversation", "post|Post message", "attach|Attach file",
                                "rename|Rename channel", "archive|Archive channel",
                                "mark-read|Mark as read", "delete|Delete channel"}));
  EXPECT_EQ(payload(*general, "open"),
            R"(chat.operation {"OpenChannel":{"workspace":"ws_acme","channel":"c_general"}})");
  EXPECT_EQ(payload(*general, "archive"),
            R"(chat.action {"ArchiveChannel":{"id":"c_general","archived":true}})");
  EXPECT_EQ(payload(*general, "mark-read"),
            R"(chat.action {"MarkRead":{"channel":"c_general","user":"u_me","count":1}})");
  EXPECT_EQ(payload(*general, "delete"), R"(chat.action {"DeleteChannel":{"id":"c_general"}})");

  const auto* post = general->find_action("post");
  ASSERT_EQ(post->params().size(), 1u);
  EXPECT_EQ(post->params()[0].key, "value");
  EXPECT_EQ(post->params()[0].label, "Message");
  EXPECT_EQ(post->params()[0].placeholder, "type a message\xE2\x80\xA6");
  // The text is sent untrimmed, and the mention of the listed person is found within it.
  const auto sent = run_action(*general, "post", " hi @lena brook ");
  const auto* s = sent.get_if<ChatAction::SendMessage>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->channel, "c_general");
  // Generated ids are "m_" followed by 32 more characters, 34 in all; the timestamp is checked
  // only to be a plausible present time in seconds.
  EXPECT_TRUE(s->id.starts_with("m_") && s->id.size() == 34) << s->id;
  EXPECT_EQ(s->author, "u_me");
  EXPECT_GT(s->ts, 1'600'000'000);
  EXPECT_EQ(s->text, " hi @lena brook ");  // untrimmed
  // The matched mention text is 11 characters long and its '@' sits at index 4, which fits the 4
  // and 11 given.
  ASSERT_EQ(s->mentions.size(), 1u);
  EXPECT_EQ(s->mentions[0], make_mention("u_lena", 4, 11, false));

  const auto* attach = general->find_action("attach");
  // Attach yields an effect-class operation rather than an action, with the path trimmed but its
  // inner space kept.
  const auto op = attach->encoded(ActionArgs().with_text("value", "  /tmp/a b.png "));
  EXPECT_EQ(op.kind, "chat.operation");
  EXPECT_EQ(op.effect, EffectClass::effect);
  EXPECT_EQ(op.payload_text(),
            R"({"ImportAttachment":{"channel":"c_general","path":"/tmp/a b.png"}})");
  // Rename trims the new name, unlike post, which keeps the message text as typed.
  EXPECT_EQ(run_action(*general, "rename", " news "), rename_channel_action("c_general", "news"));

  // A missing parameter counts as empty text.
  const auto* spec = general->find_action("rename");
  // Encoding with no arguments at all still succeeds and gives an empty name.
  auto empty = ChatAction::read_json_bytes(spec->encoded(ActionArgs()).payload_text());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, rename_channel_action("c_general", ""));

  // Resolved while the snapshot's current workspace is ws_zarn, this workspace lists no children.
  const auto ws = resolve_resource(snapshot(), doc, "chat.workspace:ws_acme");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(ws->children.empty());
  // A blank name falls back to "new-channel"; the category is left empty and the kind is text.
  const auto made = run_action(*ws, "new-channel", "  ");
  const auto* c = made.get_if<ChatAction::CreateChannel>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->workspace, "ws_acme");
  EXPECT_EQ(c->category, "");
  EXPECT_EQ(c->name, "new-channel");
  EXPECT_TRUE(c->id.starts_with("c_") && c->id.size() == 34);
  EXPECT_EQ(c->kind, ChannelKind::Text);
  // An empty name for a category falls back to "New Category", with a "cat_" id.
  const auto cat = run_action(*ws, "new-category", "");
  ASSERT_NE(cat.get_if<ChatAction::CreateCategory>(), nullptr);
  EXPECT_EQ(cat.get_if<ChatAction::CreateCategory>()->name, "New Category");
  EXPECT_TRUE(cat.get_if<ChatAction::CreateCategory>()->id.starts_with("cat_"));

  // After collapsing and archiving, the offered actions flip to "expand" and "unarchive", so the
  // list follows the current flags.
  apply_chat_action(collapse_category_action("cat_acme_voice", true), doc);
  apply_chat_action(archive_channel_action("c_random", true), doc);
  const auto voice = resolve_resource(snapshot(), doc, "chat.category:cat_acme_voice");
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->title, "Voice");
  // A category has no archive action; delete comes last and is destructive.
  EXPECT_EQ(ids_of(*voice),
            (std::vector<std::string>{"open|Open category", "rename|Rename category",
                                      "expand|Expand category", "delete|Delete category"}));
  EXPECT_EQ(
      payload(*voice, "open"),
      R"(chat.operation {"OpenCategory":{"workspace":"ws_acme","category":"cat_acme_voice"}})");
  EXPECT_EQ(payload(*voice, "expand"),
            R"(chat.action {"SetCategoryCollapsed":{"id":"cat_acme_voice","collapsed":false}})");
  EXPECT_TRUE(voice->find_action("delete")->is_destructive());
  const auto random = resolve_resource(snapshot(), doc, "chat.channel:c_random");
  ASSERT_TRUE(random && random->find_action("unarchive"));
  EXPECT_EQ(random->find_action("unarchive")->label(), "Unarchive channel");
}

// Call actions depend on whether the local user takes part and, if so, on that participant's
// current mute, deafen and camera flags.
TEST_F(ResourceTree, CallActionsFollowTheParticipant) {
  // A text channel has no call resource.
  EXPECT_FALSE(resolve_resource(snapshot(), doc, "chat.call:c_general"));
  // The local user is not a participant here, so only open and join are offered.
  const auto outside = resolve_resource(snapshot("u_me"), doc, "chat.call:c_huddle");
  ASSERT_TRUE(outside);
  EXPECT_EQ(ids_of(*outside),
            (std::vector<std::string>{"open|Open call conversation", "join|Join call"}));
  EXPECT_EQ(payload(*outside, "join"),
            R"(chat.action {"JoinCall":{"channel":"c_huddle","user":"u_me"}})");

  // For each participant, the expected action ids and the call-state action each of the three
  // toggles must carry.
  struct Case {
    const char* user;
    std::vector<std::string> ids;
    std::vector<ChatAction> toggles;  // mute, deafen, camera
  };
  // Each toggle flips one flag and keeps the other two as the participant has them: for example,
  // u_otto is muted, so "unmute" sends all three false and "deafen" sends true, true, false.
  const Case cases[] = {
      {"u_lena",
       {"open", "leave", "mute", "deafen", "audio-only"},
       {call_state_action("c_huddle", "u_lena", true, false, false),
        call_state_action("c_huddle", "u_lena", false, true, false),
        call_state_action("c_huddle", "u_lena", false, false, true)}},
      {"u_otto",
       {"open", "leave", "unmute", "deafen", "audio-only"},
       {call_state_action("c_huddle", "u_otto", false, false, false),
        call_state_action("c_huddle", "u_otto", true, true, false),
        call_state_action("c_huddle", "u_otto", true, false, true)}},
      {"u_kira",
       {"open", "leave", "mute", "deafen", "enable-camera"},
       {call_state_action("c_huddle", "u_kira", true, false, true),
        call_state_action("c_huddle", "u_kira", false, true, true),
        call_state_action("c_huddle", "u_kira", false, false, false)}},
  };
  for (const auto& c : cases) {
    const auto call = resolve_resource(snapshot(c.user), doc, "chat.call:c_huddle");
    ASSERT_TRUE(call);
    std::vector<std::string> ids;
    for (const auto& a : call->actions) ids.push_back(a.id());
    EXPECT_EQ(ids, c.ids) << c.user;
    // The toggles are at positions 2 to 4 of the id list, after open and leave.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(
          payload(*call, c.ids[2 + i]), "chat.action " +
                                            [&] {
                                              std::string s;
                                              c.toggles[i].write_json(s);
                                              return s;
                                            }())
          << c.user << " " << c.ids[2 + i];
    }
  }
}

// Message resources: a title of author name and text, actions that depend on authorship, and
// children for the attachment and each reaction group.
TEST_F(ResourceTree, MessagesReactionsAndAttachments) {
  const auto m = resolve_resource(snapshot(), doc, "chat.message:m_concept");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->title.starts_with("Lena Brook: Here's the frame")) << m->title;
  // Lena wrote it: the local user may react, pin and delete, but not rewrite it.
  EXPECT_EQ(ids_of(*m), (std::vector<std::string>{"open|Reveal message", "react|Add reaction",
                                                  "pin|Pin message", "delete|Delete message"}));
  EXPECT_EQ(
      payload(*m, "open"),
      R"(chat.operation {"RevealMessage":{"workspace":"ws_acme","channel":"c_crit","message":"m_concept","parent":null}})");
  EXPECT_TRUE(m->find_action("delete")->is_destructive());
  // The emoji is trimmed, and the reaction is made for the local user.
  EXPECT_EQ(run_action(*m, "react", " x "),
            add_reaction_action("c_crit", "m_concept", "x", "u_me"));
  // Resolving as the author adds "edit" right after "open".
  const auto by_author = resolve_resource(snapshot("u_lena"), doc, "chat.message:m_concept");
  ASSERT_TRUE(by_author);
  EXPECT_EQ(
      ids_of(*by_author),
      (std::vector<std::string>{"open|Reveal message", "edit|Edit message", "react|Add reaction",
                                "pin|Pin message", "delete|Delete message"}));
  const auto edit = run_action(*by_author, "edit", " new ");
  ASSERT_NE(edit.get_if<ChatAction::EditMessage>(), nullptr);
  EXPECT_EQ(edit.get_if<ChatAction::EditMessage>()->text, " new ");

  // Attachment first, then one child per reaction group.
  ASSERT_EQ(m->children.size(), 3u);
  // The attachment child is addressed by the message id and titled with the file name.
  EXPECT_EQ(m->children[0].uri, "chat.attachment:m_concept");
  EXPECT_EQ(m->children[0].title, "call-overlay-v3.png");
  EXPECT_EQ(ids_of(m->children[0]),
            (std::vector<std::string>{"open-message|Reveal shared message"}));
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";
  // The local user is among those who used this reaction, so it offers "remove"; the other group
  // offers "add".
  const Resource& mine = m->children[1];
  EXPECT_EQ(mine.kind, "chat.reaction");
  // A reaction uri is the message id followed by the emoji, which is the title up to its first
  // space.
  EXPECT_EQ(mine.uri, "chat.reaction:m_concept:" + mine.title.substr(0, mine.title.find(' ')));
  // The title ends with the group's count, here 3.
  EXPECT_TRUE(mine.title.ends_with(" \xC2\xB7 3")) << mine.title;
  EXPECT_EQ(ids_of(mine),
            (std::vector<std::string>{"open-message|Reveal message", "remove|Remove my reaction"}));
  EXPECT_EQ(ids_of(m->children[2]),
            (std::vector<std::string>{"open-message|Reveal message", "add|Add my reaction"}));

  // The same resources resolve by their own uris.
  for (const auto& child : m->children) {
    // Each child resolves by its own uri to the same title, so building the tree and resolving
    // agree.
    const auto again = resolve_resource(snapshot(), doc, child.uri);
    ASSERT_TRUE(again) << child.uri;
    EXPECT_EQ(again->title, child.title);
  }
  // An unknown emoji and a message without an attachment both resolve to nothing.
  EXPECT_FALSE(resolve_resource(snapshot(), doc, "chat.reaction:m_concept:nope"));
  EXPECT_FALSE(resolve_resource(snapshot(), doc, "chat.attachment:m_open"));

  // Empty text: the attachment's name stands in, cut to 72 characters.
  apply_chat_action(
      send_message_action("c_general", "m_shot", "u_lena", 5, "  ", std::nullopt,
                          make_image_attachment("shot.png", std::string(64, 'a'), 2, 2), {},
                          std::nullopt),
      doc);
  // The text is only spaces, so the attachment's file name stands in for it in the title.
  const auto shot = resolve_resource(snapshot(), doc, "chat.message:m_shot");
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->title, "Lena Brook: shot.png");
  // Each unit added is two bytes, so 72 characters are the first 144 bytes; the author is not in
  // the snapshot's people, so the raw id heads the title.
  std::string long_text;
  for (int i = 0; i < 80; ++i) long_text += "\xC3\xA9";
  apply_chat_action(send_message_action("c_general", "m_long", "u_ghost", 6, long_text,
                                        std::nullopt, std::nullopt, {}, std::nullopt),
                    doc);
  const auto lng = resolve_resource(snapshot(), doc, "chat.message:m_long");
  ASSERT_TRUE(lng);
  EXPECT_EQ(lng->title, "u_ghost: " + long_text.substr(0, 144));
}

// Unknown kinds, unknown ids, an empty id and an empty uri all resolve to nothing.
TEST_F(ResourceTree, UnknownUrisResolveToNothing) {
  for (const char* uri : {"chat.nothing:1", "chat.channel:c_none", "chat.message:m_none",
                          "chat.person:u_none", "chat.workspace:", "chat.call:c_none", ""}) {
    EXPECT_FALSE(resolve_resource(snapshot(), doc, uri)) << uri;
  }
  // Resolved on its own, the people root lists no children, unlike the six it holds in the built
  // tree.
  const auto people = resolve_resource(snapshot(), doc, "chat.people");
  ASSERT_TRUE(people);
  EXPECT_TRUE(people->children.empty());
  const auto lena = resolve_resource(snapshot(), doc, "chat.person:u_lena");
  ASSERT_TRUE(lena);
  EXPECT_EQ(lena->title, "Lena Brook");
}

// Caps on the tree: how many workspace roots, children per workspace and people it keeps.
TEST(ResourceTreeLimits, WorkspacesChannelsAndPeople) {
  {
    WorkspaceDoc doc;
    for (int i = 0; i < 10; ++i) {
      // The blank names make every workspace title fall back to "Workspace".
      put_workspace(doc, "ws_" + std::to_string(i), "  ", "W", 0, i);
    }
    const auto roots = build_resource_tree(snapshot("u_me", "ws_7"), doc);
    // Ten workspaces give nine roots: the current one first, then the others from ws_0 in order,
    // cut to eight in all, followed by the people root.
    ASSERT_EQ(roots.size(), 9u);
    EXPECT_EQ(roots[0].uri, "chat.workspace:ws_7");
    EXPECT_EQ(roots[0].title, "Workspace");
    EXPECT_EQ(roots[1].uri, "chat.workspace:ws_0");
    EXPECT_EQ(roots[8].uri, "chat.people");
  }
  {
    WorkspaceDoc doc;
    put_workspace(doc, "ws_a", "A", "A", 0, 0);
    put_workspace(doc, "ws_b", "B", "B", 0, 1);
    apply_chat_action(create_category_action("ws_a", "cat_a", "Cat"), doc);
    // One category and 80 uncategorised channels go into the same workspace.
    for (int i = 0; i < 80; ++i) {
      apply_chat_action(create_channel_action("ws_a", "", "c_" + std::to_string(i),
                                              "n" + std::to_string(i), ChannelKind::Text),
                        doc);
    }
    for (int i = 0; i < 30; ++i) {
      put_person(doc, "u_" + std::to_string(100 + i), "P", "P", 0, PresenceStatus::Online);
    }
    const auto roots = build_resource_tree(snapshot("u_me", "ws_a"), doc);
    ASSERT_EQ(roots.size(), 2u);
    // Only 71 children are kept, and all of them are channels, so the category falls beyond the
    // cap.
    EXPECT_EQ(roots[0].children.size(), 71u);
    for (const auto& child : roots[0].children) EXPECT_EQ(child.kind, "chat.channel");
    EXPECT_EQ(roots[1].uri, "chat.people");
    // Only 23 people are kept although 30 were added.
    EXPECT_EQ(roots[1].children.size(), 23u);
  }
}

}  // namespace
