// Input: every key, text, pointer and wheel event of the chat window goes
// through ChatApp::handle_event, in this order: the open context menu, the
// rename and edit fields, keyboard focus over the controls, the composers;
// pointer events go to tooltips, hover, the drags, the hit test and the
// commands.

#include "app/input.hpp"

#include <algorithm>

#include "app/access.hpp"
#include "app/chat_app.hpp"
#include "app/commands.hpp"
#include "app/context_menu.hpp"
#include "base/utf8.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/readers.hpp"

namespace chat {

namespace {

using zarn_ui::Event;
using zarn_ui::EventContext;
using zarn_ui::KeyEvent;
using zarn_ui::Modifiers;
using zarn_ui::NamedKey;
using zarn_ui::PointerButton;
using zarn_ui::PointerButtonKind;

// Tests which alternative an input event variant holds, so the routing below can check a kind
// without taking its value.
template <class T>
bool is(const Event& e) {
  return std::holds_alternative<T>(e);
}

// Only these control kinds get a hover tooltip. Any other control under the pointer hides the
// tooltip, and so does the channel header (see tooltip_at).
bool shows_tooltip(const ChatControl& c) {
  return holds<ctl::Inbox>(c) || holds<ctl::CurrentContext>(c) || holds<ctl::AddReaction>(c) ||
         holds<ctl::Send>(c) || holds<ctl::ComposerEmoji>(c) || holds<ctl::Attach>(c) ||
         holds<ctl::ToggleLeftFlap>(c) || holds<ctl::ToggleRightFlap>(c);
}

// A copy of the delivery's context for one field: the same clock, clipboard
// and scale, a redraw request of its own.
EventContext field_context(const EventContext& ctx, double scale) {
  // Starts from a default context and copies just the clock, clipboard and scale. Whatever a field
  // sets on this copy stays with the copy and is dropped after the call.
  EventContext c;
  c.now = ctx.now;
  c.clipboard = ctx.clipboard;
  c.scale = scale;
  return c;
}

// The whole floating call window: the picture with its chrome around it.
Rect call_chrome_rect(const ChatApp& app) {
  // Adds 12 on each side, 40 above and the call controls' height below. For example, a picture of
  // {100, 200, 420, 380} with controls 48 high gives {88, 160, 432, 428}.
  const Rect r = floating_call_rect(app);
  return Rect{r.x0 - 12.0, r.y0 - 40.0, r.x1 + 12.0, r.y1 + call_controls_height(app)};
}

}  // namespace

// Pixel deltas are divided by the scale: 60 pixels at scale 2 scroll 30. Line deltas are narrowed
// through float and then multiplied by kWheelLine, so 3 lines scroll 132.
double wheel_delta(const zarn_ui::WheelEvent& wheel, double scale) {
  if (wheel.unit == zarn_ui::WheelEvent::Unit::pixels) return wheel.dy / scale;
  return static_cast<double>(static_cast<float>(wheel.dy)) * kWheelLine;
}

// True while any popover or menu is up; keys and text then stay out of the composers.
bool ChatApp::popover_or_menu_open() const {
  return context_menu.has_value() || emoji_picker_open || history_target.has_value() ||
         attachment_picker_open;
}

// The thread composer is used only when thread focus is set and a thread is open. A thread focus
// without an open thread falls back to the main composer.
zarn_ui::TextInput& ChatApp::composer_in_use() {
  return thread_focus && open_thread ? thread_composer : composer;
}

bool ChatApp::handle_event(const Event& event, EventContext& ctx, double scale, WorkspaceDoc& doc) {
  // A scale of zero or below would break the divisions by scale in the pointer and wheel math, so
  // it is treated as 1.
  if (scale <= 0.0) scale = 1.0;
  if (context_menu) {
    const zarn_ui::MenuEventResult result = context_menu->menu.handle_event(event, scale);
    // The target and kinds are copied first, because the reset just below destroys the menu that
    // owns them.
    MenuTarget target = context_menu->target;
    std::vector<MenuItemKind> kinds = context_menu->kinds;
    if (!context_menu->menu.is_open()) context_menu.reset();
    if (result.chosen_index) {
      // The chosen index is bounds-checked. Without edit rights, only items that do not write the
      // workspace are applied.
      if (*result.chosen_index < kinds.size() &&
          (can_edit_workspace() || !menu_item_writes(kinds[*result.chosen_index]))) {
        apply_menu_item(target, kinds[*result.chosen_index], doc);
      }
      // A choice counts as handled even when it was refused or out of range.
      return true;
    }
    if (result.consumed) return true;
    // While a menu is open, unconsumed keys, text, wheel turns and left-button events are
    // swallowed. Pointer moves and other buttons fall through to normal handling.
    const auto* button = std::get_if<PointerButton>(&event);
    if (is<KeyEvent>(event) || is<zarn_ui::TextEvent>(event) || is<zarn_ui::WheelEvent>(event) ||
        (button != nullptr && button->button == PointerButtonKind::left)) {
      return true;
    }
  }
  if (const auto* key = std::get_if<KeyEvent>(&event))
    return handle_key(*key, event, ctx, scale, doc);
  if (std::holds_alternative<zarn_ui::TextEvent>(event)) return handle_text(event, ctx, scale, doc);
  if (const auto* moved = std::get_if<zarn_ui::PointerMoved>(&event)) {
    return handle_pointer_moved(*moved, event, ctx, scale);
  }
  if (const auto* wheel = std::get_if<zarn_ui::WheelEvent>(&event)) {
    const double delta = wheel_delta(*wheel, scale);
    // A positive delta scrolls away from the newest message, so the view stops following new
    // messages. Scrolling back toward them does not turn following on again.
    scroll_offset += delta;
    if (delta > 0.0) follow_latest = false;
    return true;
  }
  if (const auto* button = std::get_if<PointerButton>(&event)) {
    // Only the right-button press opens a menu; the right-button release falls through and is
    // reported as unhandled.
    if (button->button == PointerButtonKind::right && button->pressed) {
      return open_menu_at_pointer();
    }
    if (button->button == PointerButtonKind::left) {
      return button->pressed ? handle_left_press(event, ctx, scale, doc)
                             : handle_left_release(event, ctx, scale, doc);
    }
  }
  return false;
}

bool ChatApp::handle_key(const KeyEvent& key, const Event& event, EventContext& ctx, double scale,
                         WorkspaceDoc& doc) {
  // Key releases are never handled.
  if (key.released) return false;
  // The text event that follows a Space that activated a control is not
  // typed; any other key press forgets it.
  swallow_space_text = false;
  // Also forgets any text that a key's earlier press was told to drop.
  drop_key_text = false;
  const Modifiers mods = key.modifiers;
  const bool escape = key.is_named(NamedKey::Escape);

  // A field the last frame did not draw takes no keys: the key goes nowhere
  // (nor does the text it types) and ends that hidden rename or edit.
  if (end_hidden_field()) {
    drop_key_text = true;
    return true;
  }
  // While a rename is active, the rename field takes every key; Escape cancels it and returns
  // focus.
  if (rename_target) {
    if (escape) {
      rename_target.reset();
      rename_field.set_text("");
      refocus();
      return true;
    }
    return rename_field_event(event, mods, ctx, scale, doc);
  }
  if (edit_target) {
    if (escape) {
      cancel_edit();
      return true;
    }
    return edit_field_event(event, mods, ctx, scale, doc);
  }
  // The Menu key, or Shift+F10, opens the menu of the keyboard-focused control.
  if (key.is_named(NamedKey::ContextMenu) || (key.is_named(NamedKey::F10) && mods.shift())) {
    return open_menu_at_focus();
  }
  // Ctrl+End jumps to the newest message and resumes following.
  if (key.is_named(NamedKey::End) && mods.control()) {
    scroll_offset = 0.0;
    follow_latest = true;
    return true;
  }
  if (key.is_named(NamedKey::Tab)) {
    move_keyboard_focus(mods.shift());
    return true;
  }
  const bool activate = key.is_named(NamedKey::Enter) || (key.is_character() && key.text == " ");
  // The focus index can be stale if the control list changed since it was set. An out-of-range
  // index clears the focus and lets the key continue.
  if (activate && focused_synthetic_node) {
    std::vector<SyntheticAccessNode> nodes = synthetic_access_nodes();
    if (*focused_synthetic_node < nodes.size()) {
      ChatControl control = nodes[*focused_synthetic_node].control;
      // A focused text field takes Enter and Space as typing, not as a click.
      if (!is_text_field_control(control)) {
        // Only Space is followed by a text event that must be swallowed; Enter is not.
        swallow_space_text = !key.is_named(NamedKey::Enter);
        // A command of the composer row gives the focus back to the composer
        // it belongs to, so that typing goes on where it was.
        const bool composer_row = holds<ctl::Send>(control) || holds<ctl::ComposerEmoji>(control) ||
                                  (holds<ctl::EmojiChoice>(control) && !emoji_picker_target);
        apply_ui_command(std::move(control), doc);
        if (composer_row) focus_composer_in_use();
        return true;
      }
    } else {
      clear_keyboard_focus();
    }
  }

  const bool writable = can_edit_workspace();
  const bool open = popover_or_menu_open();
  const bool elsewhere = !composers_have_text_focus();
  // The checks run in order: Escape first, then an open popover (which eats the key), then focus
  // on another control (the key is left unhandled).
  if (!writable || open || escape || elsewhere) {
    if (escape) return escape_one();
    if (open) return true;
    // Another control has the keyboard focus: the key types nowhere.
    if (elsewhere) return false;
    if (key.is_named(NamedKey::ArrowUp)) return true;
    if (key.is_named(NamedKey::Enter)) {
      if (mods.shift()) {
        insert_emoji("\n", doc);
      } else {
        send_composer(doc);
      }
      return true;
    }
    return false;
  }
  return composer_key_event(event, mods, ctx, scale, doc);
}

// Closes one layer per Escape, in this order: attachment picker, menu, emoji picker, history,
// expanded call, open thread. Returns false when nothing was open, so Escape stays unhandled.
bool ChatApp::escape_one() {
  if (attachment_picker_open) {
    attachment_picker_open = false;
  } else if (context_menu) {
    context_menu.reset();
  } else if (emoji_picker_open) {
    emoji_picker_open = false;
    emoji_picker_target.reset();
  } else if (history_target) {
    history_target.reset();
  } else if (call.expanded) {
    call.expanded = false;
    // Collapsing the call changes the video node's style, so the layout is rebuilt.
    relayout_requested = true;
  } else if (open_thread) {
    open_thread.reset();
    thread_focus = false;
  } else {
    return false;
  }
  return true;
}

// Cycles through the accessible controls and wraps at both ends. With 5 nodes, forward from 4 goes
// to 0 and backward from 0 goes to 4. With no focus, forward starts at 0 and backward at 4. A
// stale index is clamped to the last node first.
void ChatApp::move_keyboard_focus(bool backwards) {
  const std::vector<SyntheticAccessNode> nodes = synthetic_access_nodes();
  const std::size_t n = nodes.size();
  if (n == 0) {
    clear_keyboard_focus();
    return;
  }
  std::size_t next = 0;
  if (focused_synthetic_node) {
    const std::size_t i = std::min(*focused_synthetic_node, n - 1);
    next = backwards ? (i == 0 ? n - 1 : i - 1) : (i + 1) % n;
  } else {
    next = backwards ? n - 1 : 0;
  }
  focused_synthetic_node = next;
  // The control's id is stored as well, and keyboard_focused_control prefers it, so the focus
  // stays on the same control if the list reorders.
  focused_synthetic_id = control_id(nodes[next].control);
  const ChatControl& control = nodes[next].control;
  // The two composer focus nodes decide which composer is used. Any other control takes text focus
  // away from both composers.
  if (holds<ctl::FocusThread>(control)) {
    thread_focus = true;
    refocus();
  } else if (holds<ctl::FocusMain>(control)) {
    thread_focus = false;
    refocus();
  } else {
    composer.set_focused(false);
    thread_composer.set_focused(false);
  }
}

bool ChatApp::handle_text(const Event& event, EventContext& ctx, double scale, WorkspaceDoc& doc) {
  const auto& text = std::get<zarn_ui::TextEvent>(event);
  // Each flag is consumed by exchange, so it affects at most one text event.
  if (std::exchange(swallow_space_text, false) && text.text == " ") return true;
  if (std::exchange(drop_key_text, false)) return true;
  if (end_hidden_field()) return true;
  if (rename_target) return rename_field_event(event, {}, ctx, scale, doc);
  if (edit_target) return edit_field_event(event, {}, ctx, scale, doc);
  // Text reaches a composer only under the same conditions as key presses: edit rights, no
  // popover, and the focus on a composer.
  if (can_edit_workspace() && !popover_or_menu_open() && composers_have_text_focus()) {
    return composer_key_event(event, {}, ctx, scale, doc);
  }
  return false;
}

bool ChatApp::composer_key_event(const Event& event, Modifiers mods, EventContext& ctx,
                                 double scale, WorkspaceDoc& doc) {
  const bool in_thread = thread_focus && open_thread.has_value();
  zarn_ui::TextInput& field = composer_in_use();
  const auto* key = std::get_if<KeyEvent>(&event);
  // ArrowUp without Shift in an empty composer edits the newest own message, scanning from the
  // end. The thread composer considers only replies to the open thread; the main composer
  // considers only top-level messages. The key is consumed even when no message matches.
  if (key != nullptr && key->is_named(NamedKey::ArrowUp) && !mods.shift() && field.empty()) {
    // Edit the newest own message of this composer's conversation.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->author != local_person.id) continue;
      const bool belongs = in_thread ? it->parent == open_thread : !it->parent.has_value();
      if (!belongs) continue;
      begin_edit_message(it->id);
      sync_composer(doc);
      return true;
    }
    return true;
  }
  const std::string conversation = current_conversation_id();
  EventContext fc = field_context(ctx, scale);
  const bool changed = field.handle_event(event, fc);
  // A submit sends the draft and is checked before the dirty flag.
  if (field.take_submit()) {
    clear_refusal();
    send_composer(doc);
    return true;
  }
  // Typed text is stored as the draft of the current conversation in the document, and then the
  // composer is synced with it.
  if (auto typed = field.take_dirty()) {
    clear_refusal();
    set_draft(doc, conversation, *typed);
    sync_composer(doc);
    return true;
  }
  return changed;
}

