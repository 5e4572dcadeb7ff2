#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "app/draw/tests/plain_layout.hpp"
#include "app/refresh_cache.hpp"
#include "app/tests/app_test_support.hpp"
#include "base/utf8.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/readers.hpp"

using namespace chat;
using chat::testing::demo_doc;
using chat::testing::expect_same_views;

namespace {

std::vector<std::string> ids_of(const std::vector<Person>& people) {
  std::vector<std::string> out;
  for (const Person& p : people) out.push_back(p.id);
  return out;
}

TEST(Refresh, FreshStateHasTheSeededSelectionAndNoViews) {
  ChatApp app;
  EXPECT_TRUE(app.workspaces.empty());
  EXPECT_TRUE(app.channels.empty());
  EXPECT_TRUE(app.messages.empty());
  EXPECT_EQ(app.current_workspace, "ws_acme");
  EXPECT_EQ(app.current_channel, "c_crit");
  EXPECT_EQ(app.open_thread, "m_concept");
}

TEST(Refresh, SelectionRepairs) {
  struct Case {
    const char* name;
    const char* workspace;
    const char* channel;
    const char* expect_channel;
  };
  // A voice-only workspace keeps the old channel id: nothing to switch to.
  const Case cases[] = {
      {"channel of another workspace", "ws_zarn", "c_crit", "c_kernel"},
      {"missing channel", "ws_acme", "c_gone", "c_general"},
      {"empty channel", "ws_acme", "", "c_general"},
      {"voice-only workspace", "ws_voice", "c_crit", "c_crit"},
      {"channel in place", "ws_acme", "c_random", "c_random"},
  };
  WorkspaceDoc doc = demo_doc();
  put_workspace(doc, "ws_voice", "Voice only", "VO", 4, 9);
  create_channel(doc, "ws_voice", "", "c_voiceonly", "Talk", ChannelKind::Voice);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatApp app;
    app.current_workspace = c.workspace;
    app.context_workspace = "ws_missing";
    app.current_channel = c.channel;
    app.sync_composer(doc);
    EXPECT_EQ(app.current_channel, c.expect_channel);
    // A context workspace that is not listed becomes the current one.
    EXPECT_EQ(app.context_workspace, c.workspace);
  }
}

TEST(Refresh, UnreadCountsAndTheCurrentChannel) {
  WorkspaceDoc doc = demo_doc();
  ChatApp app;
  app.sync_composer(doc);
  const ChannelEntry* crit = find_channel(app, "c_crit");
  ASSERT_NE(crit, nullptr);
  EXPECT_EQ(crit->unread, 0u) << "the current channel always shows 0";
  const ChannelEntry* general = find_channel(app, "c_general");
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->unread, unread_count(doc, "c_general", app.local_person.id));
  EXPECT_GT(general->unread, 0u);

  app.current_channel = "c_general";
  app.sync_composer(doc);
  EXPECT_EQ(find_channel(app, "c_general")->unread, 0u);
  EXPECT_EQ(find_channel(app, "c_crit")->unread, unread_count(doc, "c_crit", "u_me"));
}

TEST(Refresh, PeopleShown) {
  WorkspaceDoc doc = demo_doc();
  {
    // Without an entry of their own, the local person is appended.
    ChatApp app;
    app.local_person = LocalPerson{"u_new", "Nia New", "NN", 3};
    app.sync_composer(doc);
    ASSERT_NE(find_person(app, "u_new"), nullptr);
    EXPECT_EQ(find_person(app, "u_new")->name, "Nia New");
  }
  {
    // An alias with an entry counts as the local person: no second entry.
    ChatApp app;
    app.local_person = LocalPerson{"u_new", "Nia New", "NN", 3};
    app.my_aliases = {"u_me"};
    app.sync_composer(doc);
    EXPECT_EQ(find_person(app, "u_new"), nullptr);
    EXPECT_NE(find_person(app, "u_me"), nullptr);
  }
  {
    // Ordered by name, equal names by id; only people of the workspace.
    WorkspaceDoc d = demo_doc();
    put_person(d, "u_zz", "Lena Brook", "LB", 1, PresenceStatus::Online);
    put_person(d, "u_outside", "Out Side", "OS", 1, PresenceStatus::Online);
    send_message(d, "c_general", "m_zz", "u_zz", 5, "hi", std::nullopt, std::nullopt, {},
                 std::nullopt);
    ChatApp app;
    app.sync_composer(d);
    auto ids = ids_of(app.people);
    auto lena = std::find(ids.begin(), ids.end(), "u_lena");
    ASSERT_NE(lena, ids.end());
    ASSERT_NE(lena + 1, ids.end());
    EXPECT_EQ(*(lena + 1), "u_zz");
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "u_outside"), ids.end());
    EXPECT_EQ(app.document_people.size(), read_people(d).size());
  }
}

