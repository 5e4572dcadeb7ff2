// Random event sequences through the live loop over the drawn demo screen:
// the program's launch record runs on SDL's dummy video driver with the demo
// workspace; after each sync a seeded generator pushes SDL events (keys,
// typed and composed text, clicks on the controls the last frame drew and
// anywhere else, wheel turns, window resizes). Nothing may crash or trip the
// sanitizers, and the saved document must open and read back whole.
//
// ZARN_TEST_SEEDS runs more seeds than the default.

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "app/startup.hpp"
#include "app/tests/live_driver.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/seeds.hpp"
#include "base/testing/temp_dir.hpp"
#include "dispatch/persisted_state.hpp"
#include "doc/readers.hpp"

namespace chat::testing {
namespace {

using zarn::testing::ScopedEnv;

constexpr int kDefaultSeeds = 6;
constexpr int kFrames = 90;

class RandomInput {
 public:
  explicit RandomInput(std::uint32_t seed) : rng_(seed) {}

  // A few events for the next frame; `app` tells where the last frame drew
  // its controls.
  void push_some(const ChatApp& app) {
    const std::size_t n = 1 + pick(6);
    for (std::size_t i = 0; i < n; ++i) push_one(app);
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Mostly on a drawn control (where the faults are), else anywhere, a
  // little outside the window included.
  SDL_Point target(const ChatApp& app) {
    if (!app.hit_regions.empty() && pick(4) != 0) {
      const HitRegion& r = app.hit_regions[pick(app.hit_regions.size())];
      const double x =
          r.rect.x0 + std::uniform_real_distribution<double>(0, 1)(rng_) * r.rect.width();
      const double y =
          r.rect.y0 + std::uniform_real_distribution<double>(0, 1)(rng_) * r.rect.height();
      return {static_cast<int>(x), static_cast<int>(y)};
    }
    return {between(-20, 1400), between(-20, 900)};
  }

  void push(SDL_Event& ev) { (void)SDL_PushEvent(&ev); }

  void push_one(const ChatApp& app) {
    SDL_Event ev{};
    switch (pick(9)) {
      case 0:
      case 1: {  // a click, or half of one
        const SDL_Point p = target(app);
        ev.type = SDL_MOUSEMOTION;
        ev.motion.x = p.x;
        ev.motion.y = p.y;
        push(ev);
        static const Uint8 buttons[] = {SDL_BUTTON_LEFT, SDL_BUTTON_LEFT, SDL_BUTTON_LEFT,
                                        SDL_BUTTON_RIGHT, SDL_BUTTON_MIDDLE};
        const Uint8 button = buttons[pick(std::size(buttons))];
        const Uint8 clicks = static_cast<Uint8>(1 + pick(3));
        const int halves = pick(6) == 0 ? 1 : 2;
        for (int h = 0; h < halves; ++h) {
          SDL_Event b{};
          b.type = h == 0 ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
          b.button.button = button;
          b.button.state = h == 0 ? SDL_PRESSED : SDL_RELEASED;
          b.button.clicks = clicks;
          b.button.x = p.x;
          b.button.y = p.y;
          push(b);
        }
        break;
      }
      case 2: {  // the pointer moves (hover, drags with a button down)
        const SDL_Point p = target(app);
        ev.type = SDL_MOUSEMOTION;
        ev.motion.x = p.x;
        ev.motion.y = p.y;
        ev.motion.state = pick(4) == 0 ? SDL_BUTTON_LMASK : 0;
        push(ev);
        break;
      }
      case 3: {  // a wheel turn, whole notches or a touchpad's fractions
        ev.type = SDL_MOUSEWHEEL;
        ev.wheel.y = between(-6, 6);
        ev.wheel.preciseY = pick(2) ? static_cast<float>(ev.wheel.y)
                                    : std::uniform_real_distribution<float>(-40, 40)(rng_);
        ev.wheel.x = pick(5) == 0 ? between(-3, 3) : 0;
        push(ev);
        break;
      }
      case 4:
      case 5: {  // a key, with modifiers now and then
        static const SDL_Keycode keys[] = {
            SDLK_RETURN,   SDLK_ESCAPE, SDLK_TAB,   SDLK_BACKSPACE, SDLK_DELETE, SDLK_UP,
            SDLK_DOWN,     SDLK_LEFT,   SDLK_RIGHT, SDLK_HOME,      SDLK_END,    SDLK_PAGEUP,
            SDLK_PAGEDOWN, SDLK_F2,     SDLK_a,     SDLK_c,         SDLK_v,      SDLK_x,
            SDLK_z,        SDLK_SPACE,  SDLK_k};
        static const Uint16 mods[] = {KMOD_NONE,   KMOD_NONE,  KMOD_NONE,
                                      KMOD_LSHIFT, KMOD_LCTRL, KMOD_LCTRL | KMOD_LSHIFT,
                                      KMOD_LALT};
        const SDL_Keycode key = keys[pick(std::size(keys))];
        const Uint16 mod = mods[pick(std::size(mods))];
        for (int h = 0; h < 2; ++h) {
          SDL_Event k{};
          k.type = h == 0 ? SDL_KEYDOWN : SDL_KEYUP;
          k.key.state = h == 0 ? SDL_PRESSED : SDL_RELEASED;
          k.key.repeat = h == 0 && pick(8) == 0;
          k.key.keysym.sym = key;
          k.key.keysym.scancode = SDL_GetScancodeFromKey(key);
          k.key.keysym.mod = mod;
          push(k);
        }
        break;
      }
      case 6: {  // typed text: plain, mentions, emoji, wide and broken UTF-8
        static const char* texts[] = {"a",        " ",
                                      "hello",    "@",
                                      "@Lena ",   "\xF0\x9F\x8E\x89",
                                      "\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                                      "x\xFF",    "\n",
                                      "#",        ":",
                                      "teh "};
        ev.type = SDL_TEXTINPUT;
        std::strncpy(ev.text.text, texts[pick(std::size(texts))], sizeof(ev.text.text) - 1);
        push(ev);
        break;
      }
      case 7: {  // an input method's composition, sometimes ended empty
        ev.type = SDL_TEXTEDITING;
        static const char* parts[] = {"", "n", "\xE3\x81\xAB", "\xE3\x81\xAB\xE3\x81\xBB"};
        std::strncpy(ev.edit.text, parts[pick(std::size(parts))], sizeof(ev.edit.text) - 1);
        ev.edit.start = between(-1, 4);
        ev.edit.length = between(0, 2);
        push(ev);
        break;
      }
      default: {  // the window changes size, below the narrow width too
        if (SDL_Window* w = SDL_GetWindowFromID(1)) {
          static const SDL_Point sizes[] = {{1280, 800}, {700, 800},   {759, 600}, {761, 500},
                                            {1040, 700}, {1600, 1000}, {320, 240}, {120, 90}};
          const SDL_Point s = sizes[pick(std::size(sizes))];
          SDL_SetWindowSize(w, s.x, s.y);
        }
        break;
      }
    }
  }

  std::mt19937 rng_;
};

void read_live_document(WorkspaceDoc& doc) {
  (void)read_workspaces(doc);
  (void)read_categories(doc);
  (void)read_people(doc);
  for (const Channel& c : read_channels(doc)) {
    for (const Message& m : read_messages(doc, c.id)) EXPECT_FALSE(m.id.empty());
    (void)read_call_participants(doc, c.id);
    (void)read_draft(doc, c.id);
  }
}

TEST(LiveRandom, EventSequencesOverTheDrawnDemoScreen) {
  const int seeds = zarn::testing::seed_count(kDefaultSeeds);  // ZARN_TEST_SEEDS for more
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const zarn::testing::TempDir temp("chat-random");
    const std::filesystem::path dir = temp.path();
    const std::filesystem::path attach = dir / "attach";
    std::filesystem::create_directories(attach);
    {
      ScopedEnv video("SDL_VIDEODRIVER", "dummy");
      ScopedEnv audio("SDL_AUDIODRIVER", "dummy");
      ScopedEnv data("ZARN_CHAT_DATA", dir.c_str());
      ScopedEnv files("ZARN_CHAT_ATTACH_DIR", attach.c_str());
      ScopedEnv user("USER", "tester");
      ScopedEnv dbus("DBUS_SESSION_BUS_ADDRESS", nullptr);
      ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
      ScopedEnv peers("ZARN_CHAT_PEERS", nullptr);
      zarn_ui::LaunchConfig cfg = make_launch_config();
      RandomInput input(static_cast<std::uint32_t>(seed));
      int last = 0;
      cfg.root_widget = [&input, &last] {
        // The demo workspace, as the screenshots show it; no devices are
        // opened when a random click joins a call.
        std::unique_ptr<ChatApp> app = ChatApp::new_seeded();
        app->call_media = false;
        return std::make_unique<Driver>(std::move(app), [&input, &last](ChatApp& a, int frame) {
          last = frame;
          if (frame + 1 >= kFrames) {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            (void)SDL_PushEvent(&quit);
            return;
          }
          input.push_some(a);
        });
      };
      cfg.idle_tick_ms = 5;
      cfg.max_frames = kFrames + 20;  // a bound should the quit be lost
      EXPECT_EQ(zarn_ui::launch::run_with_args(std::move(cfg), {}), 0);
      EXPECT_GT(last, 10) << "the loop ran too few frames to mean anything";
    }
    {
      zarn_ui::State state =
          open_persisted_state(kAppId, zarn_ui::persist::Options{}, std::optional(dir));
      EXPECT_TRUE(state.open_message().empty()) << state.open_message();
      read_live_document(state.doc());
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace chat::testing
