/*
 * Tests sync_presence, which copies the host's presence context into the app's local person, alias
 * list, people names and colours. Also tests shown_presence, which combines a user's status in the
 * document with the host's report of reachable copies.
 */
#include "doc/presence.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace chat;

namespace {

// Carries the four fields sync_presence updates.
struct App {
  LocalPerson local_person = local_person_placeholder();
  std::vector<std::string> my_aliases;
  std::map<std::string, std::string> presence_names;
  std::map<std::string, zarn_ui::u32> user_colors;
};

TEST(Presence, NewIdIsRememberedOnceAsAlias) {
  App app;
  // The first id replaces the placeholder without becoming an alias. Each later id not yet seen is
  // appended once, so this sequence leaves u_me then u_host.
  for (const char* id : {"u_host", "u_me", "u_host", "u_me", "u_host"}) {
    zarn_ui::PresenceCtx ctx;
    ctx.set_user(id, std::nullopt);
    sync_presence(app, ctx);
    EXPECT_EQ(app.local_person.id, id);
    EXPECT_EQ(app.local_person.color, color_index(id));
  }
  EXPECT_EQ(app.my_aliases, (std::vector<std::string>{"u_me", "u_host"}));
}

TEST(Presence, SelfNameUpdatesNameAndInitials) {
  App app;
  zarn_ui::PresenceCtx ctx;
  ctx.set_user("u_me", std::string("Ada Lovelace"));
  sync_presence(app, ctx);
  EXPECT_EQ(app.local_person.name, "Ada Lovelace");
  EXPECT_EQ(app.local_person.initials, initials_for("Ada Lovelace"));
  EXPECT_TRUE(app.my_aliases.empty());
}

TEST(Presence, PeopleNamesAndColoursArePrunedAndBlankNamesSkipped) {
  App app;
  app.presence_names["u_gone"] = "Gone";
  app.user_colors["u_gone"] = 1;
  zarn_ui::PresenceCtx ctx;
  // Names are trimmed, and one that is blank after trimming is dropped. u_gone, absent from the
  // context, is removed from both maps, and u_blank has no colour to store.
  ctx.add_person({"u_a", "  Ann  ", 0x123456});
  ctx.add_person({"u_blank", "   ", std::nullopt});
  sync_presence(app, ctx);
  EXPECT_EQ(app.presence_names, (std::map<std::string, std::string>{{"u_a", "Ann"}}));
  EXPECT_EQ(app.user_colors, (std::map<std::string, zarn_ui::u32>{{"u_a", 0x123456}}));
}

}  // namespace

namespace {

// What the exchange says about reachability, against the document's word.
TEST(Presence, ReachableCopiesDecideWhoIsShownOnline) {
  using S = chat::PresenceStatus;
  const std::vector<std::string> reachable{"u_bob", "u_dnd"};
  // Only u_bob and u_dnd are reported reachable; u_gone is not.
  auto ctx = zarn_ui::PresenceCtx::from_reachable(reachable);
  const auto reach = chat::reachability_of(ctx);
  ASSERT_TRUE(reach);
  struct Case {
    const char* user;
    S in_document;
    bool agent, me;
    chat::Reachability reach;
    S shown;
  };
  const Case cases[] = {
      {"u_bob", S::Online, false, false, reach, S::Online},
      {"u_bob", S::Offline, false, false, reach, S::Online},         // reachable: not offline
      {"u_dnd", S::Dnd, false, false, reach, S::Dnd},                // its own choice stays
      {"u_gone", S::Online, false, false, reach, S::Offline},        // no copy reachable
      {"u_me", S::Offline, false, true, reach, S::Online},           // always online to itself
      {"u_bot", S::Idle, true, false, reach, S::Idle},               // agents have no copies
      {"u_gone", S::Online, false, false, std::nullopt, S::Online},  // the host says nothing
      {"u_me", S::Dnd, false, true, std::nullopt, S::Dnd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::shown_presence(c.user, c.in_document, c.agent, c.me, c.reach), c.shown)
        << c.user;
  }
  // An empty context gives no reachability, the case in which the document's status is shown as
  // stored.
  EXPECT_FALSE(chat::reachability_of(zarn_ui::PresenceCtx::empty()));
}

}  // namespace
