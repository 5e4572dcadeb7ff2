// One running copy of the program without a window: a live ChatApp on the
// workspace document of its data directory (ZARN_CHAT_DATA), saved after each
// turn, with the document exchange the live loop runs (ZARN_CHAT_PEERS). It
// is driven line by line on standard input and answers on standard output.
// Nothing carries document changes between copies but the exchange.
//
// Commands (one answer line each):
//   ticket                       "TICKET <ticket>" (also in the ticket file)
//   connected                    "CONNECTED <n>": connections past their heads
//   send <channel> <id> <text>   sends a message as the local user
//   bulk <channel> <n> <size>    sends n messages of `size` bytes, one change each
//   draft <channel> <size>       sets the composer's draft to `size` bytes, as a
//                                paste does (0 clears it)
//   frames                       "FRAMES <n> <median> <p99> <max> cpu <p99> <max>": the
//                                turns since last asked, their lengths in
//                                milliseconds, then the processor time they took
//                                (a busy machine lengthens the first, not the second)
//   edit <channel> <id> <text>   edits a message
//   react <channel> <id> <emoji> adds the local user's reaction
//   rename <channel> <name>      renames a channel
//   name <channel>               "NAME <name>"
//   count <channel>              "COUNT <n>"
//   show <channel>               "SHOW" then per message, tab-separated: id, text,
//                                edited (0|1), reactions as emoji=user+user
//   join <channel>               joins the voice call the way the window does
//   media                        "MEDIA key=n ...": media frames received,
//                                recv.<kind>.<sender>
//   check                        "CHECK <ok|error> <kept|set-aside>": whether the
//                                document's history checks, and whether opening
//                                it renamed a damaged file aside
//   id                           "ID <user id>"
//   changecount                  "CHANGECOUNT <n>": committed changes of the document
//   export <file> <from> <to>    writes changes [from, to) to a file: "OK"
//   import <file>                applies the changes of such a file and saves: "OK"
//                                or "ERROR <why>"
//   waiting                      "WAITING <n>": changes waiting for their dependencies
//   share <channel> <id> <path>  stores the file's bytes and sends a message with
//                                it attached (an image when it has a size):
//                                "SHARED <blob id>"
//   store <path>                 stores the file's bytes without sharing them:
//                                "STORED <blob id>"
//   tile <blob>                  what the attachment tile shows: "TILE ready WxH"
//                                once the picture is decoded, else "TILE " and the
//                                tile's status text
//   blob <blob>                  "BLOB <size>" once the store holds it, else "BLOB -"
//                                (asking the other copies for it)
//   status <user>                "STATUS <online|idle|dnd|offline>": how the people
//                                list shows the person, "STATUS -" when it does not
//   room <channel>               "ROOM" then the users in the call room, sorted
//   saved                        "SAVED <folder> <failing 0|1> <unsaved 0|1> <warning>":
//                                where the changes stand with the data folder
//                                (memory|owned|in-use|unwritable), and the
//                                status line's warning ("-" for none)
//   quit                         leaves the call, saves, sends, compacts (as the
//                                window does on exit) and ends; while changes
//                                are still arriving it takes no more and does
//                                not compact
// Between commands the app syncs every 20 ms and whenever changes arrive. A
// copy whose data folder another copy holds runs without the exchange (it
// answers "TICKET -" and "CONNECTED 0"), as the live loop does. SIGTERM ends
// it as "quit" does, as the window ends on it.

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "app/startup.hpp"
#include "app/tests/whole_window.hpp"
#include "attachments/blob_services.hpp"
#include "base/log.hpp"
#include "blobstore/sniff.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/persisted_state.hpp"
#include "doc/identity.hpp"
#include "doc/message_index.hpp"
#include "doc/model_glue.hpp"
#include "doc/presence.hpp"
#include "doc/readers.hpp"
#include "docsync/exchange.hpp"
#include "driven_peer.hpp"
#include "model/chat_action.hpp"

namespace chat {
namespace {

using testing::say;

// Counts the media frames the window's transport hands over, by kind and
// sender: drained by the UI thread, or, for audio, handed to the call's
// audio thread on the transport's own.
class CountingTransport final : public testing::ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;

  std::mutex mutex;  // guards `received`
  std::map<std::string, std::uint64_t> received;