bool ChatApp::edit_field_event(const Event& event, Modifiers mods, EventContext& ctx, double scale,
                               WorkspaceDoc& doc) {
  (void)mods;
  EventContext fc = field_context(ctx, scale);
  const bool changed = edit_field.handle_event(event, fc);
  if (edit_field.take_submit()) {
    clear_refusal();
    save_edit(doc);
    return true;
  }
  (void)edit_field.take_dirty();  // an edit in progress lives only in the field
  return changed;
}

bool ChatApp::rename_field_event(const Event& event, Modifiers mods, EventContext& ctx,
                                 double scale, WorkspaceDoc& doc) {
  (void)mods;
  EventContext fc = field_context(ctx, scale);
  const bool changed = rename_field.handle_event(event, fc);
  // Until the rename is submitted, the name lives only in the field, so the dirty flag is dropped.
  if (!rename_field.take_submit()) {
    (void)rename_field.take_dirty();
    return changed;
  }
  // Finishing a rename writes the workspace: view-only refuses it silently.
  if (!can_edit_workspace()) return true;
  // Exchanging clears the target, so the rename ends even when the trimmed name is blank and no
  // action is dispatched.
  if (std::optional<RenameTarget> target = std::exchange(rename_target, std::nullopt)) {
    const std::string name(zarn::utf8::trim_white_space(rename_field.text()));
    if (!name.empty()) {
      dispatch_chat_action(*this, doc,
                           target->kind == RenameTarget::kChannel
                               ? rename_channel_action(target->id, name)
                               : rename_category_action(target->id, name));
    }
  }
  rename_field.set_text("");
  refocus();
  sync_composer(doc);
  return true;
}

