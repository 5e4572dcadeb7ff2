// The zarn-chat program in a real X server (Xvfb), driven by xdotool: real
// pointer and keyboard events through SDL's X11 driver. Where to click comes
// from the hit regions of the same state drawn in this process: a mirror of
// the program's widget gets the same events and draws the same frames. What
// the program did is read back from its document file with the readers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/access.hpp"
#include "app/context_menu.hpp"
#include "app/startup.hpp"
#include "app/tests/fake_screen_picker.hpp"
#include "app/tests/whole_window.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "dispatch/persisted_state.hpp"
#include "doc/identity.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"
#include "services.hpp"
#include "ui/shot.hpp"
#include "x_session.hpp"

namespace chat::e2e {
namespace {

namespace fs = std::filesystem;
using zarn::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "tester";
constexpr zarn_ui::Size kWindow{1280, 800};
constexpr zarn_ui::Size kNarrow{700, 800};

// Environment shared by the program and the mirror: the same identity, no
// document exchange, no desktop services.
std::map<std::string, std::optional<std::string>> program_environment(const fs::path& data,
                                                                      const std::string& display) {
  return {{"DISPLAY", display},
          {"ZARN_CHAT_DATA", data.string()},
          {"USER", kUser},
          {"USERNAME", std::nullopt},
          {"SDL_VIDEODRIVER", "x11"},
          {"SDL_AUDIODRIVER", "dummy"},
          // Software frames straight to the X window: an accelerated window
          // surface makes SDL replace the window after its first frame.
          {"SDL_FRAMEBUFFER_ACCELERATION", "0"},
          {"ZARN_CHAT_PEERS", std::nullopt},
          {"ZARN_THEME", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

// The document of the data folder, read from a copy: the program may be
// appending to the file while it is read.
std::optional<zarn_ui::State> read_copy(const fs::path& data, const fs::path& scratch) {
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch, ec);
  fs::copy_file(data / kWorkspaceDocFile, scratch / kWorkspaceDocFile, ec);
  if (ec) return std::nullopt;
  return open_persisted_state(kAppId, zarn_ui::persist::Options{}, scratch);
}

bool has_message(WorkspaceDoc& doc, std::string_view channel, std::string_view text) {
  const auto messages = read_messages(doc, channel);
  return std::any_of(messages.begin(), messages.end(),
                     [&](const Message& m) { return m.text == text; });
}

bool any_channel_has(WorkspaceDoc& doc, std::string_view text) {
  const auto channels = read_channels(doc);
  return std::any_of(channels.begin(), channels.end(),
                     [&](const Channel& c) { return has_message(doc, c.id, text); });
}

// The program's widget, drawn in this process: the same start (a live
// widget with the program's identity over the same document) and the same
// events, so its hit regions are where the program's controls are.
class Mirror {
 public:
  // Over the demo workspace, or (`fresh`) over the home workspace a first
  // start makes.
  explicit Mirror(const fs::path& data, bool fresh = false) {
    ScopedEnv dir("ZARN_CHAT_DATA", data.c_str());
    ScopedEnv user("USER", kUser);
    app_->live = true;
    // The mirror opens no devices; its screen requests go to a stand-in.
    app_->call_media = false;
    screen_requests_ = testing::install_fake_picker(*app_);
    app_->local_person = load_local_identity();
    app_->current_workspace.clear();
    app_->context_workspace.clear();
    app_->current_channel.clear();
    app_->open_thread.reset();
    if (!fresh) seed_demo_content(state_.doc());
    frame();
  }
  int screen_requests() const { return screen_requests_->requests; }

  ChatApp& app() { return *app_; }
  WorkspaceDoc& doc() { return state_.doc(); }

  void resize(zarn_ui::Size size) {
    size_ = size;
    frame();
  }

  // Frames until nothing moves (panels slide by the clock, as in the program).
  void frame() {
    for (int i = 0; i < 120; ++i) {
      runner_.sync_and_layout(*app_, state_.doc(), size_);
      zarn_ui::FrameContext fc;
      fc.now = zarn_ui::clock::now();
      const zarn_ui::HostContext host{
          presence_, permissions_, text_, theme_, false, zarn_ui::Affine::identity(), fc};
      scene_.reset();
      runner_.draw(*app_, scene_, host);
      (void)app_->take_pending_output();
      const bool again = app_->take_relayout_request() || app_->needs_animation_frame();
      if (!again && i > 0) return;
      std::this_thread::sleep_for(Millis(16));
    }
  }

  void deliver(const zarn_ui::Event& e) {
    zarn_ui::EventContext ctx;
    (void)app_->handle_event(e, ctx, 1.0, state_.doc());
  }

  // The centre of the topmost drawn region whose control passes `match`.
  std::optional<Point> where(const std::function<bool(const ChatControl&)>& match) const {
    for (auto it = app_->hit_regions.rbegin(); it != app_->hit_regions.rend(); ++it) {
      if (match(it->control)) return it->rect.center();
    }
    return std::nullopt;
  }
  // Every drawn control, for failure messages.
  std::string drawn() const {
    std::string out;
    for (const HitRegion& r : app_->hit_regions) out += debug_text(r.control) + "\n";
    return out;
  }
  std::optional<Point> where(const ChatControl& c) const {
    return where([&](const ChatControl& x) { return x == c; });
  }

 private:
  std::unique_ptr<ChatApp> app_ = ChatApp::new_seeded();
  zarn_ui::State state_ = zarn_ui::State::create();
  zarn_ui::FrameRunner runner_;
  zarn_ui::Scene scene_;
  zarn_ui::TextRenderer text_;
  zarn_ui::Theme theme_ = zarn_ui::Theme::dark();
  zarn_ui::PresenceCtx presence_ = zarn_ui::PresenceCtx::empty();
  zarn_ui::PermissionContext permissions_ = zarn_ui::PermissionContext::permissive();
  zarn_ui::Size size_ = kWindow;
  std::shared_ptr<testing::FakePickerState> screen_requests_;
};

// One running copy of the program in the X server, and its window.
struct Program {
  Child child;
  std::string window;
};

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_on_path("Xvfb")) {
      GTEST_SKIP() << "Xvfb is not installed (scripts/deps installs it): the end-to-end test in a "
                      "real X server cannot run";
    }
    ASSERT_TRUE(find_on_path("xdotool")) << "xdotool is missing; scripts/deps installs it";
    data_ = root_ / "data";
    fs::create_directories(data_);
    auto x = XServer::start(Millis(15000));
    ASSERT_TRUE(x) << "Xvfb did not start";
    x_.emplace(std::move(*x));
  }