  void count(const MediaFrame& f) {
    std::lock_guard lock(mutex);
    ++received[std::string(media_kind_label(f.kind)) + "." + f.name];
  }
  std::vector<MediaFrame> drain_received() override {
    auto frames = inner().drain_received();
    for (const MediaFrame& f : frames) count(f);
    return frames;
  }
  void set_audio_sink(std::shared_ptr<ReceivedAudioSink> sink) override {
    if (!sink) {
      inner().set_audio_sink(nullptr);
      return;
    }
    inner().set_audio_sink(std::make_shared<CountingSink>(std::move(sink), *this));
  }

 private:
  struct CountingSink final : ReceivedAudioSink {
    CountingSink(std::shared_ptr<ReceivedAudioSink> to, CountingTransport& by)
        : inner(std::move(to)), counts(by) {}
    void take(MediaFrame frame) override {
      counts.count(frame);
      inner->take(std::move(frame));
    }
    std::shared_ptr<ReceivedAudioSink> inner;
    CountingTransport& counts;
  };
};

volatile std::sig_atomic_t g_terminated = 0;
// The loop's wake pipe: SIGTERM wakes the loop at once, also mid-wait.
int g_term_wake = -1;

void on_term(int) {
  g_terminated = 1;
  if (g_term_wake >= 0) {
    const char b = 1;
    (void)!::write(g_term_wake, &b, 1);
  }
}

std::string rest_of(std::istringstream& in) {
  std::string text;
  std::getline(in >> std::ws, text);
  return text;
}

// The processor time this thread has used, in milliseconds.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Copy {
 public:
  Copy(std::filesystem::path dir, zarn_ui::State state,
       std::unique_ptr<zarn::docsync::Exchange> exchange)
      : dir_(std::move(dir)),
        state_(std::move(state)),
        exchange_(std::move(exchange)),
        app_(ChatApp::create(state_.save_status())) {
    auto counting = std::make_unique<CountingTransport>(std::move(app_->call.transport));
    transport_ = counting.get();
    app_->call.transport = std::move(counting);
  }

  // One turn of the loop: what arrived is taken and saved, the app syncs,
  // the turn's changes are saved and sent. A failed save is tried again by
  // the next turn's.
  void turn() {
    const auto started = std::chrono::steady_clock::now();
    const double cpu = thread_cpu_ms();
    turn_inner();
    turns_.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    turn_cpu_.push_back(thread_cpu_ms() - cpu);
  }

  // A turn after the person's own change: it is saved at once, also while
  // another copy's history comes in.
  void own_turn() {
    own_ = true;
    turn();
  }

  void turn_inner() {
    take_save();
    // What the last turn merged is saved now: that turn spent its time on
    // the merge.
    merged_ = false;
    if (std::exchange(save_owed_, false)) save_unless_catching_up(false);
    const bool local = doc().pending_ops() != 0;
    if (exchange_ && exchange_->poll(doc())) {
      merged_ = true;
      save_unless_catching_up(local);
    }
    app_->take_save_status(state_.save_status());
    if (exchange_) {
      // Who is reachable, as the live loop tells the window.
      const auto ctx = zarn_ui::PresenceCtx::from_reachable(exchange_->reachable_users());
      sync_presence(*app_, ctx);
      app_->reachability = reachability_of(ctx);
    }
    app_->sync(doc());
    // What the sync wrote itself (a read mark) rides the catch-up's saves.
    (void)app_->take_pending_output();
    save_unless_catching_up(std::exchange(own_, false));
    // Sent at once; what arrived meanwhile waits for the next turn's poll.
    if (exchange_) exchange_->send(doc());
  }