// Regions are scanned last to first, so the topmost one wins. The first region under the point
// that shows tooltips decides: its label, or none. Any other control under the point suppresses
// the channel-header tooltip, which shows the channel's prefix and name, plus the trimmed topic
// after a separator when it has one.
std::optional<zarn_ui::Tooltip> ChatApp::tooltip_at(Point p) const {
  for (auto it = hit_regions.rbegin(); it != hit_regions.rend(); ++it) {
    if (!it->rect.contains(p) || !shows_tooltip(it->control)) continue;
    if (auto node = control_label(*this, *it)) return zarn_ui::Tooltip{node->label, it->rect};
    return std::nullopt;
  }
  if (any_control_at(hit_regions, p)) return std::nullopt;
  const Rect header = header_rect(*this);
  if (!header.contains(p)) return std::nullopt;
  const ChannelEntry* ch = find_channel(*this, current_channel);
  if (ch == nullptr) return std::nullopt;
  std::string text = std::string(channel_prefix(*ch)) + " " + ch->name;
  const std::string_view topic = zarn::utf8::trim_white_space(ch->topic);
  if (!topic.empty()) {
    text += " \xE2\x80\x94 ";
    text += topic;
  }
  return zarn_ui::Tooltip{std::move(text), header};
}

bool ChatApp::handle_pointer_moved(const zarn_ui::PointerMoved& moved, const Event& event,
                                   EventContext& ctx, double scale) {
  // The pointer is kept in logical units and is later used by presses and menus, which do not read
  // the button event's position.
  pointer = Point{moved.position.x / scale, moved.position.y / scale};
  bool handled = tooltips.on_pointer(tooltip_at(pointer), ctx.now);

  // The outer rect is captured before the drag moves the window, because a detaching update needs
  // the position it left from. While dragging, hover and fields get nothing.
  if (call.placement.is_dragging()) {
    const Rect outer_before = call_chrome_rect(*this).inflate(8.0, 8.0);
    if (call.placement.update_drag(own_rect, floating_host_rect(), pointer)) {
      detach_call_window(outer_before);
    }
    relayout_requested = true;
    hovered_control.reset();
    return true;
  }

  std::optional<ChatControl> hover = hit_test(hit_regions, pointer);
  // Hover is tracked only for the call's hover controls; any other hit counts as no hover.
  if (hover && !is_call_hover_control(*hover)) hover.reset();
  if (hover != hovered_control) {
    hovered_control = std::move(hover);
    handled = true;
  }
  if (sidebar_drag) {
    sidebar_drag->current = pointer;
    handled = true;
  }
  // Every field sees the move, for example for selection drags. The field's call is written first,
  // so no call is skipped once handled is already true.
  for (zarn_ui::TextInput* field : {&composer, &thread_composer, &rename_field, &edit_field}) {
    EventContext fc = field_context(ctx, scale);
    handled = field->handle_event(event, fc) || handled;
  }
  return handled;
}