  void TearDown() override {
    program_.reset();  // the program first, then the X server
    x_.reset();
  }

  // The data folder holds the demo workspace before the first start.
  void prepare_demo_document() {
    zarn_ui::State state = open_persisted_state(kAppId, zarn_ui::persist::Options{}, data_);
    seed_demo_content(state.doc());
    ASSERT_TRUE(state.save_changes().has_value());
  }

  // Starts the program and waits for its window to show; `extra` adds to
  // (or, with none, removes from) its environment.
  void start(const std::map<std::string, std::optional<std::string>>& extra = {}) {
    auto env = program_environment(data_, x_->display());
    for (const auto& [name, value] : extra) env[name] = value;
    auto child = Child::spawn({ZARN_CHAT_BIN}, environment_with(env));
    ASSERT_TRUE(child) << "zarn-chat did not start";
    program_.emplace(Program{std::move(*child), {}});
    // The window is the visible one named after the program; its id counts
    // once it holds still and takes the focus.
    const auto find = [&]() -> std::string {
      auto found =
          x_->xdotool({"search", "--onlyvisible", "--pid", std::to_string(program_->child.pid()),
                       "--name", "^so\\.zarn\\.chat$"},
                      Millis(5000));
      return found ? found->substr(0, found->find('\n')) : std::string();
    };
    const auto deadline = Clock::now() + Millis(30000);
    std::string seen;
    while (program_->window.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(Millis(300));
      const std::string now = find();
      if (!now.empty() && now == seen &&
          x_->xdotool({"windowfocus", "--sync", now}, Millis(5000))) {
        program_->window = now;
      }
      seen = now;
    }
    ASSERT_FALSE(program_->window.empty()) << "no window showed";
    settle();
  }