TEST(Refresh, AuthorLabels) {
  ChatApp app;
  app.local_person = LocalPerson{"u_me", "Me Myself", "MM", 0};
  app.my_aliases = {"u_old"};
  app.presence_names["u_named"] = "Named One";
  app.presence_names["u_blank"] = "   ";
  struct Case {
    const char* id;
    const char* label;
  };
  const Case cases[] = {
      {"u_me", "You"},
      {"u_old", "You"},
      {"u_named", "Named One"},
      {"abcdefgh", "Someone (efgh)"},
      {"team:alice@host:bobcat", "Someone (bcat)"},
      {"ns:x", "Someone (x)"},
      {"ns:", "Someone (ns:)"},
      {"abc", "Someone (abc)"},
      {"u_blank", "Someone (lank)"},
  };
  for (const Case& c : cases) EXPECT_EQ(app.author_label(c.id), c.label) << c.id;
  EXPECT_EQ(app.presence_name("u_blank"), "u_blank");
}

TEST(Refresh, DraftsAndForcedText) {
  WorkspaceDoc doc = demo_doc();
  set_draft(doc, "c_crit", "main draft");
  set_draft(doc, "c_crit::t::m_concept", "thread draft");
  ChatApp app;
  app.sync_composer(doc);
  EXPECT_EQ(app.composer.text(), "main draft");
  EXPECT_EQ(app.composer.placeholder(), "Message #design-crit");
  EXPECT_EQ(app.thread_composer.text(), "thread draft");
  EXPECT_EQ(app.thread_composer.placeholder(), "Reply\xE2\x80\xA6");

  app.forced_composer_text = "teh adress";
  app.sync_composer(doc);
  EXPECT_EQ(app.composer.text(), "teh adress");
  EXPECT_EQ(app.composer.cursor_pos(), std::string("teh adress").size());
  EXPECT_EQ(app.composer_draft, "teh adress");

  app.open_thread.reset();
  app.sync_composer(doc);
  EXPECT_EQ(app.thread_draft, "");
}

// The kept lists equal a plain rebuild after every frame of random edits,
// local ones and ones merged from another copy, with the selection moving.
std::optional<zarn::crdt::ObjId> conversation_list_of(const WorkspaceDoc& doc,
                                                      std::string_view ch) {
  auto messages = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  if (!messages) return std::nullopt;
  return get_list(doc, *messages, ch);
}