void ChatApp::clear_keyboard_focus() {
  focused_synthetic_node.reset();
  focused_synthetic_id.reset();
}

std::optional<ChatControl> ChatApp::keyboard_focused_control() const {
  if (!focused_synthetic_node && !focused_synthetic_id) return std::nullopt;
  const std::vector<SyntheticAccessNode> nodes = synthetic_access_nodes();
  // When an id is stored, it alone decides, and a missing id means no focus even if the index is
  // still valid.
  if (focused_synthetic_id) {
    for (const SyntheticAccessNode& n : nodes) {
      if (control_id(n.control) == *focused_synthetic_id) return n.control;
    }
    return std::nullopt;
  }
  if (*focused_synthetic_node < nodes.size()) return nodes[*focused_synthetic_node].control;
  return std::nullopt;
}

bool ChatApp::composers_have_text_focus() const {
  if (focused_synthetic_id) {
    return *focused_synthetic_id == control_id(ctl::FocusMain{}) ||
           *focused_synthetic_id == control_id(ctl::FocusThread{});
  }
  const std::optional<ChatControl> c = keyboard_focused_control();
  // With no keyboard focus at all, the composers count as focused.
  return !c || holds<ctl::FocusMain>(*c) || holds<ctl::FocusThread>(*c);
}

