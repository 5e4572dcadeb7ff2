// One participant of a call in a process of its own: a headless live ChatApp
// with its own data directory and document, driven line by line on standard
// input, answering on standard output. The two- and three-process call tests
// and the call benchmarks start several of these and carry each one's
// document changes to the others.
//
// Commands (one answer line each, unless said otherwise):
//   go                       starts the frames (after taking another copy's changes), or
//                            resumes them after "pause"
//   pause                    stops the frames (the endpoint goes on accepting connections)
//   id                       "ID <user id>"
//   channel <id>             creates the voice channel <id> in the home workspace
//   join <channel>           joins the call and publishes the ticket
//   leave                    leaves the call
//   set <flag> <0|1>         flag: muted, deafened, camera_off
//   share                    presses the share-screen control: asks the desktop portal for a
//                            screen while not sharing, stops the share while sharing
//   changes                  "CHANGES <hex> ...": every change of the document
//   merge <hex> ...          takes another copy's changes
//   stats                    "STATS key=value ..." (see print_stats); pump_ns is the
//                            media pump's time, sync_ns the whole sync's
//   timeline                 "T <what> <kind> <sender|-> <sequence> <monotonic ns>" per
//                            event since the last call (see Event), then "END"
//   quit
// Between commands the window syncs every 20 ms (start to start), as the
// live loop does in a call.

#include <gst/gst.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/whole_window.hpp"
#include "audio/audio.hpp"
#include "audio/call_audio.hpp"
#include "call/call_layout.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/readers.hpp"
#include "driven_peer.hpp"
#include "media/peer_transport.hpp"
#include "model/chat_action.hpp"
#include "probe.hpp"

namespace chat {
namespace {

using Clock = std::chrono::steady_clock;
using testing::say;

std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Event {
  // 'M' microphone packet captured (its first sample), 'S' sent, 'R' received,
  // 'A' audio decoded, 'E' audio due at the playback sink, 'C' camera picture
  char what;
  MediaKind kind;
  std::string sender;
  std::uint64_t sequence;
  std::int64_t at;
};

std::size_t bytes_hash(const void* data, std::size_t size) {
  return std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
}

// The monotonic time at which a pipeline's running time `t` falls (the
// pipelines here run on the system clock, which is the monotonic one).
std::int64_t pipeline_time_ns(GstElement* pipeline, GstClockTime t) {
  return static_cast<std::int64_t>(gst_element_get_base_time(pipeline) + t);
}

// Wraps the window's transport to count and time what passes. Received
// audio passes on the transport's reader threads (to the call's audio
// thread), the rest on the UI thread.
class CountingTransport final : public testing::ForwardingTransport {
 public:
  explicit CountingTransport(std::unique_ptr<MediaTransport> inner)
      : ForwardingTransport(std::move(inner)),
        peer_(dynamic_cast<PeerMediaTransport*>(&this->inner())) {}

  std::map<std::string, std::uint64_t> sent;  // by kind label
  // Guards `sent` (the microphone sends from its own streaming thread),
  // `received` and `events`.
  std::mutex received_mutex;
  std::map<std::string, std::uint64_t> received;  // "<kind>.<sender>"
  std::vector<Event> events;
  // When each microphone packet that reached our capture sink was captured,
  // with the hash of its bytes, oldest first (the capture's probe adds,
  // sending takes). A test tone repeats its packets, so a packet is matched
  // in order: those before it were dropped by the sink.
  std::mutex mouths_mutex;
  std::deque<std::pair<std::size_t, std::int64_t>> mouths;
  // The newest camera sequence drained from each sender: the picture shown
  // after a sync is that frame's.
  std::map<std::string, std::uint64_t> last_camera;
  std::atomic<bool> timeline = false;
  std::optional<Clock::time_point> pump_started;

  // Counts and times each received frame as the application gets it.
  void note_received(const MediaFrame& f, std::int64_t at) {
    std::lock_guard lock(received_mutex);
    ++received[std::string(media_kind_label(f.kind)) + "." + f.name];
    if (timeline) events.push_back({'R', f.kind, f.name, f.sequence, at});
  }
  void set_audio_sink(std::shared_ptr<ReceivedAudioSink> sink) override {
    if (!sink) {
      inner().set_audio_sink(nullptr);
      return;
    }
    inner().set_audio_sink(std::make_shared<CountingSink>(std::move(sink), *this));
  }

