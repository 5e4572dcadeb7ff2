#pragma once

// The program's root widget wrapped for tests of the live loop: every call
// goes to the wrapped widget, and a hook runs after each sync with the
// application, so that a test can look at it and push the next SDL events.

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/tests/whole_window.hpp"

namespace chat::testing {

// The program's root widget with a hook after each sync: the hook sees the
// application and pushes the next synthetic events.
class Driver final : public zarn_ui::Widget {
 public:
  using Hook = std::function<void(ChatApp&, int frame)>;
  Driver(std::unique_ptr<zarn_ui::Widget> inner, Hook hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}

  void sync(WorkspaceDoc& doc) override {
    inner_->sync(doc);
    if (auto* app = dynamic_cast<ChatApp*>(inner_.get())) hook_(*app, frame_++);
  }
  void take_save_status(const zarn_ui::SaveStatus& status) override {
    inner_->take_save_status(status);
  }
  zarn_ui::HostBridge* as_host_bridge() override { return inner_->as_host_bridge(); }
  const zarn_ui::FloatingSurfaceHost* as_floating_surface_host() const override {
    return inner_->as_floating_surface_host();
  }
  zarn_ui::FloatingSurfaceHost* as_floating_surface_host_mut() override {
    return inner_->as_floating_surface_host_mut();
  }
  const zarn_ui::RealtimeMediaHost* as_realtime_media_host() const override {
    return inner_->as_realtime_media_host();
  }
  zarn_ui::RealtimeMediaHost* as_realtime_media_host_mut() override {
    return inner_->as_realtime_media_host_mut();
  }
  zarn_ui::NodeId build_layout(zarn_ui::LayoutTree& tree,
                               zarn_ui::WidgetRegistry& registry) override {
    return inner_->build_layout(tree, registry);
  }
  void apply_layout(const zarn_ui::LayoutTree& computed, zarn_ui::NodeId node,
                    Point origin) override {
    inner_->apply_layout(computed, node, origin);
  }
  void draw(zarn_ui::Scene& scene, const zarn_ui::Affine& transform, zarn_ui::TextRenderer& text,
            const zarn_ui::Theme& theme, zarn_ui::FrameContext& frame) override {
    inner_->draw(scene, transform, text, theme, frame);
  }
  void draw_with_host_context(zarn_ui::Scene& scene, const zarn_ui::HostContext& host) override {
    inner_->draw_with_host_context(scene, host);
  }
  bool handle_event(const zarn_ui::Event& event, zarn_ui::EventContext& ctx, double scale,
                    WorkspaceDoc& doc) override {
    return inner_->handle_event(event, ctx, scale, doc);
  }
  std::string_view type_name() const override { return "Driver"; }
  Rect rect() const override { return inner_->rect(); }
  bool is_menu_open() const override { return inner_->is_menu_open(); }
  std::optional<zarn_ui::Heads> take_pending_output() override {
    return inner_->take_pending_output();
  }
  bool needs_animation_frame() const override { return inner_->needs_animation_frame(); }
  bool take_relayout_request() override { return inner_->take_relayout_request(); }
  bool paints_own_tooltips() const override { return inner_->paints_own_tooltips(); }
  bool wants_text_input() const override { return inner_->wants_text_input(); }
  bool accepts_keyboard_focus() const override { return inner_->accepts_keyboard_focus(); }

 private:
  std::unique_ptr<zarn_ui::Widget> inner_;
  Hook hook_;
  int frame_ = 0;
};

// Asks the live loop to stop, as closing the window does.
inline void push_quit() {
  SDL_Event ev{};
  ev.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&ev), 1);
}

}  // namespace chat::testing