// Edits the document at random for 400 frames, refreshing `cached` from its
// cache and `plain` plainly after each; `check` compares them after every
// refresh. Each channel first gets `grow` more messages.
template <class Check>
void random_frames(ChatApp& cached, ChatApp& plain, std::uint32_t seed, int grow,
                   const Check& check) {
  std::mt19937 rng(seed);
  WorkspaceDoc doc = demo_doc();
  for (const char* ch : {"c_general", "c_crit", "c_random", "c_kernel"}) {
    for (int i = 0; i < grow; ++i) {
      send_message(doc, ch, std::string("m_grown_") + ch + std::to_string(i), "u_lena", i,
                   "grown " + std::to_string(i), std::nullopt, std::nullopt, {}, std::nullopt);
    }
  }
  WorkspaceDoc other = doc.fork();
  const std::vector<std::string> channels = {"c_general", "c_crit", "c_random", "c_kernel",
                                             "c_huddle"};
  const std::vector<std::string> users = {"u_me", "u_lena", "u_otto"};
  int counter = 0;
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto some_message = [&](WorkspaceDoc& d, const std::string& ch) -> std::optional<Message> {
    auto list = read_messages(d, ch);
    if (list.empty()) return std::nullopt;
    return list[rng() % list.size()];
  };

  for (int frame = 0; frame < 400; ++frame) {
    WorkspaceDoc& target = (rng() % 3 == 0) ? other : doc;
    const std::string ch = pick(channels);
    switch (rng() % 13) {
      case 0:
      case 1:
        send_message(target, ch, "m_r" + std::to_string(counter++), pick(users), frame,
                     "text " + std::to_string(frame), std::nullopt, std::nullopt, {}, std::nullopt);
        break;
      case 2:
        if (auto m = some_message(target, ch)) {
          add_reaction(target, ch, m->id, "\xF0\x9F\x91\x8D", pick(users));
        }
        break;
      case 3:
        if (auto m = some_message(target, ch)) edit_message(target, ch, m->id, "edited", frame);
        break;
      case 4:
        if (auto m = some_message(target, ch)) delete_message(target, ch, m->id);
        break;
      case 5:
        mark_read(target, ch, "u_me", static_cast<std::int64_t>(rng() % 5));
        break;
      case 6:
        set_draft(target, ch, "draft " + std::to_string(frame));
        break;
      case 7:
        join_call(target, "c_huddle", pick(users));
        break;
      case 8:
        cached.current_channel = plain.current_channel = ch;
        break;
      case 10:
        // Inside the list: one message removed, another put in its place
        // further on, one appended; the list keeps its length at the old end.
        if (auto list = conversation_list_of(target, ch);
            list && length_or_zero(target, *list) > 3) {
          ASSERT_TRUE(target.delete_at(*list, 1).has_value());
          auto m = target.insert_object(*list, 2, zarn::crdt::ObjKind::map);
          ASSERT_TRUE(m.has_value());
          put_str(target, *m, "id", "m_mid" + std::to_string(counter++));
          put_str(target, *m, "author", pick(users));
          put_int(target, *m, "ts", frame);
          send_message(target, ch, "m_r" + std::to_string(counter++), pick(users), frame, "tail",
                       std::nullopt, std::nullopt, {}, std::nullopt);
        }
        break;
      case 11:
        // Something that is not a message inside a list.
        if (auto list = conversation_list_of(target, ch)) {
          ASSERT_TRUE(target.insert(*list, 0, zarn::crdt::Scalar::i64(frame)).has_value());
        }
        break;
      case 12:
        if (auto m = some_message(target, ch)) {
          remove_reaction(target, ch, m->id, "\xF0\x9F\x91\x8D", "u_me");
          pin_message(target, ch, m->id, frame % 2 == 0);
        }
        break;
      default:
        put_person(target, pick(users), "Name " + std::to_string(frame), "NN", 2,
                   PresenceStatus::Idle);
        break;
    }
    if (rng() % 4 == 0) {
      // Exchange changes both ways.
      ASSERT_TRUE(doc.merge(other).has_value());
      ASSERT_TRUE(other.merge(doc).has_value());
    }
    if (rng() % 7 == 0) {
      const std::string ws = rng() % 2 ? "ws_acme" : "ws_zarn";
      cached.current_workspace = plain.current_workspace = ws;
    }
    cached.sync_composer(doc);
    plain.sync_composer_uncached(doc);
    check("frame " + std::to_string(frame));
    // A second frame with nothing changed keeps the lists and still agrees.
    cached.sync_composer(doc);
    check("repeat " + std::to_string(frame));
  }
}

TEST(RefreshCache, KeptListsEqualAPlainRebuild) {
  ChatApp cached;
  ChatApp plain;
  random_frames(cached, plain, 20261214, 0,
                [&](const std::string& where) { expect_same_views(cached, plain, where); });
  EXPECT_GE(cached.refresh_cache().reuses(), 400u);
  EXPECT_GT(cached.refresh_cache().patches(), 200u) << "most changed frames patch the lists";
}