// Sets the id, then looks up the matching index; if no node matches, the index stays empty.
void ChatApp::focus_composer_in_use() {
  const ChatControl field =
      thread_focus && open_thread ? ChatControl{ctl::FocusThread{}} : ChatControl{ctl::FocusMain{}};
  focused_synthetic_id = control_id(field);
  focused_synthetic_node.reset();
  const std::vector<SyntheticAccessNode> nodes = synthetic_access_nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].control == field) focused_synthetic_node = i;
  }
  refocus();
}

// The shown flags are set by the last draw. A rename or edit whose field was not drawn is ended
// here.
bool ChatApp::end_hidden_field() {
  if (rename_target && rename_field_shown == false) {
    rename_target.reset();
    rename_field.set_text("");
    refocus();
    return true;
  }
  if (edit_target && edit_field_shown == false) {
    cancel_edit();
    return true;
  }
  return false;
}

// Matches the focused node by id when there is one, otherwise by index.
bool ChatApp::open_menu_at_focus() {
  const std::vector<SyntheticAccessNode> nodes = synthetic_access_nodes();
  const SyntheticAccessNode* focused = nullptr;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const bool by_id =
        focused_synthetic_id && control_id(nodes[i].control) == *focused_synthetic_id;
    const bool by_index = !focused_synthetic_id && focused_synthetic_node == i;
    if (by_id || by_index) focused = &nodes[i];
  }
  if (focused == nullptr) return false;
  // A control that belongs to a message opens that message's menu.
  ChatControl control = focused->control;
  if (const auto* c = std::get_if<ctl::OpenThread>(&control)) {
    control = ctl::MessageMenu{c->msg};
  } else if (const auto* r = std::get_if<ctl::Reaction>(&control)) {
    control = ctl::MessageMenu{r->msg};
  } else if (const auto* a = std::get_if<ctl::AddReaction>(&control)) {
    control = ctl::MessageMenu{a->msg};
  } else if (const auto* h = std::get_if<ctl::EditHistory>(&control)) {
    control = ctl::MessageMenu{h->msg};
  }
  // A message menu opens at the message's anchor; any other menu opens 8 units in from the
  // control's bottom-left corner.
  const Point anchor = holds<ctl::MessageMenu>(control)
                           ? message_anchor(*this, std::get<ctl::MessageMenu>(control).msg)
                           : Point{focused->rect.x0 + 8.0, focused->rect.y1};
  MenuChoice choice = menu_for_control(*this, control);
  context_menu =
      open_context_menu(std::move(choice.target), std::move(choice.kinds), own_rect, anchor);
  // Opened from the keyboard: the first item is highlighted, so arrows, Enter
  // and Escape work at once.
  (void)context_menu->menu.perform_semantic_action(
      std::string(zarn_ui::kContextMenuItemPrefix) + "0",
      zarn_ui::SemanticAction{zarn_ui::semantic::kFocus, std::nullopt});
  return true;
}