  void set_call_members(std::span<const CallMember> members) override {
    // The pump's first call on the transport: the pump runs from here to the
    // end of the sync.
    pump_started = Clock::now();
    members_ = members.size();
    inner().set_call_members(members);
  }
  std::size_t members() const { return members_; }
  // Where copies of frames were lost: a peer's send queue was full, or our
  // received-frame queue was.
  std::uint64_t send_queue_drops() const { return peer_ ? peer_->frames_refused() : 0; }
  std::uint64_t receive_queue_drops() const {
    return peer_ ? peer_->receive_state().frames_dropped.load() : 0;
  }
  bool send_frame(MediaFrame frame) override {
    {
      std::lock_guard lock(received_mutex);
      ++sent[std::string(media_kind_label(frame.kind))];
    }
    if (frame.kind == MediaKind::Microphone) {
      std::lock_guard lock(mouths_mutex);
      const std::size_t hash = bytes_hash(frame.payload.data(), frame.payload.size());
      while (!mouths.empty()) {
        const auto [h, at] = mouths.front();
        mouths.pop_front();
        if (h != hash) continue;
        if (timeline) {
          std::lock_guard events_lock(received_mutex);
          events.push_back({'M', frame.kind, "-", frame.sequence, at});
        }
        break;
      }
    }
    if (timeline) {
      std::lock_guard lock(received_mutex);
      events.push_back({'S', frame.kind, "-", frame.sequence, now_ns()});
    }
    return inner().send_frame(std::move(frame));
  }
  std::vector<MediaFrame> drain_received() override {
    auto frames = inner().drain_received();
    const auto at = now_ns();
    for (const MediaFrame& f : frames) {
      note_received(f, at);
      if (f.kind == MediaKind::Camera) last_camera[f.name] = f.sequence;
    }
    return frames;
  }

 private:
  struct CountingSink final : ReceivedAudioSink {
    CountingSink(std::shared_ptr<ReceivedAudioSink> to, CountingTransport& by)
        : inner(std::move(to)), counts(by) {}
    void take(MediaFrame frame) override {
      counts.note_received(frame, now_ns());
      inner->take(std::move(frame));
    }
    std::shared_ptr<ReceivedAudioSink> inner;
    CountingTransport& counts;
  };

