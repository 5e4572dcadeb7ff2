#include "audio/call_audio.hpp"

#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "media/worker_thread.hpp"

namespace chat {

void CallAudio::Inbox::take(MediaFrame frame) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    if (frames.size() >= INBOX) {
      frames.pop_front();
      ++dropped;
    }
    frames.push_back(std::move(frame));
  }
  ready.notify_one();
}

CallAudio::CallAudio(DuplicateFilter& filter) : filter_(filter) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // Without a thread nothing is played; the call goes on otherwise.
    zarn::log::warn(std::string("media: no audio thread: ") + e.what());
    std::lock_guard lock(inbox_->mutex);
    inbox_->closed = true;
  }
}

CallAudio::~CallAudio() {
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->closed = true;
  }
  inbox_->ready.notify_one();
  if (thread_.joinable()) thread_.join();
}

void CallAudio::set_members(const std::set<std::string, std::less<>>& users) {
  std::lock_guard lock(inbox_->mutex);
  if (inbox_->members != users) inbox_->members = users;
}

void CallAudio::set_deafened(bool deafened) {
  std::lock_guard lock(inbox_->mutex);
  inbox_->deafened = deafened;
}

void CallAudio::forget(std::string_view sender) {
  {
    std::lock_guard lock(inbox_->mutex);
    inbox_->forgets.emplace_back(sender);
    inbox_->members.erase(std::string(sender));
    // Gone from now on as far as the UI thread can tell; the audio thread
    // ends the playback before it handles another frame.
    inbox_->playing.erase(std::string(sender));
  }
  inbox_->ready.notify_one();
}

bool CallAudio::playing(std::string_view sender) const {
  std::lock_guard lock(inbox_->mutex);
  return inbox_->playing.contains(sender);
}

std::size_t CallAudio::playbacks() const {
  std::lock_guard lock(inbox_->mutex);
  return inbox_->playing.size();
}

std::uint64_t CallAudio::dropped() const {
  std::lock_guard lock(inbox_->mutex);
  return inbox_->dropped;
}

void CallAudio::set_push_observer(PushObserver observer) {
  std::lock_guard lock(inbox_->mutex);
  inbox_->observer = std::move(observer);
}

void CallAudio::run() {
  // Each packet is a few microseconds of work that a listener hears late by
  // every wait for the processor.
  run_as_media_io_thread();
  name_media_thread("zarn-call-audio");
  AudioPlaybacks playbacks;
  const MediaFrame* current = nullptr;
  PushObserver observer;
  playbacks.set_push_observer(
      [&](const std::string&, std::optional<std::uint64_t> pts_ms, const AudioPlayback& playback) {
        if (observer && current != nullptr) observer(*current, pts_ms, playback);
      });
  std::deque<MediaFrame> frames;
  std::vector<std::string> forgets;
  std::set<std::string, std::less<>> members;
  bool deafened = false;
  for (;;) {
    {
      std::unique_lock lock(inbox_->mutex);
      inbox_->ready.wait(lock, [&] {
        return inbox_->closed || !inbox_->frames.empty() || !inbox_->forgets.empty();
      });
      if (inbox_->closed) break;
      // What the UI thread changed applies to every frame taken with it, so
      // nothing of a sender is played after it was forgotten.
      frames.swap(inbox_->frames);
      forgets.swap(inbox_->forgets);
      members = inbox_->members;
      deafened = inbox_->deafened;
      observer = inbox_->observer;
    }
    for (const std::string& sender : forgets) {
      playbacks.release(sender);
      filter_.forget(sender);
    }
    forgets.clear();
    for (const MediaFrame& frame : frames) {
      if (!members.contains(frame.name)) continue;
      // Deafened, the frame still counts as seen: only newer audio plays
      // after undeafening.
      if (!filter_.accept(frame) || deafened) continue;
      current = &frame;
      playbacks.push(frame.name, frame.payload);
      current = nullptr;
    }
    frames.clear();
    std::set<std::string, std::less<>> playing;
    for (const std::string& sender : members) {
      if (playbacks.find(sender) != nullptr) playing.insert(sender);
    }
    std::lock_guard lock(inbox_->mutex);
    inbox_->playing = std::move(playing);
  }
  // The playbacks end here, on this thread.
}

}  // namespace chat