bool ChatApp::open_menu_at_pointer() {
  std::optional<ChatControl> control = hit_test(hit_regions, pointer);
  if (!control) return false;
  MenuChoice choice = menu_for_control(*this, *control);
  context_menu =
      open_context_menu(std::move(choice.target), std::move(choice.kinds), own_rect, pointer);
  return true;
}

bool ChatApp::handle_left_press(const Event& event, EventContext& ctx, double scale,
                                WorkspaceDoc& doc) {
  // Any left press drops the keyboard focus.
  clear_keyboard_focus();
  std::optional<ChatControl> control = hit_test(hit_regions, pointer);
  if (!control) return false;
  // Pressing a workspace channel row starts a drag instead of opening the channel. The release
  // then decides between a click and a swipe delete.
  if (const auto* ch = std::get_if<ctl::Channel>(&*control)) {
    const auto rows = sorted_workspace_channels();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]->id != ch->id) continue;
      sidebar_drag = SidebarDrag{pointer, pointer, i, ch->id};
      return true;
    }
    // A row of another workspace (the inbox lists them): open it at once.
    if (find_channel(*this, ch->id) == nullptr) return false;
    apply_ui_command(std::move(*control), doc);
    return true;
  }
  if (holds<ctl::CallDragHandle>(*control)) {
    // The size is set before the drag begins, so the drag works with the current picture size.
    const Rect r = floating_call_rect(*this);
    call.placement.set_size(r.width(), r.height());
    call.placement.begin_drag(own_rect, floating_host_rect(), pointer);
    return true;
  }
  // Whether the control is a field is read before the control is moved into the command.
  const bool field_control = is_text_field_control(*control);
  apply_ui_command(std::move(*control), doc);
  if (field_control) {
    // The press also places the caret in the field that now has the focus.
    zarn_ui::TextInput& field = rename_target ? rename_field
                                : edit_target ? edit_field
                                              : composer_in_use();
    EventContext fc = field_context(ctx, scale);
    (void)field.handle_event(event, fc);
  }
  return true;
}

