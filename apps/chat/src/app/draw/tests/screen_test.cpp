#include <gtest/gtest.h>

#include "app/draw/tests/screen_fixture.hpp"

namespace chat {
namespace {

using testing::ScreenFixture;

TEST(ScreenDump, Demo) {
  ScreenFixture f;
  f.frame();
  for (const auto& r : f.scene.text_runs()) {
    std::printf("%7.1f %7.1f %5.1f  %s\n", r.origin.x, r.origin.y, r.size,
                std::string(r.text).c_str());
  }
  for (const auto& h : f.app->hit_regions) {
    std::printf("[%6.1f %6.1f %6.1f %6.1f] %s\n", h.rect.x0, h.rect.y0, h.rect.x1, h.rect.y1,
                debug_text(h.control).c_str());
  }
}

}  // namespace
}  // namespace chat