  // Time for the program to take the events and draw.
  static void settle() { std::this_thread::sleep_for(Millis(600)); }

  // Closes the window as a window manager would; the program saves and ends.
  void close_window() {
    ASSERT_TRUE(x_->request_close(std::stoul(program_->window)));
    const auto status = program_->child.wait_exit(Millis(20000));
    ASSERT_TRUE(status) << "the program did not end after its window was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    program_.reset();
  }

  // Input, to the program through X and to the mirror as the same events.
  void click(Mirror& m, Point p,
             zarn_ui::PointerButtonKind button = zarn_ui::PointerButtonKind::left) {
    m.deliver(zarn_ui::PointerMoved{p});
    zarn_ui::PointerButton press;
    press.button = button;
    press.position = p;
    m.deliver(press);
    press.pressed = false;
    m.deliver(press);
    const bool right = button == zarn_ui::PointerButtonKind::right;
    ASSERT_TRUE(x_->xdotool({"mousemove", "--window", program_->window,
                             std::to_string(static_cast<int>(p.x)),
                             std::to_string(static_cast<int>(p.y)), "click", right ? "3" : "1"}));
    settle();
    m.frame();
  }
  void type(Mirror& m, const std::string& text) {
    for (char c : text) {
      zarn_ui::KeyEvent key;
      key.text = std::string(1, c);
      m.deliver(key);
      m.deliver(zarn_ui::TextEvent{std::string(1, c)});
      key.released = true;
      m.deliver(key);
    }
    ASSERT_TRUE(x_->xdotool({"type", "--delay", "15", text}));
    settle();
    m.frame();
  }
  void key(Mirror& m, std::optional<zarn_ui::NamedKey> named, std::string text, const char* x_key,
           zarn_ui::Modifiers mods = {}) {
    zarn_ui::KeyEvent k;
    k.named = named;
    k.text = std::move(text);
    k.modifiers = mods;
    m.deliver(k);
    k.released = true;
    m.deliver(k);
    ASSERT_TRUE(x_->xdotool({"key", x_key}));
    settle();
    m.frame();
  }
  // Turns the wheel up over `at`, one notch at a time in the mirror, until a
  // drawn control passes `match`; then the program gets as many notches.
  void scroll_until(Mirror& m, Point at, const std::function<bool(const ChatControl&)>& match) {
    m.deliver(zarn_ui::PointerMoved{at});
    int notches = 0;
    while (!m.where(match) && notches < 40) {
      zarn_ui::WheelEvent wheel;
      wheel.dy = 1.0;
      m.deliver(wheel);
      m.frame();
      ++notches;
    }
    ASSERT_TRUE(m.where(match)) << "nothing to find by scrolling:\n" << m.drawn();
    ASSERT_TRUE(
        x_->xdotool({"mousemove", "--window", program_->window,
                     std::to_string(static_cast<int>(at.x)), std::to_string(static_cast<int>(at.y)),
                     "click", "--repeat", std::to_string(notches), "--delay", "40", "4"}));
    settle();
  }
  void enter(Mirror& m) { key(m, zarn_ui::NamedKey::Enter, "", "Return"); }
  // Shift+F10: the focused control's menu.
  void menu_key(Mirror& m) {
    zarn_ui::Modifiers shift;
    shift.bits = zarn_ui::Modifiers::kShift;
    key(m, zarn_ui::NamedKey::F10, "", "shift+F10", shift);
  }
  // Tabs until the control with automation id `id` has the keyboard focus,
  // counted on the mirror; the program gets as many Tabs at once.
  void tab_to(Mirror& m, const std::string& id) {
    const std::size_t limit = m.app().synthetic_access_nodes().size() + 1;
    std::size_t tabs = 0;
    const auto focused = [&] {
      const auto c = m.app().keyboard_focused_control();
      return c && control_id(*c) == id;
    };
    while (!focused() && tabs <= limit) {
      zarn_ui::KeyEvent tab;
      tab.named = zarn_ui::NamedKey::Tab;
      m.deliver(tab);
      ++tabs;
    }
    ASSERT_TRUE(focused()) << "Tab never reaches " << id << ":\n" << m.drawn();
    std::vector<std::string> args = {"key", "--delay", "40"};
    for (std::size_t i = 0; i < tabs; ++i) args.emplace_back("Tab");
    if (tabs > 0) {
      ASSERT_TRUE(x_->xdotool(args));
    }
    settle();
    m.frame();
  }
  // Shift+F10 on the focused control, then Down to the item of `kind` and
  // Enter.
  void choose_from_menu(Mirror& m, MenuItemKind kind) {
    ASSERT_NO_FATAL_FAILURE(menu_key(m));
    ASSERT_TRUE(m.app().context_menu) << "no menu opened";
    const auto& kinds = m.app().context_menu->kinds;
    const auto at = std::find(kinds.begin(), kinds.end(), kind);
    ASSERT_NE(at, kinds.end()) << menu_item_label(kind);
    for (auto i = kinds.begin(); i != at; ++i) {
      ASSERT_NO_FATAL_FAILURE(key(m, zarn_ui::NamedKey::ArrowDown, "", "Down"));
    }
    ASSERT_NO_FATAL_FAILURE(enter(m));
  }

