#include "doc/presence.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace chat;

namespace {

struct App {
  LocalPerson local_person = local_person_placeholder();
  std::vector<std::string> my_aliases;
  std::map<std::string, std::string> presence_names;
  std::map<std::string, zarn_ui::u32> user_colors;
};

TEST(Presence, NewIdIsRememberedOnceAsAlias) {
  App app;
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
  ctx.add_person({"u_a", "  Ann  ", 0x123456});
  ctx.add_person({"u_blank", "   ", std::nullopt});
  sync_presence(app, ctx);
  EXPECT_EQ(app.presence_names, (std::map<std::string, std::string>{{"u_a", "Ann"}}));
  EXPECT_EQ(app.user_colors, (std::map<std::string, zarn_ui::u32>{{"u_a", 0x123456}}));
}

}  // namespace