  PeerMediaTransport* peer_ = nullptr;
  std::size_t members_ = 0;
};

// Counts the samples each sender's playback decodes, with the time the
// decoder handed each packet on and the time it is due at the sink.
struct DecodedAudio {
  struct Decoded {
    std::uint64_t sequence;
    std::int64_t at;   // handed on by the decoder
    std::int64_t ear;  // due at the sink: its place on the playback's clock
  };
  struct Sender {
    std::atomic<std::uint64_t> samples{0};
    std::mutex m;
    std::map<std::uint64_t, std::uint64_t> sequence_at;  // presentation ms -> sequence
    std::vector<Decoded> packets;
  };
  struct Probe {
    Sender* sender;
    GstElement* pipeline;  // the probe lives no longer than the pipeline's decoder
  };
  // The mark on a playback pipeline whose decoder carries our probe. A
  // pipeline, not its address, is marked: a new playback (the sender came
  // back) may reuse a freed one's address.
  static constexpr const char* PROBED = "zarn-call-peer-probed";
  // Guards `senders` (the call's audio thread adds to it).
  std::mutex senders_mutex;
  std::map<std::string, std::unique_ptr<Sender>> senders;

  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const auto* probe = static_cast<const Probe*>(data);
    Sender* s = probe->sender;
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf == nullptr) return GST_PAD_PROBE_OK;
    const auto duration = GST_BUFFER_DURATION(buf);
    if (GST_CLOCK_TIME_IS_VALID(duration)) s->samples += duration * 48'000 / GST_SECOND;
    const auto pts = GST_BUFFER_PTS(buf);
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
      const auto at = now_ns();
      GstClockTime latency = gst_pipeline_get_latency(GST_PIPELINE(probe->pipeline));
      if (!GST_CLOCK_TIME_IS_VALID(latency)) latency = 0;
      const std::int64_t ear = pipeline_time_ns(probe->pipeline, pts + latency);
      // Every packet whose place lies in this buffer (the decoder may hand
      // on several at once, and round their times).
      const std::uint64_t from = pts / GST_MSECOND;
      const std::uint64_t to =
          (pts + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : 20 * GST_MSECOND)) / GST_MSECOND;
      std::lock_guard lock(s->m);
      auto it = s->sequence_at.lower_bound(from > 0 ? from - 1 : 0);
      for (; it != s->sequence_at.end() && it->first < to; ++it) {
        const auto offset =
            static_cast<std::int64_t>(it->first * GST_MSECOND) - static_cast<std::int64_t>(pts);
        s->packets.push_back({it->second, at, ear + std::max<std::int64_t>(offset, 0)});
      }
      s->sequence_at.erase(s->sequence_at.begin(), it);
    }
    return GST_PAD_PROBE_OK;
  }

  Sender& sender(const std::string& name) {
    std::lock_guard lock(senders_mutex);
    auto& s = senders[name];
    if (!s) s = std::make_unique<Sender>();
    return *s;
  }

  // Puts a probe on the decoder of a sender's playback unless it has one;
  // on the call's audio thread, which pushed a packet into it.
  void watch(const std::string& name, const AudioPlayback& p) {
    if (g_object_get_data(G_OBJECT(p.pipeline()), PROBED) != nullptr) return;
    g_object_set_data(G_OBJECT(p.pipeline()), PROBED, GINT_TO_POINTER(1));
    Sender& s = sender(name);
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(p.pipeline()));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* f = gst_element_get_factory(element);
      if (f != nullptr && std::string(GST_OBJECT_NAME(f)) == "opusdec") {
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &DecodedAudio::on_buffer,
                          new Probe{&s, p.pipeline()},
                          [](gpointer d) { delete static_cast<Probe*>(d); });
        gst_object_unref(pad);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
};

// Notes when each packet of our microphone was captured: the capture
// pipeline's time of its first sample, by the hash of its bytes.
struct CapturedAudio {
  static constexpr const char* PROBED = "zarn-call-peer-mouth";

  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* transport = static_cast<CountingTransport*>(data);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf == nullptr || !GST_CLOCK_TIME_IS_VALID(GST_BUFFER_PTS(buf))) return GST_PAD_PROBE_OK;
    GstElement* sink = gst_pad_get_parent_element(pad);
    if (sink == nullptr) return GST_PAD_PROBE_OK;
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(sink));
    if (pipeline != nullptr) {
      const std::int64_t mouth = pipeline_time_ns(pipeline, GST_BUFFER_PTS(buf));
      GstMapInfo map;
      if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        std::lock_guard lock(transport->mouths_mutex);
        transport->mouths.emplace_back(bytes_hash(map.data, map.size), mouth);
        while (transport->mouths.size() > 256) transport->mouths.pop_front();
        gst_buffer_unmap(buf, &map);
      }
      gst_object_unref(pipeline);
    }
    gst_object_unref(sink);
    return GST_PAD_PROBE_OK;
  }

  static void watch(const AudioCapture& capture, CountingTransport& transport) {
    if (g_object_get_data(G_OBJECT(capture.pipeline()), PROBED) != nullptr) return;
    g_object_set_data(G_OBJECT(capture.pipeline()), PROBED, GINT_TO_POINTER(1));
    // A steady tone repeats its packets; noise makes each one its own.
    testing::make_fake_microphone_noisy(capture.pipeline());
    GstPad* pad = gst_element_get_static_pad(capture.sink(), "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &CapturedAudio::on_buffer, &transport,
                      nullptr);
    gst_object_unref(pad);
  }
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(text[i]) * 16 + nib(text[i + 1])));
  }
  return out;
}

class Peer {
 public:
  Peer() : app_(ChatApp::create()) {
    auto counting = std::make_unique<CountingTransport>(std::move(app_->call.transport));
    transport_ = counting.get();
    app_->call.transport = std::move(counting);
  }