// Conversations read from their newest end, a few older messages per frame,
// and shown from their newest end, a few older ones put in front on the
// frames where the person is near the top (as a long channel is read while
// the person scrolls up): the messages shown are always the newest of the
// plain refresh's, a channel opened again (after reading far back) shows
// only its newest, and once everything is read and shown every list equals
// the plain refresh's again, through the same random edits. Now and then the
// cache starts over, as when the window opens again.
TEST(RefreshCache, ReadingFromTheNewestEndShowsThePlainRefreshsNewest) {
  // The last: more than two messages arriving at once make a conversation
  // read from its newest end again, and lists that change around and inside
  // the part read must be told from lists that only grew.
  struct Case {
    std::size_t per_frame;
    std::size_t appended;
    std::uint32_t seed;
    int min_whole;  // with more arriving than read, the reads rarely catch up
  };
  for (const auto& [per_frame, appended, seed, min_whole] :
       {Case{1, SIZE_MAX, 20261216, 20}, Case{3, SIZE_MAX, 20261218, 20},
        Case{1, 2, 20261216, 1}}) {
    SCOPED_TRACE("older messages per frame: " + std::to_string(per_frame) +
                 ", appended read at once: " + std::to_string(appended));
    ChatApp cached;
    ChatApp plain;
    cached.refresh_cache().set_limits({.first_read = 2,
                                       .older_budget = std::chrono::seconds(10),
                                       .older_per_refresh = per_frame,
                                       .appended = appended,
                                       .shown_per_refresh = per_frame + 1});
    int partial = 0;
    int whole = 0;
    int checks = 0;
    // The message list's layout, kept from frame to frame as the older
    // messages come in front, equals the one laid out afresh.
    MessageListCache layout;
    zarn_ui::TextRenderer text;
    int laid_out_all = 0;
    int reopened = 0;
    std::mt19937 scrolling(seed);
    std::string shown_channel;
    random_frames(cached, plain, seed, 40, [&](const std::string& where) {
      SCOPED_TRACE(where);
      layout.update(cached, text, 600, 1.0f);
      laid_out_all += layout.last_laid_out_all() ? 1 : 0;
      chat::testing::expect_plain_layout(layout, cached, text, 600, 1.0f, where);
      // A channel opened shows its newest messages (and one slice in front),
      // however far back it was read or shown before.
      if (cached.current_channel != shown_channel && !shown_channel.empty()) {
        ++reopened;
        EXPECT_LE(cached.messages.size(), 2 + per_frame + 1);
      }
      shown_channel = cached.current_channel;
      // The person is near the top of the list on most frames.
      cached.older_wanted = scrolling() % 4 != 0;
      if (++checks % 250 == 0) {
        // The lists built before the restart may be partly read: the
        // next frame's are checked.
        cached.refresh_cache().clear();
        return;
      }
      if (!cached.refresh_cache().reading_older() && cached.refresh_cache().shows_whole(cached)) {
        ++whole;
        expect_same_views(cached, plain, where);
        return;
      }
      ++partial;
      ASSERT_LE(cached.messages.size(), plain.messages.size());
      EXPECT_TRUE(
          std::equal(cached.messages.begin(), cached.messages.end(),
                     plain.messages.end() - static_cast<std::ptrdiff_t>(cached.messages.size())));
      EXPECT_GE(cached.messages.size(), std::min<std::size_t>(2, plain.messages.size()));
      // The list shown is the newest of the current channel's part of the
      // inbox (which holds every message read).
      if (find_channel(cached, cached.current_channel) != nullptr) {
        std::vector<Message> part;
        std::copy_if(cached.inbox_messages.begin(), cached.inbox_messages.end(),
                     std::back_inserter(part),
                     [&](const Message& m) { return m.channel == cached.current_channel; });
        ASSERT_LE(cached.messages.size(), part.size());
        EXPECT_TRUE(std::equal(cached.messages.begin(), cached.messages.end(),
                               part.end() - static_cast<std::ptrdiff_t>(cached.messages.size())));
      }
      // The inbox holds what has been read, in the plain refresh's order.
      auto next = plain.inbox_messages.begin();
      for (const Message& m : cached.inbox_messages) {
        next = std::find(next, plain.inbox_messages.end(), m);
        ASSERT_NE(next, plain.inbox_messages.end()) << "inbox message " << m.id;
        ++next;
      }
      EXPECT_EQ(cached.channels.size(), plain.channels.size());
      EXPECT_EQ(cached.call_participants_by_channel, plain.call_participants_by_channel);
      EXPECT_EQ(cached.composer_draft, plain.composer_draft);
    });
    EXPECT_GT(partial, 20) << "frames with older messages still to read";
    EXPECT_LT(laid_out_all, 200) << "most frames lay out only what changed";
    EXPECT_GT(whole, min_whole) << "frames with everything read";
    EXPECT_GT(reopened, 10) << "channels opened again";
  }
}