  // Handles one command line; false to quit.
  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    const std::string& me = app_->local_person.id;
    if (cmd == "quit") {
      // As the window ends: while another copy's history comes in, what was
      // merged is saved and nothing more is taken or compacted.
      const bool catching_up = exchange_ && exchange_->receiving();
      if (!catching_up) turn();
      app_->shut_down(doc());
      save();  // before the exchange lets its connections go
      if (exchange_ && catching_up) exchange_->send(doc());
      if (exchange_ && !catching_up) exchange_->poll(doc());
      if (catching_up) return false;
      if (auto r = state_.compact(); !r) zarn::log::error("compacting failed: " + r.error().text());
      return false;
    }
    if (cmd == "ticket") {
      say("TICKET " + (exchange_ ? exchange_->ticket() : "-"));
    } else if (cmd == "connected") {
      say("CONNECTED " + std::to_string(exchange_ ? exchange_->connected() : 0));
    } else if (cmd == "saved") {
      const zarn_ui::SaveStatus s = state_.save_status();
      static constexpr const char* kFolders[] = {"memory", "owned", "in-use", "unwritable"};
      say("SAVED " + std::string(kFolders[static_cast<int>(s.folder)]) + " " +
          (s.failing ? "1" : "0") + " " + (s.unsaved ? "1" : "0") + " " +
          save_warning(s).value_or("-"));
    } else if (cmd == "id") {
      say("ID " + me);
    } else if (cmd == "changecount") {
      doc().commit();
      say("CHANGECOUNT " + std::to_string(doc().change_count()));
    } else if (cmd == "export") {
      std::string file;
      std::size_t from = 0, to = 0;
      in >> file >> from >> to;
      if (auto h = doc().check_history(); !h) {
        say("ERROR " + h.error().text());
        return true;
      }
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      for (std::size_t i = from; i < to && i < doc().change_count(); ++i) {
        const auto c = doc().change_at(i);
        const auto n = static_cast<std::uint32_t>(c.bytes.size());
        out.write(reinterpret_cast<const char*>(&n), sizeof n);
        out.write(reinterpret_cast<const char*>(c.bytes.data()), n);
      }
      say(out ? "OK" : "ERROR not written");
    } else if (cmd == "import") {
      std::string file;
      in >> file;
      std::ifstream src(file, std::ios::binary);
      std::vector<zarn::crdt::EncodedChange> changes;
      std::uint32_t n = 0;
      while (src.read(reinterpret_cast<char*>(&n), sizeof n)) {
        zarn::crdt::EncodedChange c;
        c.bytes.resize(n);
        src.read(reinterpret_cast<char*>(c.bytes.data()), n);
        changes.push_back(std::move(c));
      }
      auto r = doc().apply_changes(changes);
      own_turn();
      say(r ? "OK" : "ERROR " + r.error().text());
    } else if (cmd == "draft") {
      std::string channel;
      std::size_t size = 0;
      in >> channel >> size;
      std::string text;
      for (std::size_t i = 0; text.size() < size; ++i) {
        text += "pasted line " + std::to_string(i) + "\n";
      }
      text.resize(size);
      set_draft(doc(), channel, text);
      own_turn();
      say("OK");
    } else if (cmd == "frames") {
      std::vector<double> t = std::exchange(turns_, {});
      std::vector<double> c = std::exchange(turn_cpu_, {});
      std::sort(t.begin(), t.end());
      std::sort(c.begin(), c.end());
      auto at = [](const std::vector<double>& v, double q) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
      };
      char answer[160];
      std::snprintf(answer, sizeof answer, "FRAMES %zu %.2f %.2f %.2f cpu %.2f %.2f", t.size(),
                    at(t, 0.5), at(t, 0.99), at(t, 1.0), at(c, 0.99), at(c, 1.0));
      say(answer);
    } else if (cmd == "waiting") {
      say("WAITING " + std::to_string(doc().waiting_changes()));
    } else if (cmd == "send") {
      std::string channel, id;
      in >> channel >> id;
      act(send_message_action(channel, id, me, now_millis(), rest_of(in), std::nullopt,
                              std::nullopt, {}, std::nullopt));
    } else if (cmd == "bulk") {
      std::string channel;
      std::size_t n = 0, size = 0;
      in >> channel >> n >> size;
      for (std::size_t i = 0; i < n; ++i) {
        std::string text = "bulk " + std::to_string(i) + " ";
        text.resize(std::max(size, text.size()), 'x');
        dispatch_chat_action(
            *app_, doc(),
            send_message_action(channel, "m_bulk" + std::to_string(i), me, now_millis(),
                                std::move(text), std::nullopt, std::nullopt, {}, std::nullopt));
        doc().commit();
      }
      save();
      say("OK");
    } else if (cmd == "edit") {
      std::string channel, id;
      in >> channel >> id;
      act(edit_message_action(channel, id, rest_of(in), now_millis()));
    } else if (cmd == "react") {
      std::string channel, id, emoji;
      in >> channel >> id >> emoji;
      act(add_reaction_action(channel, id, emoji, me));
    } else if (cmd == "rename") {
      std::string channel;
      in >> channel;
      act(rename_channel_action(channel, rest_of(in)));
    } else if (cmd == "name") {
      std::string channel;
      in >> channel;
      std::string name = "-";
      for (const Channel& c : read_channels(doc())) {
        if (c.id == channel) name = c.name;
      }
      say("NAME " + name);
    } else if (cmd == "count") {
      std::string channel;
      in >> channel;
      say("COUNT " + std::to_string(read_messages(doc(), channel).size()));
    } else if (cmd == "show") {
      std::string channel;
      in >> channel;
      std::string out = "SHOW";
      for (const Message& m : read_messages(doc(), channel)) {
        out += "\t" + m.id + "\t" + m.text + "\t" + (m.edited ? "1" : "0") + "\t";
        for (const ReactionGroup& g : m.reactions) {
          out += g.emoji + "=";
          for (std::size_t i = 0; i < g.users.size(); ++i) out += (i ? "+" : "") + g.users[i];
          out += ";";
        }
      }
      say(out);
    } else if (cmd == "join") {
      std::string channel;
      in >> channel;
      app_->join_voice_channel(channel, doc());
      own_turn();
      say(app_->call.joined ? "OK" : "ERROR not joined");
    } else if (cmd == "share") {
      std::string channel, id;
      in >> channel >> id;
      const std::string path = rest_of(in);
      std::ifstream file(path, std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
      const auto blob = zdoc::blobstore::put(bytes);
      if (!blob) {
        say("ERROR not stored");
        return true;
      }
      const auto sniffed = zdoc::blobstore::sniff(bytes);
      const std::string name = std::filesystem::path(path).filename().string();
      Attachment attachment =
          sniffed.has_size() ? make_image_attachment(name, *blob, sniffed.width, sniffed.height)
                             : make_file_attachment(name, *blob, bytes.size());
      dispatch_chat_action(*app_, doc(),
                           send_message_action(channel, id, me, now_millis(), name, std::nullopt,
                                               std::move(attachment), {}, std::nullopt));
      own_turn();
      say("SHARED " + *blob);
    } else if (cmd == "store") {
      std::ifstream file(rest_of(in), std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                            std::istreambuf_iterator<char>());
      const auto blob = zdoc::blobstore::put(bytes);
      say(blob ? "STORED " + *blob : std::string("ERROR not stored"));
    } else if (cmd == "tile") {
      std::string blob;
      in >> blob;
      if (auto picture = app_->images.get("zarn-blob://" + blob)) {
        say("TILE ready " + std::to_string(picture->width()) + "x" +
            std::to_string(picture->height()));
      } else {
        say("TILE " + std::string(blob_state_text_for(blob)));
      }
    } else if (cmd == "blob") {
      std::string blob;
      in >> blob;
      const auto bytes = zdoc::blobstore::get(blob);
      say("BLOB " + (bytes ? std::to_string(bytes->size()) : std::string("-")));
    } else if (cmd == "status") {
      std::string user;
      in >> user;
      const Person* p = find_person(*app_, user);
      say("STATUS " + (p ? std::string(presence_status_text(p->status)) : std::string("-")));
    } else if (cmd == "room") {
      std::string channel;
      in >> channel;
      std::vector<std::string> users;
      for (const CallParticipant& p : read_call_participants(doc(), channel)) {
        users.push_back(p.user);
      }
      std::sort(users.begin(), users.end());
      std::string out = "ROOM";
      for (const auto& u : users) out += " " + u;
      say(out);
    } else if (cmd == "media") {
      std::string out = "MEDIA";
      std::lock_guard lock(transport_->mutex);
      for (const auto& [k, n] : transport_->received) {
        out += " recv." + k + "=" + std::to_string(n);
      }
      say(out);
    } else if (cmd == "check") {
      // A torn tail dropped on open is the last write cut short; a file
      // renamed aside would be a document lost.
      bool set_aside = false;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
        if (e.path().filename().string().starts_with(std::string(kWorkspaceDocFile) + ".damaged")) {
          set_aside = true;
        }
      }
      auto r = doc().check_history();
      say("CHECK " + (r ? std::string("ok") : "error") + (set_aside ? " set-aside" : " kept"));
    } else {
      say("ERROR unknown command");
    }
    return true;
  }

 private:
  WorkspaceDoc& doc() { return state_.doc(); }

  // Dispatches a user's action; it is saved and sent at once, as a frame
  // would.
  void act(const ChatAction& action) {
    dispatch_chat_action(*app_, doc(), action);
    own_turn();
    say("OK");
  }

  // While another copy's history comes in, what is merged is saved at most
  // every 250 ms, as the live loop does; this copy's own changes at once.
  // What only merged another copy's changes, and what the sync wrote itself,
  // goes to the file on the file's writer thread, as the window's saves do,
  // so that the turn does not wait for the disk; the person's own changes
  // are on disk before the command answers. A turn that merged leaves its
  // save to the next turn, so that the two do not add up in one frame.
  void save_unless_catching_up(bool local) {
    if (local) return save();
    if (merged_) {
      save_owed_ = true;
      return;
    }
    const bool catching_up = exchange_ && exchange_->catching_up();
    if (!catching_up || save_failing_ || doc().pending_ops() != 0 ||
        std::chrono::steady_clock::now() - last_save_ >= std::chrono::milliseconds(250)) {
      last_save_ = std::chrono::steady_clock::now();
      state_.start_save();
      take_save();
    }
  }

  // Takes the end of the save running on the writer, if it has ended; what
  // was merged while it ran is saved next.
  void take_save() {
    auto r = state_.finish_save();
    if (!r) return;
    note_save(*r);
    if (*r && state_.save_status().unsaved) state_.start_save();
  }

  // Saves what is new and waits for the disk (after a save under way).
  void save() {
    last_save_ = std::chrono::steady_clock::now();
    note_save(state_.save_changes());
  }

  // A failure is said once, as the live loop says it; later saves retry.
  void note_save(const zarn_ui::Result<void>& r) {
    if (!r && !save_failing_) zarn::log::error("saving failed: " + r.error().text());
    save_failing_ = !r;
  }

  std::filesystem::path dir_;
  zarn_ui::State state_;
  std::unique_ptr<zarn::docsync::Exchange> exchange_;
  std::unique_ptr<ChatApp> app_;
  CountingTransport* transport_ = nullptr;
  bool save_failing_ = false;
  bool own_ = false;        // the person changed the document since the last turn
  bool merged_ = false;     // this turn took another copy's changes
  bool save_owed_ = false;  // what the last turn merged waits for its save
  std::chrono::steady_clock::time_point last_save_;
  std::vector<double> turns_;     // how long each turn took, in milliseconds
  std::vector<double> turn_cpu_;  // the processor time each took, in milliseconds
};

