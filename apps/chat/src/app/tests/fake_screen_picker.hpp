#pragma once

// A screen source picker for tests: requests are recorded, and the answer
// comes when the test gives it (at once when armed with `answer_at_once`).

#include <memory>
#include <optional>
#include <utility>

#include "app/tests/whole_window.hpp"
#include "audio/portal.hpp"

namespace chat::testing {

struct FakePickerState {
  int requests = 0;
  bool asking = false;
  bool answer_at_once = false;
  std::optional<ScreenSourceAnswer> answer;  // given when asking
};

class FakeScreenPicker final : public ScreenSourcePicker {
 public:
  explicit FakeScreenPicker(std::shared_ptr<FakePickerState> state) : state_(std::move(state)) {}
  bool request() override {
    if (state_->asking) return false;
    ++state_->requests;
    state_->asking = true;
    return true;
  }
  bool pending() const override { return state_->asking; }
  std::optional<ScreenSourceAnswer> take_answer() override {
    if (!state_->asking) return std::nullopt;
    if (!state_->answer && state_->answer_at_once) state_->answer = ScreenSourceAnswer{};
    if (!state_->answer) return std::nullopt;
    state_->asking = false;
    return std::exchange(state_->answer, std::nullopt);
  }

 private:
  std::shared_ptr<FakePickerState> state_;
};

// Installs a fake picker in the app and gives its state.
inline std::shared_ptr<FakePickerState> install_fake_picker(ChatApp& app,
                                                            bool answer_at_once = false) {
  auto state = std::make_shared<FakePickerState>();
  state->answer_at_once = answer_at_once;
  app.call.screen_source_picker =
      Owned<ScreenSourcePicker>(std::make_unique<FakeScreenPicker>(state));
  return state;
}

}  // namespace chat::testing
