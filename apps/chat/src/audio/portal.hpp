#pragma once

// The desktop's screen-cast portal: asks the person which screen or window
// to share and gives the PipeWire node to capture. The desktop shows its
// own chooser, so an answer may take up to two minutes; the exchange runs
// on a worker thread (ScreenSourcePicker) and never on the UI thread.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/channel.hpp"

namespace chat {

// How long the person has to answer the desktop's dialog.
inline constexpr std::chrono::milliseconds SCREEN_CAST_ANSWER_LIMIT{120'000};

// An open portal screen-cast session on its own bus connection. It must
// live as long as the share: the portal ends the sessions (and their
// streams) of a client that leaves the bus. Dropping it closes the session
// and then the connection.
class ScreenCastSession {
 public:
  ScreenCastSession(GDBusConnection* connection, std::string handle);
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;
  ~ScreenCastSession();

  const std::string& handle() const { return handle_; }

 private:
  GDBusConnection* connection_;
  std::string handle_;
};

// A screen chosen by the person, with the portal session that grants it.
struct ScreenSource {
  std::uint32_t node = 0;
  std::uint32_t width = 1280;
  std::uint32_t height = 960;
  std::unique_ptr<ScreenCastSession> session;
};

// Runs the whole portal exchange on the calling thread, on a main context
// of its own: version, CreateSession, SelectSources (monitor and window,
// embedded cursor, one source, nothing persisted), Start. The node of the
// first stream, with the open session; nothing on any failure (no bus, no
// portal, a method error, a response other than success, no streams), when
// `limit` passes first, or when `cancel` is triggered.
std::optional<ScreenSource> run_screen_cast_portal(
    std::chrono::milliseconds limit = SCREEN_CAST_ANSWER_LIMIT, GCancellable* cancel = nullptr);

// The blocking form, on the calling thread.
std::optional<ScreenSource> pick_screen_source();

// What a finished request gives: the source, or nothing when the person
// refused or cancelled, time ran out, or there is no portal.
struct ScreenSourceAnswer {
  std::optional<ScreenSource> source;
};

// Asks for a screen without blocking the caller.
class ScreenSourcePicker {
 public:
  virtual ~ScreenSourcePicker() = default;
  // Starts asking; false (nothing happens) while a request is running.
  virtual bool request() = 0;
  virtual bool pending() const = 0;
  // The answer of the running request, once, on the first call after it
  // came; nothing before that.
  virtual std::optional<ScreenSourceAnswer> take_answer() = 0;
};

// Runs the portal exchange on a worker thread, which hands its answer back
// through a queue of one. Dropping the picker cancels a running request
// and waits for the worker to end.
class PortalScreenSourcePicker final : public ScreenSourcePicker {
 public:
  explicit PortalScreenSourcePicker(std::chrono::milliseconds limit = SCREEN_CAST_ANSWER_LIMIT);
  ~PortalScreenSourcePicker() override;

  bool request() override;
  bool pending() const override { return worker_.joinable(); }
  std::optional<ScreenSourceAnswer> take_answer() override;

 private:
  void finish();

  std::chrono::milliseconds limit_;
  std::thread worker_;
  GCancellable* cancel_ = nullptr;
  zarn::runtime::Receiver<ScreenSourceAnswer> answers_;
};

}  // namespace chat