int run() {
  const auto dir = data_dir();
  if (!dir) {
    std::fprintf(stderr, "exchange peer: no data directory\n");
    return 2;
  }
  zarn_ui::State state = open_persisted_state(kAppId, zarn_ui::persist::Options{}, dir);
  // Attachment bytes live in the data directory and come from the other
  // copies when they are missing here, as in the program.
  install_blob_store();
  if (!state.open_message().empty()) zarn::log::warn(state.open_message());
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) return 2;
  if (state.save_status().folder == zarn_ui::SaveStatus::Folder::in_use) {
    Copy copy(*dir, std::move(state), nullptr);
    copy.turn();
    return testing::run_driven({
        .command = [&copy](const std::string& line) { return copy.command(line); },
        .tick = [&copy] { copy.turn(); },
    });
  }
  zarn::docsync::Settings settings;
  settings.data_dir = *dir;
  settings.user = load_local_identity().id;
  settings.blob_named = document_names_blob;
  const char* peers = std::getenv("ZARN_CHAT_PEERS");
  settings.peers = zarn::docsync::parse_peer_list(peers != nullptr ? peers : "");
  const char* bind = std::getenv("ZARN_CHAT_EXCHANGE_BIND");
  if (auto b = zarn::docsync::parse_bind_list(bind != nullptr ? bind : ""); !b.empty()) {
    settings.endpoint.bind_addrs = std::move(b);
  }
  settings.first_retry = std::chrono::milliseconds(50);
  settings.max_retry = std::chrono::milliseconds(500);
  auto exchange = zarn::docsync::Exchange::start(std::move(settings));
  if (!exchange) {
    std::fprintf(stderr, "exchange peer: %s\n", exchange.error().text().c_str());
    return 2;
  }
  // Arrivals wake the loop, as they push an event to the live loop.
  (*exchange)->set_wake([fd = wake[1]] {
    const char b = 1;
    (void)!::write(fd, &b, 1);
  });

  zdoc::blobstore::set_source((*exchange)->blob_source());
  Copy copy(*dir, std::move(state), std::move(*exchange));
  g_term_wake = wake[1];
  struct sigaction term {};
  term.sa_handler = on_term;
  sigemptyset(&term.sa_mask);
  ::sigaction(SIGTERM, &term, nullptr);
  copy.turn();
  const auto turn = [&copy] { copy.turn(); };
  return testing::run_driven({
      .command = [&copy](const std::string& line) { return copy.command(line); },
      .tick = turn,
      .wake_fd = wake[0],
      .wake = turn,
      .done = [&copy] { return g_terminated != 0 && !copy.command("quit"); },
  });
}

}  // namespace
}  // namespace chat

int main() {
  return chat::run();
}