  // Polls a copy of the document file until `check` holds.
  bool saved_within(Millis limit, const std::function<bool(WorkspaceDoc&)>& check) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto state = read_copy(data_, root_ / "copy"); state && check(state->doc())) return true;
      std::this_thread::sleep_for(Millis(5));
    }
    return false;
  }

  zarn_ui::State reopen() {
    return open_persisted_state(kAppId, zarn_ui::persist::Options{}, data_);
  }

  zarn::testing::TempDir temp_{"zarn-e2e"};
  const fs::path root_ = temp_.path();
  fs::path data_;
  std::optional<XServer> x_;
  std::optional<Program> program_;
};

template <class T>
std::function<bool(const ChatControl&)> any_of_kind() {
  return [](const ChatControl& c) { return holds<T>(c); };
}

TEST_F(RealProgram, SessionSurvivesARestartAndAKill) {
  prepare_demo_document();
  ASSERT_NO_FATAL_FAILURE(start());
  Mirror m(data_);
  const std::string me = m.app().local_person.id;

  // #design-crit, where a thread and reactions show.
  auto crit = m.where(ctl::Channel{"c_crit"});
  ASSERT_TRUE(crit);
  ASSERT_NO_FATAL_FAILURE(click(m, *crit));
  ASSERT_EQ(m.app().current_channel, "c_crit");
  // A reply in a thread of the channel, scrolled back to with the wheel.
  std::string root;
  const auto thread_root = [&](const ChatControl& c) {
    if (const auto* t = std::get_if<ctl::OpenThread>(&c)) root = t->msg;
    return holds<ctl::OpenThread>(c);
  };
  const Point over_list{m.app().own_rect.center().x, m.app().own_rect.y0 + 300};
  ASSERT_NO_FATAL_FAILURE(scroll_until(m, over_list, thread_root));
  auto thread = m.where([&](const ChatControl& c) {
    if (const auto* t = std::get_if<ctl::OpenThread>(&c)) root = t->msg;
    return holds<ctl::OpenThread>(c);
  });
  ASSERT_TRUE(thread) << "no thread shows in #design-crit:\n" << m.drawn();
  ASSERT_NO_FATAL_FAILURE(click(m, *thread));
  ASSERT_EQ(m.app().open_thread, root);
  auto thread_composer = m.where(ctl::FocusThread{});
  ASSERT_TRUE(thread_composer);
  ASSERT_NO_FATAL_FAILURE(click(m, *thread_composer));
  ASSERT_NO_FATAL_FAILURE(type(m, "a reply in the thread"));
  ASSERT_NO_FATAL_FAILURE(enter(m));

  // A reaction through the emoji picker.
  std::string reacted;
  auto add = m.where([&](const ChatControl& c) {
    if (const auto* a = std::get_if<ctl::AddReaction>(&c)) reacted = a->msg;
    return holds<ctl::AddReaction>(c);
  });
  ASSERT_TRUE(add) << "no reaction row shows:\n" << m.drawn();
  ASSERT_NO_FATAL_FAILURE(click(m, *add));
  std::string emoji;
  auto choice = m.where([&](const ChatControl& c) {
    if (const auto* e = std::get_if<ctl::EmojiChoice>(&c)) emoji = e->emoji;
    return holds<ctl::EmojiChoice>(c);
  });
  ASSERT_TRUE(choice) << "the emoji picker did not open:\n" << m.drawn();
  ASSERT_NO_FATAL_FAILURE(click(m, *choice));

  // Two messages.
  for (const char* text : {"first from the real window", "second from the real window"}) {
    auto composer = m.where(ctl::FocusMain{});
    ASSERT_TRUE(composer);
    ASSERT_NO_FATAL_FAILURE(click(m, *composer));
    ASSERT_NO_FATAL_FAILURE(type(m, text));
    ASSERT_NO_FATAL_FAILURE(enter(m));
    ASSERT_TRUE(has_message(m.doc(), "c_crit", text)) << "the mirror lost step with the program";
    EXPECT_TRUE(saved_within(Millis(10000), [&](WorkspaceDoc& d) {
      return has_message(d, "c_crit", text);
    })) << text;
  }

  // Rename #design-crit through its context menu.
  crit = m.where(ctl::Channel{"c_crit"});
  ASSERT_TRUE(crit);
  ASSERT_NO_FATAL_FAILURE(click(m, *crit, zarn_ui::PointerButtonKind::right));
  ASSERT_TRUE(m.app().context_menu);
  const auto& kinds = m.app().context_menu->kinds;
  const auto rename = std::find(kinds.begin(), kinds.end(), MenuItemKind::Rename);
  ASSERT_NE(rename, kinds.end());
  const Rect item =
      m.app().context_menu->menu.item_rect(static_cast<std::size_t>(rename - kinds.begin()));
  ASSERT_NO_FATAL_FAILURE(click(m, item.center()));
  ASSERT_TRUE(m.app().rename_target);
  zarn_ui::Modifiers ctrl;
  ctrl.bits = zarn_ui::Modifiers::kControl;
  ASSERT_NO_FATAL_FAILURE(key(m, std::nullopt, "a", "ctrl+a", ctrl));
  ASSERT_NO_FATAL_FAILURE(type(m, "design-review"));
  ASSERT_NO_FATAL_FAILURE(enter(m));

  // The thread closes (a thread open in a narrow window covers it).
  auto close_thread = m.where(ctl::CloseThread{});
  ASSERT_TRUE(close_thread) << m.drawn();
  ASSERT_NO_FATAL_FAILURE(click(m, *close_thread));
  ASSERT_FALSE(m.app().open_thread);

  // Narrower than 760: the sidebar folds away behind the navigation button.
  // Through it, #general, and a message from the narrow composer there: the
  // program laid itself out as the mirror did.
  ASSERT_TRUE(x_->xdotool({"windowsize", "--sync", program_->window, "700", "800"}));
  settle();
  m.resize(kNarrow);
  EXPECT_TRUE(m.app().left_compact);
  EXPECT_FALSE(m.where(ctl::Channel{"c_general"})) << "the narrow window still shows the sidebar";
  auto navigation = m.where(ctl::ToggleLeftFlap{});
  ASSERT_TRUE(navigation) << m.drawn();
  ASSERT_NO_FATAL_FAILURE(click(m, *navigation));
  auto general = m.where(ctl::Channel{"c_general"});
  ASSERT_TRUE(general) << m.drawn();
  ASSERT_NO_FATAL_FAILURE(click(m, *general));
  ASSERT_EQ(m.app().current_channel, "c_general");
  auto narrow_composer = m.where(ctl::FocusMain{});
  ASSERT_TRUE(narrow_composer) << m.drawn();
  ASSERT_NO_FATAL_FAILURE(click(m, *narrow_composer));
  ASSERT_NO_FATAL_FAILURE(type(m, "sent from a narrow window"));
  ASSERT_NO_FATAL_FAILURE(enter(m));
  ASSERT_TRUE(has_message(m.doc(), "c_general", "sent from a narrow window"));
  ASSERT_NO_FATAL_FAILURE(close_window());

  // A second start opens it all; closing saves it again.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(close_window());
  {
    zarn_ui::State state = reopen();
    WorkspaceDoc& doc = state.doc();
    for (const char* text : {"first from the real window", "second from the real window"}) {
      EXPECT_TRUE(has_message(doc, "c_crit", text)) << text;
    }
    EXPECT_TRUE(has_message(doc, "c_general", "sent from a narrow window"));
    const auto messages = read_messages(doc, "c_crit");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const Message& msg) {
      return msg.parent == root && msg.text == "a reply in the thread" && msg.author == me;
    }));
    const auto target = std::find_if(messages.begin(), messages.end(),
                                     [&](const Message& msg) { return msg.id == reacted; });
    ASSERT_NE(target, messages.end());
    EXPECT_TRUE(std::any_of(target->reactions.begin(), target->reactions.end(),
                            [&](const ReactionGroup& g) {
                              return g.emoji == emoji &&
                                     std::find(g.users.begin(), g.users.end(), me) != g.users.end();
                            }))
        << emoji;
    const auto channels = read_channels(doc);
    const auto renamed = std::find_if(channels.begin(), channels.end(),
                                      [](const Channel& c) { return c.id == "c_crit"; });
    ASSERT_NE(renamed, channels.end());
    EXPECT_EQ(renamed->name, "design-review");
  }

  // Killed right after the frame that sent a message: the message stays.
  ASSERT_NO_FATAL_FAILURE(start());
  Mirror again(data_);
  auto composer = again.where(ctl::FocusMain{});
  ASSERT_TRUE(composer);
  ASSERT_NO_FATAL_FAILURE(click(again, *composer));
  ASSERT_NO_FATAL_FAILURE(type(again, "kept after a kill"));
  ASSERT_TRUE(x_->xdotool({"key", "Return"}));
  ASSERT_TRUE(saved_within(
      Millis(10000), [](WorkspaceDoc& d) { return any_channel_has(d, "kept after a kill"); }));
  const int status = program_->child.stop(SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  program_.reset();
  zarn_ui::State state = reopen();
  EXPECT_TRUE(state.open_message().empty()) << state.open_message();
  EXPECT_TRUE(any_channel_has(state.doc(), "kept after a kill"));
  EXPECT_TRUE(has_message(state.doc(), "c_general", "sent from a narrow window"));
}