// The drafts kept from frame to frame equal a plain read of the document
// after random edits: long drafts changed in place (the same length, another
// character) here and by another copy, drafts made on both copies at once
// (one text object wins the merge), cleared ones, channel switches, threads
// opened and closed, forced text, typing not yet stored, a refresh against
// the other copy's document and a cache that starts over.
TEST(RefreshCache, KeptDraftsEqualAPlainRead) {
  std::mt19937 rng(20261216);
  WorkspaceDoc doc = demo_doc();
  WorkspaceDoc other = doc.fork();
  ChatApp cached;
  ChatApp plain;
  const std::vector<std::string> channels = {"c_general", "c_crit", "c_random"};
  const std::vector<std::string> threads = {"m_concept", "m_a", "m_b"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto some_key = [&] {
    std::string key = pick(channels);
    if (rng() % 2 == 0) key += "::t::" + pick(threads);
    return key;
  };
  auto some_text = [&] {
    std::string t(rng() % 3 == 0 ? 20'000 + rng() % 100 : rng() % 12, 'x');
    for (char& c : t) c = static_cast<char>('a' + rng() % 3);
    if (rng() % 5 == 0) t += "\r\n\x01\xC3\xA9";  // what the field cleans
    return t;
  };
  int reads_kept = 0;
  for (int frame = 0; frame < 600; ++frame) {
    WorkspaceDoc& target = rng() % 3 == 0 ? other : doc;
    switch (rng() % 9) {
      case 0:
      case 1:
        set_draft(target, some_key(), some_text());
        break;
      case 2: {
        // One character replaced: the draft keeps its length.
        const std::string key = some_key();
        std::string text = read_draft(target, key);
        if (text.empty()) break;
        const std::size_t at = rng() % text.size();
        text[at] = text[at] == 'z' ? 'y' : 'z';
        if (!zarn::utf8::valid(text)) break;
        set_draft(target, key, text);
        break;
      }
      case 3:
        clear_draft(target, some_key());
        break;
      case 4:
        cached.current_channel = plain.current_channel = pick(channels);
        break;
      case 5:
        cached.open_thread = plain.open_thread =
            rng() % 3 == 0 ? std::nullopt : std::optional<std::string>(pick(threads));
        break;
      case 6:
        cached.forced_composer_text = plain.forced_composer_text =
            rng() % 2 == 0 ? std::nullopt : std::optional<std::string>(some_text());
        break;
      case 7:
        for (ChatApp* app : {&cached, &plain}) {
          app->composer.insert_at_cursor("typed");
          app->thread_composer.insert_at_cursor("typed");
        }
        break;
      default:
        if (rng() % 4 == 0) cached.refresh_cache().clear();
        break;
    }
    if (rng() % 4 == 0) {
      ASSERT_TRUE(doc.merge(other).has_value());
      ASSERT_TRUE(other.merge(doc).has_value());
    }
    WorkspaceDoc& shown = rng() % 10 == 0 ? other : doc;
    const std::string before = cached.composer_draft;
    for (int again = 0; again < 2; ++again) {
      cached.sync_composer(shown);
      plain.sync_composer_uncached(shown);
      const std::string where = "frame " + std::to_string(frame) + "." + std::to_string(again);
      SCOPED_TRACE(where);
      ASSERT_EQ(cached.composer_draft, plain.composer_draft);
      ASSERT_EQ(cached.thread_draft, plain.thread_draft);
      ASSERT_EQ(cached.composer.text(), plain.composer.text());
      ASSERT_EQ(cached.thread_composer.text(), plain.thread_composer.text());
      EXPECT_EQ(cached.composer.cursor_pos(), plain.composer.cursor_pos());
      EXPECT_EQ(cached.composer.can_undo(), plain.composer.can_undo());
      EXPECT_EQ(cached.thread_composer.cursor_pos(), plain.thread_composer.cursor_pos());
    }
    reads_kept += before == cached.composer_draft && before.size() > 1000 ? 1 : 0;
  }
  EXPECT_GT(reads_kept, 50) << "frames that showed a long draft kept";

  // Two documents made alike, whose drafts took as many edits to different
  // texts: the same object ids and edit counts.
  WorkspaceDoc one = demo_doc();
  WorkspaceDoc two = demo_doc();
  set_draft(one, "c_crit", "x");
  set_draft(two, "c_crit", "y");
  KeptDraft kept;
  std::string draft;
  kept.read(one, "c_crit", draft);
  EXPECT_EQ(draft, "x");
  kept.read(two, "c_crit", draft);
  EXPECT_EQ(draft, "y");
  kept.read(two, "c_random", draft);
  EXPECT_EQ(draft, "");
}

}  // namespace