  // Frames run from the "go" command on, so that a participant can first
  // take over another copy's document instead of seeding one of its own.
  bool running() const { return running_; }

  void frame() {
    const auto t0 = Clock::now();
    // Frames that started over 200 ms after the one before: the spells in
    // which received frames pile up undrained.
    if (last_start_ && t0 - *last_start_ > std::chrono::milliseconds(200)) ++late_frames_;
    last_start_ = t0;
    transport_->pump_started.reset();
    app_->sync(doc_);
    const auto t1 = Clock::now();
    sync_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    if (transport_->pump_started) {
      pump_ns_ +=
          std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - *transport_->pump_started)
              .count();
    }
    ++frames_;
    // A call's audio thread is watched once. One made after a leave may sit
    // at the address of the one before, so the mark goes with the old one.
    if (!app_->call.playback) {
      watched_ = nullptr;
    } else if (watched_ != app_->call.playback.get()) {
      watched_ = app_->call.playback.get();
      watch_pushes();
    }
    if (app_->call.microphone) CapturedAudio::watch(*app_->call.microphone, *transport_);
    paint_camera_tiles();
    for (const auto& [sender, image] : app_->call.camera_frames) {
      auto& seen = pictures_[sender];
      if (seen.image != image.get()) {
        seen.image = image.get();
        ++seen.count;
        seen.width = image->width();
        seen.height = image->height();
        if (transport_->timeline) {
          // The newest camera frame drained from this sender is the one shown.
          std::lock_guard lock(transport_->received_mutex);
          transport_->events.push_back(
              {'C', MediaKind::Camera, sender, transport_->last_camera[sender], now_ns()});
        }
      }
    }
    for (const auto& [sender, image] : app_->call.screen_frames) {
      if (!image) continue;
      auto& seen = screens_[sender];
      if (seen.image != image.get()) {
        seen.image = image.get();
        ++seen.count;
        seen.width = image->width();
        seen.height = image->height();
      }
    }
  }

  // What a window showing the expanded call (1280 x 800) paints of the
  // cameras on this frame: each picture that changed since the last frame,
  // made drawable at its tile's size. The pixels go no further: nothing is
  // rasterised.
  void paint_camera_tiles() {
    if (!app_->call.joined || app_->call.camera_frames.empty()) return;
    CallViewInputs in = app_->call_view_inputs();
    in.own_rect = Rect{0, 0, 1280, 800};
    in.ui_scale = 1.0;
    const std::vector<CallTilePerson> people = call_tile_people(app_->call, in);
    const CallTileLayout layout = layout_call_tiles(app_->call, in);
    const std::vector<Rect>& tiles = layout.tiles();
    for (std::size_t i = 0; i < people.size() && i < tiles.size(); ++i) {
      auto it = app_->call.camera_frames.find(people[i].user);
      if (it == app_->call.camera_frames.end() || !it->second) continue;
      auto& painted = painted_[people[i].user];
      if (painted == it->second) continue;
      painted = it->second;
      (void)it->second->image_for(tiles[i].width(), tiles[i].height());
    }
  }

  void set_media_wake(std::function<void()> wake) { app_->set_media_wake(std::move(wake)); }

  // Media that arrived between frames moves at once.
  void media_arrived() { app_->media_arrived(); }

  // Handles one command line; false to quit.
  bool command(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    const std::string me = app_->local_person.id;
    if (cmd == "quit") return false;
    if (cmd == "go") {
      running_ = true;
      frame();
      say("OK");
    } else if (cmd == "pause") {
      running_ = false;
      say("OK");
    } else if (cmd == "id") {
      say("ID " + me);
    } else if (cmd == "channel") {
      std::string id;
      in >> id;
      dispatch_chat_action(
          *app_, doc_,
          create_channel_action(app_->current_workspace, "", id, "Call", ChannelKind::Voice));
      say("OK");
    } else if (cmd == "join") {
      std::string channel;
      in >> channel;
      dispatch_chat_action(*app_, doc_, join_call_action(channel, me));
      dispatch_chat_action(
          *app_, doc_,
          ChatAction{ChatAction::SetCallTicket{channel, me, app_->call.transport->local_ticket()}});
      app_->call.enter_call(channel);
      app_->call.transport->publish_kind(MediaKind::Microphone);
      publish_state();
      say("OK");
    } else if (cmd == "leave") {
      if (app_->call.joined) {
        dispatch_chat_action(*app_, doc_, leave_call_action(app_->call.channel, me));
        app_->call.transport->unpublish_kind(MediaKind::Microphone);
        app_->call.exit_call();
        watched_ = nullptr;
      }
      say("OK");
    } else if (cmd == "set") {
      std::string flag;
      int on = 0;
      in >> flag >> on;
      if (flag == "muted") app_->call.muted = on != 0;
      if (flag == "deafened") app_->call.deafened = on != 0;
      if (flag == "camera_off") app_->call.camera_off = on != 0;
      publish_state();
      say("OK");
    } else if (cmd == "share") {
      app_->apply_ui_command(ChatControl{ctl::CallShareScreen{}}, doc_);
      say("OK");
    } else if (cmd == "changes") {
      doc_.commit();
      std::string out = "CHANGES";
      // Every change: the other side ignores those it has.
      const auto changes = doc_.changes();
      for (const auto& c : changes) out += " " + hex(c.bytes);
      say(out);
    } else if (cmd == "merge") {
      std::vector<zarn::crdt::EncodedChange> changes;
      std::string h;
      while (in >> h) changes.push_back({unhex(h)});
      auto r = doc_.apply_changes(changes);
      say(r ? "OK" : "ERROR merge");
    } else if (cmd == "stats") {
      print_stats();
    } else if (cmd == "timeline") {
      print_timeline();
    } else {
      say("ERROR unknown command");
    }
    return true;
  }

 private:
  void publish_state() {
    if (!app_->call.joined) return;
    dispatch_chat_action(
        *app_, doc_,
        call_state_action(app_->call.channel, app_->local_person.id, app_->call.muted,
                          app_->call.deafened, app_->call.camera_off));
  }

  // sent.<kind>=n recv.<kind>.<sender>=n samples.<sender>=n
  // pictures.<sender>=<count>:<w>x<h> frames=n pump_ns=n status=<text|->
  void print_stats() {
    std::string out = "STATS";
    {
      std::lock_guard lock(transport_->received_mutex);
      for (const auto& [k, n] : transport_->sent) out += " sent." + k + "=" + std::to_string(n);
      for (const auto& [k, n] : transport_->received) {
        out += " recv." + k + "=" + std::to_string(n);
      }
    }
    {
      std::lock_guard lock(audio_.senders_mutex);
      for (const auto& [sender, s] : audio_.senders) {
        out += " samples." + sender + "=" + std::to_string(s->samples.load());
      }
    }
    for (const auto& [sender, p] : pictures_) {
      out += " pictures." + sender + "=" + std::to_string(p.count) + ":" + std::to_string(p.width) +
             "x" + std::to_string(p.height);
    }
    for (const auto& [sender, p] : screens_) {
      out += " screens." + sender + "=" + std::to_string(p.count) + ":" + std::to_string(p.width) +
             "x" + std::to_string(p.height);
    }
    // What is kept for each sender ever heard: 1 while its playback,
    // camera decoder and screen receiver exist.
    for (const auto& [sender, n] : senders_heard()) {
      (void)n;
      const bool playing = app_->call.playback && app_->call.playback->playing(sender);
      out += " playback." + sender + "=" + std::to_string(playing ? 1 : 0);
      out += " decoder." + sender + "=" + std::to_string(app_->call.camera_decoders.count(sender));
      out +=
          " receiver." + sender + "=" + std::to_string(app_->call.screen_receivers.count(sender));
    }
    out += " sharing=" + std::to_string(app_->call.sharing_screen ? 1 : 0);
    out += " frames=" + std::to_string(frames_) + " pump_ns=" + std::to_string(pump_ns_) +
           " sync_ns=" + std::to_string(sync_ns_);
    out += " late_frames=" + std::to_string(late_frames_);
    // Received audio packets placed on a playback's time line, and dropped
    // to keep it close to the playback's clock.
    out += " audio_placed=" + std::to_string(audio_placed_.load());
    out += " audio_dropped=" + std::to_string(audio_dropped_.load());
    out += " send_queue_drops=" + std::to_string(transport_->send_queue_drops());
    out += " receive_queue_drops=" + std::to_string(transport_->receive_queue_drops());
    out += " joined=" + std::to_string(app_->call.joined ? 1 : 0);
    out += " members=" + std::to_string(transport_->members());
    out += " networked=" + std::to_string(transport_->is_networked() ? 1 : 0);
    for (char& c : out) {
      if (c == '\n') c = ' ';
    }
    say(out);
  }

  // Every sender a frame was received from, with its frame count.
  std::map<std::string, std::uint64_t> senders_heard() const {
    std::map<std::string, std::uint64_t> out;
    std::lock_guard lock(transport_->received_mutex);
    for (const auto& [key, n] : transport_->received) {
      out[key.substr(key.find('.') + 1)] += n;
    }
    return out;
  }

  // Probes each playback's decoder, and notes which sequence each packet
  // pushed to a playback carries, by its presentation time there (on the
  // call's audio thread).
  void watch_pushes() {
    app_->call.playback->set_push_observer([this](const MediaFrame& frame,
                                                  std::optional<std::uint64_t> pts_ms,
                                                  const AudioPlayback& playback) {
      ++(pts_ms ? audio_placed_ : audio_dropped_);
      audio_.watch(frame.name, playback);
      if (!pts_ms) return;  // dropped: it never plays
      auto& s = audio_.sender(frame.name);
      std::lock_guard lock(s.m);
      s.sequence_at[*pts_ms] = frame.sequence;
    });
  }

  void print_timeline() {
    transport_->timeline = true;
    {
      std::lock_guard lock(transport_->received_mutex);
      for (const Event& e : transport_->events) {
        std::printf("T %c %d %s %llu %lld\n", e.what, static_cast<int>(e.kind), e.sender.c_str(),
                    static_cast<unsigned long long>(e.sequence), static_cast<long long>(e.at));
      }
      transport_->events.clear();
    }
    std::lock_guard senders_lock(audio_.senders_mutex);
    for (auto& [sender, s] : audio_.senders) {
      std::lock_guard lock(s->m);
      for (const auto& d : s->packets) {
        std::printf("T A 0 %s %llu %lld\n", sender.c_str(),
                    static_cast<unsigned long long>(d.sequence), static_cast<long long>(d.at));
        std::printf("T E 0 %s %llu %lld\n", sender.c_str(),
                    static_cast<unsigned long long>(d.sequence), static_cast<long long>(d.ear));
      }
      s->packets.clear();
    }
    say("END");
  }

  struct Pictures {
    const void* image = nullptr;
    std::uint64_t count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  std::unique_ptr<ChatApp> app_;
  CountingTransport* transport_ = nullptr;
  WorkspaceDoc doc_;
  DecodedAudio audio_;
  std::map<std::string, Pictures> pictures_;
  std::map<std::string, Pictures> screens_;
  // The camera picture of each sender last painted.
  std::map<std::string, std::shared_ptr<const CameraPicture>> painted_;
  std::uint64_t frames_ = 0;
  std::uint64_t late_frames_ = 0;
  std::atomic<std::uint64_t> audio_placed_ = 0;
  std::atomic<std::uint64_t> audio_dropped_ = 0;
  const CallAudio* watched_ = nullptr;
  std::optional<Clock::time_point> last_start_;
  std::int64_t pump_ns_ = 0;
  std::int64_t sync_ns_ = 0;
  bool running_ = false;
};

int run() {
  Peer peer;
  // Media that arrives between frames wakes the loop, as the live loop's
  // media event does.
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd >= 0) {
    peer.set_media_wake([wake_fd] {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    });
  }
  return testing::run_driven({
      .command = [&peer](const std::string& line) { return peer.command(line); },
      .tick =
          [&peer] {
            if (peer.running()) peer.frame();
          },
      .wake_fd = wake_fd,
      .wake =
          [&peer] {
            if (peer.running()) peer.media_arrived();
          },
  });
}

}  // namespace
}  // namespace chat

int main() {
  return chat::run();
}