bool ChatApp::handle_left_release(const Event& event, EventContext& ctx, double scale,
                                  WorkspaceDoc& doc) {
  // The call drag is ended on every release; the release counts as handled only if a drag was
  // running.
  bool handled = call.placement.is_dragging();
  call.placement.end_drag(floating_host_rect());
  for (zarn_ui::TextInput* field : {&composer, &thread_composer, &rename_field, &edit_field}) {
    EventContext fc = field_context(ctx, scale);
    handled = field->handle_event(event, fc) || handled;
  }
  if (!sidebar_drag) return handled;
  // Taking the drag out of the state ends it, even on the early returns below.
  const SidebarDrag drag = *std::exchange(sidebar_drag, std::nullopt);
  // The release acts on the channel that was pressed, and only while it is
  // still listed: a merged change may have reordered the rows meanwhile.
  bool listed = false;
  for (const ChannelEntry* row : sorted_workspace_channels())
    listed = listed || row->id == drag.channel;
  if (!listed) return true;
  // Only movement to the left counts; movement to the right gives 0. Starting at x = 300: a
  // release at 200 gives 100 and deletes the row (when editing is allowed), 297 gives 3 and is a
  // click, and 260 gives 40 and does nothing.
  const double dx = std::max(drag.start.x - drag.current.x, 0.0);
  if (dx >= kSwipeDeleteDistance) {
    if (can_edit_workspace()) apply_channel_menu_item(drag.channel, MenuItemKind::Delete, doc);
  } else if (dx < kClickSlop) {
    apply_ui_command(ctl::Channel{drag.channel}, doc);
  }
  return true;
}

// Only a joined call can detach. The surface ids come from the call's channel, and both outer
// rects are inflated by 8.
void ChatApp::detach_call_window(Rect outer_before) {
  if (!call.joined) return;
  zarn_ui::FloatingWindowRequest w;
  w.surface_id = "active-call:" + call.channel;
  w.floating_surface_id = "chat-call:" + call.channel;
  w.title = "Active call";
  w.app_id = "so.zarn.chat";
  w.outer = outer_before;
  const Rect content = floating_call_rect(*this);
  w.outer_after = call_chrome_rect(*this).inflate(8.0, 8.0);
  w.content = content;
  w.content_width = content.width();
  w.content_height = content.height();
  floating_surface_state = zarn_ui::FloatingSurfaceState{std::move(w)};
}

}  // namespace chat