const Message* message_with_text(std::span<const Message> messages, std::string_view text) {
  const auto it = std::find_if(messages.begin(), messages.end(),
                               [&](const Message& msg) { return msg.text == text; });
  return it == messages.end() ? nullptr : &*it;
}

std::optional<CallParticipant> participant(WorkspaceDoc& doc, std::string_view channel,
                                           std::string_view user) {
  for (CallParticipant& p : read_call_participants(doc, channel)) {
    if (p.user == user) return std::move(p);
  }
  return std::nullopt;
}

// A first start, then the keyboard only: a message sent with the Send
// button and the next words typed at once, a thread started from a
// message's menu and a reply in it, a first reaction, a channel renamed
// through Shift+F10, and a screen shared and stopped in a call.
TEST_F(RealProgram, EverythingStartsFromTheKeyboard) {
  // The stand-in desktop portal and PipeWire of the screen-share tests.
  const fs::path services = root_ / "services";
  fs::create_directories(services);
  auto bus = testing::PrivateBus::start(services.string());
  ASSERT_TRUE(bus) << "dbus-daemon did not start";
  auto pipewire = testing::PrivatePipeWire::start(services.string(), bus->address());
  ASSERT_TRUE(pipewire) << "PipeWire with a fake screen did not start";
  ASSERT_TRUE(bus->start_portal(R"({"nodes": [)" + std::to_string(pipewire->screen_node()) + "]}"));
  ASSERT_NO_FATAL_FAILURE(start({{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                 {"XDG_RUNTIME_DIR", services.string()},
                                 {"PIPEWIRE_REMOTE", std::nullopt},
                                 {"GST_PLUGIN_FEATURE_RANK", "pipewiresrc:none"}}));
  Mirror m(data_, /*fresh=*/true);
  const std::string me = m.app().local_person.id;
  const std::string channel = m.app().current_channel;
  ASSERT_FALSE(channel.empty()) << "a first start opens a channel";

  // A message sent with the Send button from the keyboard; the words typed
  // right after it land whole in the composer.
  ASSERT_NO_FATAL_FAILURE(type(m, "first message"));
  ASSERT_NO_FATAL_FAILURE(tab_to(m, "chat.send"));
  {
    zarn_ui::KeyEvent enter_key;
    enter_key.named = zarn_ui::NamedKey::Enter;
    m.deliver(enter_key);
    for (char c : std::string("second word")) {
      zarn_ui::KeyEvent k;
      k.text = std::string(1, c);
      m.deliver(k);
      m.deliver(zarn_ui::TextEvent{std::string(1, c)});
    }
    ASSERT_TRUE(x_->xdotool({"key", "Return", "type", "--delay", "15", "second word"}));
    settle();
    m.frame();
  }
  EXPECT_EQ(m.app().composer.text(), "second word");
  ASSERT_TRUE(saved_within(Millis(10000), [&](WorkspaceDoc& d) {
    return has_message(d, channel, "first message") && read_draft(d, channel) == "second word";
  })) << "the words typed after the send are not whole in the composer";

  // A thread on that message: Tab to it, its menu, "Reply in thread".
  const Message* mirrored = message_with_text(m.app().messages, "first message");
  ASSERT_NE(mirrored, nullptr);
  const std::string message_stop = control_id(ctl::MessageMenu{mirrored->id});
  ASSERT_NO_FATAL_FAILURE(tab_to(m, message_stop));
  ASSERT_NO_FATAL_FAILURE(choose_from_menu(m, MenuItemKind::ReplyInThread));
  ASSERT_TRUE(m.app().open_thread);
  ASSERT_NO_FATAL_FAILURE(type(m, "a reply in the thread"));
  ASSERT_NO_FATAL_FAILURE(enter(m));
  // A first reaction: the same menu's "Add reaction", then an emoji.
  ASSERT_NO_FATAL_FAILURE(tab_to(m, message_stop));
  ASSERT_NO_FATAL_FAILURE(choose_from_menu(m, MenuItemKind::AddReaction));
  ASSERT_TRUE(m.app().emoji_picker_open);
  std::string emoji;
  for (const HitRegion& r : m.app().hit_regions) {
    if (const auto* e = std::get_if<ctl::EmojiChoice>(&r.control); e && emoji.empty()) {
      emoji = e->emoji;
    }
  }
  ASSERT_FALSE(emoji.empty()) << m.drawn();
  ASSERT_NO_FATAL_FAILURE(tab_to(m, control_id(ctl::EmojiChoice{emoji})));
  ASSERT_NO_FATAL_FAILURE(enter(m));
  EXPECT_TRUE(saved_within(Millis(10000), [&](WorkspaceDoc& d) {
    const auto messages = read_messages(d, channel);
    const Message* root = message_with_text(messages, "first message");
    if (root == nullptr) return false;
    const bool replied = std::any_of(messages.begin(), messages.end(), [&](const Message& msg) {
      return msg.parent == root->id && msg.text == "a reply in the thread" && msg.author == me;
    });
    const bool reacted =
        std::any_of(root->reactions.begin(), root->reactions.end(), [&](const ReactionGroup& g) {
          return g.emoji == emoji && g.users == std::vector<std::string>{me};
        });
    return replied && reacted;
  })) << "no reply or no reaction on the message";

  // The channel renamed through Shift+F10.
  ASSERT_NO_FATAL_FAILURE(tab_to(m, control_id(ctl::Channel{channel})));
  ASSERT_NO_FATAL_FAILURE(choose_from_menu(m, MenuItemKind::Rename));
  ASSERT_TRUE(m.app().rename_target);
  zarn_ui::Modifiers ctrl;
  ctrl.bits = zarn_ui::Modifiers::kControl;
  ASSERT_NO_FATAL_FAILURE(key(m, std::nullopt, "a", "ctrl+a", ctrl));
  ASSERT_NO_FATAL_FAILURE(type(m, "town-square"));
  ASSERT_NO_FATAL_FAILURE(enter(m));
  EXPECT_TRUE(saved_within(Millis(10000), [&](WorkspaceDoc& d) {
    for (const Channel& c : read_channels(d)) {
      if (c.id == channel) return c.name == "town-square";
    }
    return false;
  })) << "the channel was not renamed";

  // The voice channel's call, and the screen shared from its Share screen
  // button and stopped again, through the stand-in portal.
  std::string voice;
  for (const ChannelEntry& c : m.app().channels) {
    if (c.kind == ChannelKind::Voice && c.workspace == m.app().current_workspace) voice = c.id;
  }
  ASSERT_FALSE(voice.empty());
  ASSERT_NO_FATAL_FAILURE(tab_to(m, control_id(ctl::VoiceChannel{voice})));
  ASSERT_NO_FATAL_FAILURE(enter(m));
  ASSERT_TRUE(m.app().call.joined);
  ASSERT_TRUE(saved_within(Millis(10000), [&](WorkspaceDoc& d) {
    return participant(d, voice, me).has_value();
  })) << "the call was not joined";
  ASSERT_NO_FATAL_FAILURE(tab_to(m, "chat.call-share-screen"));
#ifndef ZARN_SANITIZE
  // Under the sanitizers the stand-in screen often gives no picture in time
  // (its producer stalls for every consumer, and a share left starting holds
  // the exit); there the button is reached by keyboard, and the release pass
  // follows the share through to its end.
  ASSERT_NO_FATAL_FAILURE(enter(m));
  EXPECT_EQ(m.screen_requests(), 1) << "Enter on Share screen asks for a screen";
  EXPECT_TRUE(saved_within(Millis(60000), [&](WorkspaceDoc& d) {
    const auto p = participant(d, voice, me);
    return p && p->sharing;
  })) << "the screen was not shared";
  // The focus stays on the button; Enter again stops the share.
  m.app().call.sharing_screen = true;  // as in the program, which the portal answered
  ASSERT_NO_FATAL_FAILURE(enter(m));
  EXPECT_TRUE(saved_within(Millis(20000), [&](WorkspaceDoc& d) {
    const auto p = participant(d, voice, me);
    return p && !p->sharing;
  })) << "the share did not stop";
  // Its portal session closed with it.
  const auto session_closed = [&] {
    for (const auto& [name, args] : bus->portal_calls()) {
      if (name == "SessionClose") return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + Millis(20000);
  while (!session_closed() && Clock::now() < deadline) std::this_thread::sleep_for(Millis(100));
  EXPECT_TRUE(session_closed());
#endif
  ASSERT_NO_FATAL_FAILURE(close_window());
}

}  // namespace
}  // namespace chat::e2e
