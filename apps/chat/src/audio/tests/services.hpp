#pragma once

// Private services for the screen-share tests, each started here and
// stopped by its pid: a session bus (dbus-daemon), the mock screen-cast
// portal on it, and a PipeWire daemon with WirePlumber and a fake screen
// node.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace chat::testing {

// A child process, stopped (TERM, then KILL) and reaped when dropped.
class Child {
 public:
  Child() = default;
  // Starts argv[0] (searched in PATH) with `env` added to this process's
  // environment; output goes to `log` when given.
  static std::optional<Child> spawn(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env,
                                    const std::string& log = {});
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  ~Child() { stop(); }

  void stop();
  bool running() const;
  pid_t pid() const { return pid_; }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

using zarn::testing::TempDir;

// A private session bus. address() is what DBUS_SESSION_BUS_ADDRESS names.
class PrivateBus {
 public:
  // Nothing when the daemon does not come up within 10 s.
  static std::optional<PrivateBus> start(const std::string& dir);
  const std::string& address() const { return address_; }

  // Starts the mock portal with the JSON parameters; false when its name
  // is not on the bus within 10 s.
  bool start_portal(const std::string& parameters_json);
  void stop_portal() { portal_.stop(); }
  // Changes the mock's behaviour (see the template's Configure).
  bool configure_portal(const std::string& parameters_json);
  // The recorded calls, as {method name, printed arguments}.
  std::vector<std::pair<std::string, std::string>> portal_calls();
  // The printed options dictionary of each recorded SelectSources.
  std::vector<std::string> select_sources_options();

 private:
  Child daemon_;
  Child portal_;
  std::string address_;
};

// PipeWire, WirePlumber and a 320 x 240 fake screen node, all with their
// runtime directory in `dir` and talking to the bus at `bus_address`.
class PrivatePipeWire {
 public:
  static std::optional<PrivatePipeWire> start(const std::string& dir,
                                              const std::string& bus_address);
  // The global id of the fake screen node.
  std::uint32_t screen_node() const { return node_; }

 private:
  Child pipewire_;
  Child wireplumber_;
  Child screen_;
  std::uint32_t node_ = 0;
};

// The path of the mock template file.
std::string portal_template_path();

}  // namespace chat::testing
