/*
 * Fills the workspace document with its first content and repairs older demo data.
 * ensure_home_workspace applies one precomputed, fixed change set for the home workspace and then
 * records the local user. seed_demo_content instead writes people, workspaces, categories,
 * channels, a call and messages directly through the writers. Both return at once when the seeded
 * flag is already set, so whichever runs first excludes the other. migrate_demo_attachment_paths
 * moves demo URLs from an attachment's "path" into its "blob", with caps on how much it scans and
 * rewrites.
 */
#include "doc/seeds.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/fatal.hpp"
#include "doc/apply.hpp"
#include "doc/model_glue.hpp"
#include "doc/readers.hpp"

namespace chat {

namespace {

// Demo times are in seconds; each message time is an offset from this base, so B + 60 is one
// minute later.
constexpr std::int64_t kDemoBase = 1782471840;     // 2026-06-26 11:04:00 UTC
constexpr std::int64_t kDemoWelcome = 1782464400;  // 09:00:00 the same day

// These caps bound the migration: at most 256 conversation keys visited, 256 list elements
// examined across all of them together, 32 attachments rewritten, and paths over 256 bytes
// skipped.
constexpr std::size_t kMigrateMaxConversations = 256;
constexpr std::size_t kMigrateMaxElements = 256;
constexpr std::size_t kMigrateMaxRepairs = 32;
constexpr std::size_t kMigrateMaxPathBytes = 256;
// Only a path starting with this prefix is taken as a demo URL by the migration.
constexpr std::string_view kDemoUrlPrefix = "zarn-demo://";

// The emoji of the demo reactions.
constexpr std::string_view kParty = "\U0001F389";
constexpr std::string_view kFire = "\U0001F525";
constexpr std::string_view kThumbsUp = "\U0001F44D";
constexpr std::string_view kRocket = "\U0001F680";
constexpr std::string_view kEyes = "\U0001F440";
constexpr std::string_view kWave = "\U0001F44B";
constexpr std::string_view kHeart = "\u2764\uFE0F";

ReactionGroup group(std::string_view emoji, std::vector<std::string> users) {
  return ReactionGroup{std::string(emoji), std::move(users)};
}

NewMessage demo_message(std::string author, std::int64_t ts, std::string text,
                        std::vector<ReactionGroup> reactions = {}) {
  // Fields not set here keep the defaults of NewMessage; callers add the attachment, parent, edit
  // flag or history afterwards.
  NewMessage m;
  m.author = std::move(author);
  m.ts = ts;
  m.text = std::move(text);
  m.reactions = std::move(reactions);
  return m;
}

void seed_demo_call(WorkspaceDoc& doc) {
  struct Seat {
    std::string_view user;
    bool talking, muted, audio_only;
  };
  constexpr Seat seats[] = {
      {"u_lena", true, false, false},
      {"u_otto", false, true, false},
      {"u_kira", false, false, true},
  };
  // Each seat joins the call before its state is set; the fourth flag passed is false for every
  // seat.
  for (const auto& s : seats) {
    join_call(doc, "c_huddle", s.user);
    set_call_state(doc, "c_huddle", s.user, s.talking, s.muted, false, s.audio_only);
  }
}

void seed_demo_messages(WorkspaceDoc& doc) {
  constexpr std::int64_t B = kDemoBase;
  struct Entry {
    std::string_view id;
    NewMessage msg;
  };
  // The top-level messages of this channel get fixed ids so the replies below can name one of them
  // as their parent.
  std::vector<Entry> crit;
  crit.push_back({"m_open", demo_message("u_lena", B,
                                         "Morning! Pushed the new call overlay mock \u2014 pulling "
                                         "tiles into a 2x2 grid reads way calmer than the old "
                                         "filmstrip.",
                                         {group(kParty, {"u_me", "u_otto"})})});
  {
    NewMessage m = demo_message(
        "u_lena", B + 60,
        "Here's the frame \u2014 the host tile keeps the live camera, everyone else collapses to "
        "chips when they're audio-only.",
        {group(kHeart, {"u_me", "u_kira", "u_otto"}), group(kFire, {"u_jonah"})});
    m.attachment = make_image_attachment("call-overlay-v3.png", "zarn-demo://call-grid", 640, 360);
    crit.push_back({"m_concept", std::move(m)});
  }
  crit.push_back({"m_me1", demo_message("u_me", B + 300,
                                        "Love it. One ask: can the 'follow the host' affordance "
                                        "live on the host tile itself instead of the controls "
                                        "bar?")});
  crit.push_back({"m_otto", demo_message("u_otto", B + 720,
                                         "+1 \u2014 and we should read every colour from the OS "
                                         "theme so it matches whatever the cluster is themed to.",
                                         {group(kThumbsUp, {"u_me", "u_lena"})})});
  {
    NewMessage m = demo_message("u_jonah", B + 1560,
                                "Dropping the transport notes here so they don't get lost.");
    m.attachment = make_file_attachment("moq-over-wisp.md", "demo:moq-over-wisp", 18944);
    crit.push_back({"m_jonah", std::move(m)});
  }
  {
    NewMessage m = demo_message(
        "u_kira", B + 1920,
        "Screen recording of the tile-promotion motion \u2014 this is the feel I'm after:",
        {group(kFire, {"u_me", "u_lena"})});
    m.attachment =
        make_video_attachment("tile-promotion.webm", "demo:tile-promotion", 1280, 720, 6815744);
    crit.push_back({"m_clip", std::move(m)});
  }
  {
    NewMessage m = demo_message(
        "u_kira", B + 3300,
        "Wired the screen-share stage \u2014 whoever presents gets a big featured tile and "
        "everyone else drops to the filmstrip beneath it. Reads really cleanly.",
        {group(kRocket, {"u_me", "u_lena", "u_otto", "u_jonah"}), group(kEyes, {"u_tess"})});
    // Marked as edited, with one earlier text stamped 120 seconds before the message's own time.
    m.edited = true;
    m.history.push_back(HistoryRecord{
        "Wired up screen-share \u2014 the presenter gets a featured tile, everyone else goes to "
        "a filmstrip.",
        B + 3180});
    crit.push_back({"m_kira", std::move(m)});
  }
  crit.push_back({"m_me2", demo_message("u_me", B + 3480,
                                        "That's the one. Starting a huddle to walk through the "
                                        "grid \u2014 jump in.")});
  // All fixed-id messages are inserted in vector order, before any reply.
  for (const auto& e : crit) insert_message(doc, "c_crit", e.id, e.msg);

  // Each reply points at the fixed id of the attachment message and goes through seed_message, so
  // it gets a fresh id instead of a fixed one.
  const auto reply = [](std::string author, std::int64_t ts, std::string text,
                        std::vector<ReactionGroup> rx = {}) {
    NewMessage m = demo_message(std::move(author), ts, std::move(text), std::move(rx));
    m.parent = "m_concept";
    return m;
  };
  // The reply times (B + 180 to B + 360) fall between the top-level times but are inserted
  // afterwards, so stored order is not time order.
  seed_message(
      doc, "c_crit",
      reply("u_otto", B + 180, "Should the chips show a mic-level ring when someone's talking?"));
  seed_message(doc, "c_crit",
               reply("u_lena", B + 240,
                     "Yeah \u2014 a thin accent ring that pulses. I'll spec the motion token.",
                     {group(kThumbsUp, {"u_me"})}));
  seed_message(doc, "c_crit",
               reply("u_me", B + 360, "Perfect, that keeps the audio-only state legible."));

  // The welcome message uses an earlier time than everything in the design channel and goes into a
  // different channel.
  seed_message(doc, "c_general",
               demo_message("u_tess", kDemoWelcome,
                            "Welcome to Acme Design on Zarn \U0001F44B Channels relate to the "
                            "workspace you're standing in \u2014 switch workspaces from the rail "
                            "on the left.",
                            {group(kWave, {"u_me", "u_lena", "u_otto"})}));
}

// A demo attachment that still holds its URL under "path": the path text.
std::optional<std::string> demo_path_candidate(const WorkspaceDoc& doc, ObjId message) {
  // A message without an attachment map is never a candidate.
  auto att = get_object(doc, message, "attachment");
  if (!att) return std::nullopt;
  auto blob = doc.get(*att, "blob");
  if (!blob) return std::nullopt;
  // A blob that is unset passes, and so does an empty string; a failed read was already rejected
  // above, and any non-empty or non-string blob means the attachment is left alone.
  if (blob->has_value()) {
    const auto* s = std::get_if<zarn::crdt::Scalar>(&**blob);
    if (s == nullptr) return std::nullopt;
    const auto* text = s->get_if<std::string>();
    if (text == nullptr || !text->empty()) return std::nullopt;
  }
  auto path = doc.get(*att, "path");
  if (!path || !path->has_value()) return std::nullopt;
  const auto* s = std::get_if<zarn::crdt::Scalar>(&**path);
  if (s == nullptr) return std::nullopt;
  const auto* text = s->get_if<std::string>();
  // The path must be a string no longer than the byte cap that starts with the demo prefix; it is
  // returned as found.
  if (text == nullptr || text->size() > kMigrateMaxPathBytes) return std::nullopt;
  if (!text->starts_with(kDemoUrlPrefix)) return std::nullopt;
  return *text;
}

}  // namespace

void put_person(WorkspaceDoc& doc, std::string_view id, std::string_view name,
                std::string_view initials, std::int64_t color_idx, PresenceStatus status) {
  // Makes the users map and the person's map when absent, then writes all four fields even if they
  // already hold those values; is_agent is not written.
  const ObjId users = ensure_map(doc, WorkspaceDoc::root(), kUsersKey);
  const ObjId p = ensure_map(doc, users, id);
  put_str(doc, p, "name", name);
  put_str(doc, p, "initials", initials);
  put_int(doc, p, "color_idx", color_idx);
  put_str(doc, p, "status", presence_status_text(status));
}

bool upsert_person(WorkspaceDoc& doc, std::string_view id, std::string_view name,
                   std::string_view initials, std::int64_t color_idx, PresenceStatus status) {
  const ObjId users = ensure_map(doc, WorkspaceDoc::root(), kUsersKey);
  const ObjId p = ensure_map(doc, users, id);
  bool wrote = false;
  // get_str gives empty for a missing name, so storing an empty name over a missing one counts as
  // no change and nothing is written.
  if (get_str(doc, p, "name") != name) {
    put_str(doc, p, "name", name);
    wrote = true;
  }
  if (get_str(doc, p, "initials") != initials) {
    put_str(doc, p, "initials", initials);
    wrote = true;
  }
  // A missing color_idx reads as 0, so color 0 is never written over a missing field.
  if (get_int(doc, p, "color_idx") != color_idx) {
    put_int(doc, p, "color_idx", color_idx);
    wrote = true;
  }
  const std::string_view status_text = presence_status_text(status);
  if (get_str(doc, p, "status") != status_text) {
    put_str(doc, p, "status", status_text);
    wrote = true;
  }
  // True when at least one field differed and a write was issued, whether or not the document
  // accepted it.
  return wrote;
}

void put_workspace(WorkspaceDoc& doc, std::string_view id, std::string_view name,
                   std::string_view glyph, std::int64_t color_idx, std::int64_t order) {
  const ObjId workspaces = ensure_map(doc, WorkspaceDoc::root(), kWorkspacesKey);
  const ObjId w = ensure_map(doc, workspaces, id);
  put_str(doc, w, "name", name);
  put_str(doc, w, "glyph", glyph);
  put_int(doc, w, "color_idx", color_idx);
  // The order is stored as a 64-bit integer; the readers compare it as 32-bit unsigned.
  put_int(doc, w, "order", order);
}

void seed_message(WorkspaceDoc& doc, std::string_view conversation, const NewMessage& msg) {
  // A fresh id on each call, so calling twice with the same message inserts two copies.
  insert_message(doc, conversation, new_message_id(), msg);
}

namespace {

// The home workspace as one change that every copy makes byte for byte the
// same: one writer of its own, a fixed time, the same operations. Copies
// started apart then share its objects (the root maps, the home channels,
// the channels' message lists, the lounge's call room) once they meet,
// instead of each holding its own object under the same key, of which only
// one would be seen, with everything written into the other.
const std::vector<zarn::crdt::EncodedChange>& home_seed_changes() {
  // A function-local static, built once on first use; every later call returns the same change
  // list.
  static const std::vector<zarn::crdt::EncodedChange> changes = [] {
    // The writer id and the commit time are constants rather than the local ones; changing either,
    // or any operation below, makes a different change that no longer lines up with copies seeded
    // earlier.
    constexpr zarn::crdt::ActorId kSeedWriter{'z', 'a', 'r', 'n', '-', 'h', 'o', 'm',
                                              'e', '-', 's', 'e', 'e', 'd', 0,   1};
    constexpr std::int64_t kSeedTime = 1767225600;  // 2026-01-01 00:00:00 UTC
    WorkspaceDoc seed(kSeedWriter);
    const ObjId root = WorkspaceDoc::root();
    // The seeded flag is part of the shared change, so once it is applied, is_seeded turns true
    // and later calls return early.
    put_bool(seed, root, kSeededKey, true);
    // All eight root maps are made here, including those the home data leaves empty, so every copy
    // shares them rather than making its own on first use.
    for (std::string_view key : {kWorkspacesKey, kCategoriesKey, kChannelsKey, kUsersKey,
                                 kMessagesKey, kDraftsKey, kReadKey, kVoiceKey}) {
      ensure_map(seed, root, key);
    }
    put_workspace(seed, "ws_home", "My Workspace", "MW", 0, 0);
    put_category(seed, "cat_home_text", "ws_home", "Channels", 0);
    put_category(seed, "cat_home_voice", "ws_home", "Voice", 1);
    put_channel(seed, "c_general", "ws_home", "cat_home_text", "general", "", ChannelKind::Text, 0);
    put_channel(seed, "c_lounge", "ws_home", "cat_home_voice", "Lounge", "", ChannelKind::Voice, 0);
    // The whole seed becomes one commit, and changes() hands back what this private document
    // recorded.
    seed.commit(kSeedTime);
    return seed.changes();
  }();
  return changes;
}

}  // namespace

void ensure_home_workspace(WorkspaceDoc& doc, std::string_view user, std::string_view name,
                           std::string_view initials) {
  if (is_seeded(doc)) return;
  // Applying the fixed change to a document that refuses it ends the program with this context.
  if (auto r = doc.apply_changes(home_seed_changes()); !r) {
    zarn::fatal("seed home workspace", r.error().text());
  }
  // The local user is written outside the shared change, through the document's own writer,
  // because it differs per copy.
  put_person(doc, user, name, initials, 0, PresenceStatus::Online);
}

void seed_demo_content(WorkspaceDoc& doc) {
  if (is_seeded(doc)) return;
  // The flag is set before any demo write, through the local writer rather than the shared home
  // change; this content has no home workspace.
  put_bool(doc, WorkspaceDoc::root(), kSeededKey, true);

  struct PersonSeed {
    std::string_view id, name, initials;
    std::int64_t color;
    PresenceStatus status;
  };
  constexpr PersonSeed people[] = {
      {"u_me", "You", "ZU", 0, PresenceStatus::Online},
      {"u_lena", "Lena Brook", "LB", 1, PresenceStatus::Online},
      {"u_otto", "Otto Lind", "OL", 2, PresenceStatus::Idle},
      {"u_kira", "Kira Moss", "KM", 3, PresenceStatus::Online},
      {"u_jonah", "Jonah Pike", "JP", 5, PresenceStatus::Dnd},
      {"u_tess", "Tess Marlow", "TM", 6, PresenceStatus::Offline},
  };
  // Each person is written in full through put_person, with the colors and statuses from the
  // table.
  for (const auto& p : people) put_person(doc, p.id, p.name, p.initials, p.color, p.status);

  put_workspace(doc, "ws_acme", "Acme Design", "AD", 0, 0);
  put_workspace(doc, "ws_zarn", "Zarn Core", "ZC", 1, 1);
  put_workspace(doc, "ws_jam", "Weekend Jam", "WJ", 3, 2);

  put_category(doc, "cat_acme_main", "ws_acme", "Channels", 0);
  put_category(doc, "cat_acme_voice", "ws_acme", "Voice", 1);
  put_category(doc, "cat_zarn_eng", "ws_zarn", "Engineering", 0);
  put_category(doc, "cat_zarn_voice", "ws_zarn", "Voice", 1);
  put_category(doc, "cat_jam_main", "ws_jam", "Hangout", 0);

  struct ChannelSeed {
    std::string_view id, workspace, category, name, topic;
    ChannelKind::Value kind;
    std::uint32_t order;
  };
  constexpr auto T = ChannelKind::Text;
  constexpr auto V = ChannelKind::Voice;
  // Within each category the order values restart at 0.
  constexpr ChannelSeed channels[] = {
      {"c_general", "ws_acme", "cat_acme_main", "general", "Company-wide announcements", T, 0},
      {"c_crit", "ws_acme", "cat_acme_main", "design-crit", "Share work, get sharp feedback", T, 1},
      {"c_frontend", "ws_acme", "cat_acme_main", "frontend", "ui toolkit + app shells", T, 2},
      {"c_random", "ws_acme", "cat_acme_main", "random", "Off-topic & watercooler", T, 3},
      {"c_standup", "ws_acme", "cat_acme_voice", "Daily Standup", "", V, 0},
      {"c_huddle", "ws_acme", "cat_acme_voice", "Design Huddle", "", V, 1},
      {"c_kernel", "ws_zarn", "cat_zarn_eng", "kernel", "bootc + immutable base", T, 0},
      {"c_compositor", "ws_zarn", "cat_zarn_eng", "compositor", "2D clusters & sandboxing", T, 1},
      {"c_fssync", "ws_zarn", "cat_zarn_eng", "fs-sync", "wisp projection & hydration", T, 2},
      {"c_releases", "ws_zarn", "cat_zarn_eng", "releases", "ship logs", T, 3},
      {"c_warroom", "ws_zarn", "cat_zarn_voice", "War Room", "", V, 0},
      {"c_ideas", "ws_jam", "cat_jam_main", "ideas", "weekend hacks", T, 0},
      {"c_music", "ws_jam", "cat_jam_main", "music", "now playing", T, 1},
  };
  for (const auto& c : channels) {
    put_channel(doc, c.id, c.workspace, c.category, c.name, c.topic, c.kind, c.order);
  }

  seed_demo_call(doc);
  seed_demo_messages(doc);
}

void migrate_demo_attachment_paths(WorkspaceDoc& doc) {
  // Without a messages map, or with keys that cannot be listed, there is nothing to migrate.
  auto messages = get_object(doc, WorkspaceDoc::root(), kMessagesKey);
  if (!messages) return;
  auto keys = doc.keys(*messages);
  if (!keys) return;

  std::vector<std::pair<ObjId, std::string>> repairs;  // attachment map, path
  std::size_t examined = 0;
  std::size_t conversations = 0;
  for (const auto& key : *keys) {
    // The key counter grows before it is compared, so at most 256 keys are visited; reaching the
    // element cap also ends the outer loop.
    if (conversations++ >= kMigrateMaxConversations || examined >= kMigrateMaxElements) break;
    if (repairs.size() >= kMigrateMaxRepairs) break;
    auto list = get_list(doc, *messages, key);
    // A key whose value is not a list is skipped but still counts toward the key cap.
    if (!list) continue;
    const std::size_t n = length_or_zero(doc, *list);
    for (std::size_t i = 0; i < n && examined < kMigrateMaxElements; ++i) {
      ++examined;
      auto m = get_map_at(doc, *list, i);
      // Elements that are not maps still count as examined.
      if (!m) continue;
      if (auto path = demo_path_candidate(doc, *m)) {
        // demo_path_candidate returns a path only after finding this attachment map, so the second
        // lookup finds it too.
        repairs.emplace_back(*get_object(doc, *m, "attachment"), std::move(*path));
        if (repairs.size() >= kMigrateMaxRepairs) break;
      }
    }
  }
  // Rewrites start only after the scan ends: each one stores the URL as the blob, then deletes the
  // path key and ignores whether the delete succeeded.
  for (const auto& [att, path] : repairs) {
    put_str(doc, att, "blob", path);
    (void)doc.delete_key(att, "path");
  }
}

}  // namespace chat
