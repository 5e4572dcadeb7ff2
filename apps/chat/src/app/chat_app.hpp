#pragma once

// ChatApp: the root widget of the chat window and the one owner of all
// application state. The workspace document is not part of it; the toolkit
// lends it to every call that needs it.
//
// The state is kept in small groups (text fields, selection, view lists,
// popovers, attachments, layout, identity, toolkit services, run flags).
// ChatApp derives from each group, so every field is reached by its own name
// (`app.current_channel`), and the helpers that work on "anything with these
// fields" (dispatch, attachments, presence) take a ChatApp as it is.
//
// The member functions are declared here in sections by the file that defines
// them. The call is one member, `call` (call/call_session.hpp): its record
// reads `app.call.joined`, its media `app.call.transport`. The call library
// sees the window only as its `CallHost` (call/host_link.hpp) and through
// the values of `call_view_inputs()`. Everything runs on the toolkit's UI
// thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/action_host.hpp"
#include "app/controls.hpp"
#include "app/devector.hpp"
#include "app/inbox_messages.hpp"
#include "app/menu_types.hpp"
#include "app/message_edits.hpp"
#include "app/saving.hpp"
#include "app/sliced_free.hpp"
#include "attachments/attachments.hpp"
#include "call/call_layout.hpp"
#include "call/call_session.hpp"
#include "call/host_link.hpp"
#include "dispatch/resource_tree.hpp"
#include "doc/identity.hpp"
#include "doc/mentions.hpp"
#include "doc/presence.hpp"
#include "doc/records.hpp"
#include "doc/schema.hpp"
#include "media/frame.hpp"
#include "media/receiving.hpp"
#include "media/transport.hpp"
#include "model/call_continuation.hpp"
#include "ui/clock.hpp"
#include "ui/context_menu.hpp"
#include "ui/floating.hpp"
#include "ui/host.hpp"
#include "ui/image.hpp"
#include "ui/image_store.hpp"
#include "ui/permission.hpp"
#include "ui/text_input.hpp"
#include "ui/tooltip.hpp"
#include "ui/transition.hpp"
#include "ui/video_player.hpp"
#include "ui/widget.hpp"

namespace chat {

using zarn_ui::Point;
using zarn_ui::Rect;

// --- records kept in the state ------------------------------------------------

// What the rename field renames.
struct RenameTarget {
  static constexpr std::uint8_t kChannel = 0;
  static constexpr std::uint8_t kCategory = 1;
  std::uint8_t kind = kChannel;
  std::string id;
  static RenameTarget channel(std::string id) { return {kChannel, std::move(id)}; }
  static RenameTarget category(std::string id) { return {kCategory, std::move(id)}; }
  friend bool operator==(const RenameTarget&, const RenameTarget&) = default;
};

// A channel view entry with its unread count (0 for the current channel).
struct ChannelEntry : Channel {
  std::uint32_t unread = 0;
  friend bool operator==(const ChannelEntry&, const ChannelEntry&) = default;
};

// The open context menu: the toolkit's menu, what it acts on, and the kind of
// each item in display order.
struct ContextMenuState {
  zarn_ui::ContextMenu menu;
  MenuTarget target;
  std::vector<MenuItemKind> kinds;
};

// A pointer drag that started on a sidebar row.
struct SidebarDrag {
  Point start;
  Point current;
  std::size_t row = 0;
  std::string channel;  // the pressed row's channel: the release acts on it only
  friend bool operator==(const SidebarDrag&, const SidebarDrag&) = default;
};

// The eased open/closed state of a side panel.
struct FlapState {
  zarn_ui::Instant last_tick;
  double value = 0.0;  // 0 closed .. 1 open
  bool default_open = false;
  std::optional<bool> user_override;
  std::optional<bool> compact;

  static FlapState create(bool starts_open);
  static FlapState open() { return create(true); }
  static FlapState closed() { return create(false); }

  // The user's choice when there is one, else the default unless compact.
  bool effectively_open(bool is_compact) const;
  // Moves the value toward its target; answers whether it still moves.
  bool tick(bool is_compact);
  // 1 - (1 - t)^3 of the value clamped to 0..1.
  double eased() const;
  void toggle(bool is_compact);
  void set_compact(bool c);
};

// --- the state groups -----------------------------------------------------------

// The text size of the composers and the edit field; layout measures the
// composer's draft at it.
inline constexpr float kComposerTextSize = 15.0f;

struct TextFields {
  zarn_ui::TextInput composer;
  zarn_ui::TextInput thread_composer;
  zarn_ui::TextInput edit_field;
  zarn_ui::TextInput rename_field;
  std::optional<RenameTarget> rename_target;
  std::optional<std::string> edit_target;
  // Whether the last frame drew the rename and edit fields; unknown until a
  // frame after the rename or edit began.
  std::optional<bool> rename_field_shown;
  std::optional<bool> edit_field_shown;
  // The drafts as the refresh read them (fill_composers, their one writer,
  // keeps them while their texts in the document are unchanged).
  std::string composer_draft;
  std::string thread_draft;
  // When set, every refresh puts this text into the composer (screenshots).
  std::optional<std::string> forced_composer_text;
  bool thread_focus = false;

  TextFields();
};

struct Selection {
  std::string current_workspace = "ws_acme";  // empty: none
  std::string context_workspace = "ws_acme";
  std::string current_channel = "c_crit";  // empty: none
  std::optional<std::string> open_thread = std::string("m_concept");
  bool inbox_mode = false;
  bool follow_latest = true;
  double scroll_offset = 0.0;  // 0: at the newest message
  double last_content_height = 0.0;
  // The top of the message list is a few screens away or nearer: the next
  // refresh puts older messages in front (set by each draw).
  bool older_wanted = false;
  std::optional<std::string> revealed_message;
  std::optional<std::string> revealed_person;
  bool reveal_pending = false;
};

// Rebuilt from the document by the refresh only (refresh.cpp).
// The status line of the chat screen, above the composer: the refusal or
// failure of the last action (until the next action) and the standing
// warnings (while they hold), for the eye and as the composer's accessible
// description.
struct StatusLine {
  struct Entry {
    std::string text;
    bool failure = false;  // drawn in `busy`, else in `text_muted`
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // What the last action could not do; the next action clears it.
  std::optional<Entry> last_refusal;
  // Conditions that hold until whoever set them clears them, by key, shown
  // in the order they were first set.
  std::vector<std::pair<std::string, Entry>> standing;

  void set_refusal(std::string text, bool failure = true);
  void clear_refusal() { last_refusal.reset(); }
  // Sets (or replaces the text of) the standing warning under `key`.
  void set_standing(std::string_view key, std::string text, bool failure = true);
  void clear_standing(std::string_view key);
  // What the line says: the last refusal, then every standing warning, joined
  // by " · "; failure when any of them is one. None when there is nothing.
  std::optional<Entry> shown() const;
};

struct ViewLists {
  std::vector<Workspace> workspaces;
  std::vector<ChannelEntry> channels;
  std::vector<Category> categories;
  std::vector<Person> people;           // as shown
  std::vector<Person> document_people;  // as read
  // Of the current channel; a long one grows at the front as it is read.
  Devector<Message> messages;
  // How `messages` changed since the message list's layout last took it.
  MessageEdits message_edits;
  InboxMessages inbox_messages;
  std::map<std::string, std::vector<CallParticipant>, std::less<>> call_participants_by_channel;
  // Long lists let go of (the list shown, its layout), freed a slice per frame.
  SlicedFree let_go;
};

struct Popovers {
  std::optional<ContextMenuState> context_menu;
  bool emoji_picker_open = false;
  std::optional<std::string> emoji_picker_target;  // none: insert into the composer
  Point emoji_picker_anchor;
  std::optional<std::string> history_target;
  Point history_anchor;
  bool attachment_picker_open = false;
  std::optional<ChatControl> hovered_control;
  Point pointer;
  std::optional<SidebarDrag> sidebar_drag;
  std::vector<HitRegion> hit_regions;  // rebuilt by every draw
  std::optional<std::size_t> focused_synthetic_node;
  // The automation id of the focused control: the focus stays on it while
  // the controls before it come and go (each draw finds its index again).
  std::optional<std::string> focused_synthetic_id;
  zarn_ui::TooltipHost tooltips;
};

struct Attachments {
  std::optional<std::uint64_t> picker_request;
  std::uint64_t next_picker_request = 0;
  PickerSender picker_result_sender;
  PickerReceiver picker_result_receiver;
  std::vector<PickerEntry> attachment_listing;
  std::optional<PendingImport> pending_import;
  std::uint64_t pending_import_request = 0;  // meaningful while pending_import is set
  std::uint64_t next_import_request = 0;
  ImportSender import_result_sender;
  ImportReceiver import_result_receiver;
  std::optional<std::string> attachment_status;

  Attachments();
  Attachments(std::pair<PickerSender, PickerReceiver> picker,
              std::pair<ImportSender, ImportReceiver> import);
};

struct LayoutState {
  Rect own_rect;
  float ui_scale = 1.0f;
  FlapState left_flap = FlapState::open();
  FlapState right_flap = FlapState::closed();
  bool left_compact = false;
  bool right_compact = false;
  std::optional<zarn_ui::NodeId> root_node;
  std::optional<zarn_ui::NodeId> video_node;
  bool relayout_requested = false;
  bool animating = false;
};

struct IdentityState {
  LocalPerson local_person = local_person_placeholder();
  std::vector<std::string> my_aliases;
  std::map<std::string, std::string, std::less<>> presence_names;
  // Who the host can reach (the connected copies), when it says.
  Reachability reachability;
  std::map<std::string, std::uint32_t, std::less<>> user_colors;  // 24-bit
  zarn_ui::PermissionContext permissions = zarn_ui::PermissionContext::permissive();
};

struct ToolkitServices {
  zarn_actions::ActionHost action_host;
  zarn_ui::ImageStore images;
  // The blob source's arrival count when pictures last failed for missing
  // bytes: when it moves, they are loaded again.
  std::uint64_t blob_arrivals_seen = 0;
  zarn_ui::VideoPlayer video_player;

  ToolkitServices();
};

struct RunFlags {
  bool live = false;
  // Off: a call opens no microphone, camera or screen. Screenshots turn it
  // off, so nothing a device delivers (or fails to) reaches the picture.
  bool call_media = true;
  bool home_seed = false;
  bool presenting_changed = false;
  bool demo_paths_migrated = false;
};

class RefreshCache;
class MessageListCache;
struct FrameOutput;
struct DrawContext;
struct SelectionMark;  // app/commands.hpp

// --- the widget -------------------------------------------------------------------

class ChatApp final : public zarn_ui::Widget,
                      public zarn_ui::HostBridge,
                      public zarn_ui::FloatingSurfaceHost,
                      public zarn_ui::RealtimeMediaHost,
                      public CallHost,
                      public TextFields,
                      public Selection,
                      public ViewLists,
                      public Popovers,
                      public Attachments,
                      public LayoutState,
                      public IdentityState,
                      public ToolkitServices,
                      public RunFlags,
                      public StatusLine,
                      public SavingState {
 public:
  // ===== construction (chat_app.cpp) ===========================================
  // The base state: the seeded selection, the loopback transport, the
  // placeholder person, a permissive permission context. Loads no identity
  // and starts no network.
  static std::unique_ptr<ChatApp> new_seeded();
  // The live widget: the base state with the local identity, the media
  // transport the environment allows, and no selection (the first sync picks
  // the first workspace). `saving` is where the document stood when it was
  // opened: a copy whose data folder another copy holds writes nothing there
  // (not even its identity file).
  static std::unique_ptr<ChatApp> create(const zarn_ui::SaveStatus& saving = {});
  // The widget screenshot scenes start from: the base state, not live.
  static std::unique_ptr<ChatApp> for_screenshot();

  // The base state (what new_seeded gives).
  ChatApp();
  ChatApp(const ChatApp&) = delete;
  ChatApp& operator=(const ChatApp&) = delete;
  ~ChatApp() override;

  // ===== widget operations (widget_ops.cpp) ====================================
  zarn_ui::HostBridge* as_host_bridge() override { return this; }
  const zarn_ui::FloatingSurfaceHost* as_floating_surface_host() const override { return this; }
  zarn_ui::FloatingSurfaceHost* as_floating_surface_host_mut() override { return this; }
  void sync(WorkspaceDoc& doc) override;  // sync.cpp
  // Keeps the save status and shows its warning on the status line while it
  // holds (saving.cpp).
  void take_save_status(const zarn_ui::SaveStatus& status) override;
  const zarn_ui::RealtimeMediaHost* as_realtime_media_host() const override { return this; }
  zarn_ui::RealtimeMediaHost* as_realtime_media_host_mut() override { return this; }
  zarn_ui::NodeId build_layout(zarn_ui::LayoutTree& tree,
                               zarn_ui::WidgetRegistry& registry) override;  // layout.cpp
  void apply_layout(const zarn_ui::LayoutTree& computed, zarn_ui::NodeId node,
                    Point origin) override;  // layout.cpp
  void draw(zarn_ui::Scene& scene, const zarn_ui::Affine& transform, zarn_ui::TextRenderer& text,
            const zarn_ui::Theme& theme, zarn_ui::FrameContext& frame) override;
  bool handle_event(const zarn_ui::Event& event, zarn_ui::EventContext& ctx, double scale,
                    WorkspaceDoc& doc) override;
  std::span<const std::string_view> accepted_operation_kinds() const override;
  std::string_view type_name() const override { return "ChatApp"; }
  Rect rect() const override { return own_rect; }
  bool is_menu_open() const override;
  std::optional<zarn_ui::AccessNode> accessibility() const override;
  std::optional<Rect> synthetic_accessibility_rect(
      std::span<const std::size_t> path) const override;
  bool focus_synthetic_accessibility(std::span<const std::size_t> path) override;
  bool perform_semantic_action(std::string_view node_id, const zarn_ui::SemanticAction& action,
                               WorkspaceDoc& doc) override;
  bool accepts_keyboard_focus() const override { return always_true(); }
  bool wants_text_input() const override { return always_true(); }
  std::vector<zarn_actions::Resource> resource_roots() const override;
  std::optional<zarn_actions::Resource> lookup_resource(std::string_view uri) const override;
  std::vector<std::unique_ptr<zarn::search::SearchProvider>> search_providers() const override;
  std::optional<zarn_ui::Heads> take_pending_output() override;
  zarn_ui::OperationOutcome perform_operation(zarn_ui::EffectClass effect, std::string_view kind,
                                              std::span<const std::uint8_t> payload,
                                              WorkspaceDoc& doc) override;
  bool has_embedded_video() const override;
  bool needs_animation_frame() const override;  // layout.cpp
  std::optional<Rect> menu_rect() const override;
  bool take_relayout_request() override;
  // A new call picture wants a frame while the expanded call shows it (the
  // floating window draws every frame anyway).
  bool take_redraw_request() override;
  // A clean exit leaves the call this window is in.
  void shut_down(WorkspaceDoc& doc) override;
  bool paints_own_tooltips() const override { return always_true(); }
  // Copies the host's permissions, syncs presence, then draws.
  void draw_with_host_context(zarn_ui::Scene& scene, const zarn_ui::HostContext& host) override;

  static bool always_true() { return true; }

  // What the resource tree needs of the view state (resource_roots,
  // lookup_resource).
  ResourceSnapshot resource_snapshot() const;
  // The document the last sync was lent; the resource tree reads it between
  // frames. Null before the first sync.
  const WorkspaceDoc* last_document() const { return last_doc_; }

  // The call this window is in, with its media and its link to the host.
  CallSession call;

  // ===== per-frame sync (sync.cpp) =============================================
  // The call-state flags that the local participant entry says and this window
  // did not write are taken over (see sync.cpp).
  void follow_own_participant(WorkspaceDoc& doc);
  void take_blob_arrivals();
  void show_presence();
  // Calls left behind (call_leftovers.cpp).
  void clear_left_behind_calls(WorkspaceDoc& doc);
  void remember_own_ticket(std::string_view ticket) override;

  // ===== refresh and lookups (refresh.cpp) =====================================
  // Rebuilds the view lists from the document, repairs the selection and
  // puts the drafts into the composers.
  void sync_composer(WorkspaceDoc& doc);
  // The same without reusing anything from earlier refreshes.
  void sync_composer_uncached(WorkspaceDoc& doc);
  std::span<const CallParticipant> call_participants(std::string_view channel_id) const;
  bool is_me(std::string_view user_id) const;
  std::string presence_name(std::string_view user_id) const;
  std::string author_label(std::string_view user_id) const;
  // {id, name, agent flag} of the people shown and of everyone the presence
  // context names, by name.
  std::vector<KnownPerson> known_people() const;
  // The current channel's key, "::t::" and the open thread's root id.
  std::optional<std::string> thread_draft_key() const;
  // Open (not archived) channels of the current workspace, by order.
  std::vector<const ChannelEntry*> sorted_workspace_channels() const;

  // ===== commands the sync and refresh use (app_commands.cpp) ==================
  // The write-permission gate over the current permission context.
  bool can_edit_workspace() const override;
  void publish_presenting(WorkspaceDoc& doc) override;
  void mark_read_if_at_latest(WorkspaceDoc& doc);
  // Recomputes which text field has the focus.
  void refocus();

  // ===== layout (layout.cpp) ===================================================
  // The start of every draw: the UI scale, the compact modes and the panel
  // animation.
  void prepare_draw(const zarn_ui::Theme& theme);

  // ===== call media, host link and floating surface (subsystem 4) ==============
  // call_hooks.cpp: moves call media while joined; releases it otherwise.
  void media_pump(WorkspaceDoc& doc);
  // What the pump reads of this window: the local user, the permission
  // gate, the call's participants, the preview.
  MediaPumpInputs media_pump_inputs();
  // Lets go of everything kept for one sender (it left the call): its
  // duplicate-filter entries, playback, decoder, screen receiver and
  // pictures.
  void forget_media_sender(std::string_view user);
  // The one road from a local frame to the transport; false when the frame
  // was not sent (a kind stopped, or the sequence ran out: see call_status).
  bool send_media_frame(std::string_view sender, MediaKind kind, MediaTimestamp timestamp,
                        std::vector<std::uint8_t> payload);
  // In a call the toolkit syncs at least every 20 ms, so media keeps moving.
  bool needs_media_sync() const override;
  // Received frames, finished camera pictures and microphone packets the
  // microphone's thread could not send call `wake` (from their own threads,
  // once until media_arrived answers), and the host then calls
  // media_arrived on the UI thread: media moves as it comes, not on the
  // next sync's tick. Sent microphone packets and received audio need no
  // wake: they move on their own threads.
  void set_media_wake(std::function<void()> wake) override;
  // Between syncs: sends what the microphone's thread left to the pump and
  // hands the frames received to their decoders, nothing else.
  void media_arrived() override;
  // Asks the desktop for a screen to share, without waiting for the
  // person's choice: false when editing is refused or a request is already
  // out. Sharing starts only with the answer (take_screen_share_answer).
  bool start_screen_share();
  // The answer to the last request, on the one frame it arrives: true when
  // the chosen screen now shares (capture, sender, Screen published), false
  // when no screen was chosen or the share could not start (nothing then
  // runs or is published, and a running share goes on); nothing before.
  std::optional<bool> take_screen_share_answer();
  void stop_screen_share();
  Rect floating_host_rect() const;
  // What the call view reads of this window (the local user, the people and
  // the call's participants, the call channel, the window's rectangle and
  // scale, the permission gate, the hovered control, the preview).
  CallViewInputs call_view_inputs() const;

  // CallHost (call_hooks.cpp)
  CallSession& call_session() override { return call; }
  const CallSession& call_session() const override { return call; }
  std::string_view call_local_user() const override { return local_person.id; }
  const Channel* listed_channel(std::string_view id) const override;
  void dispatch_call_action(WorkspaceDoc& doc, const ChatAction& action) override;
  void request_relayout() override { relayout_requested = true; }

  // HostBridge
  std::vector<zarn_ui::HostMessage> take_outgoing() override;
  void handle_incoming(const zarn_ui::HostMessage& message) override;
  // RealtimeMediaHost
  std::optional<zarn_ui::ContinuationPayload> export_continuation() const override;
  bool resume_continuation(const zarn_ui::ContinuationPayload& payload, WorkspaceDoc& doc) override;
  // FloatingSurfaceHost
  std::optional<zarn_ui::FloatingSurfaceState> take_surface_state() override;
  void surface_content(zarn_ui::SurfaceDrawContext& ctx,
                       std::vector<zarn_ui::SurfaceHitRegion>& hits) override;
  std::vector<zarn_ui::FloatingSurfaceInfo> surfaces() const override;
  std::optional<std::string> active_surface_id() const override;
  void set_host_rect(Rect rect) override;
  void handle_surface_event(const zarn_ui::SurfaceEvent& event) override;

  // ===== controls, commands, input, menus, accessibility =======================
  // (controls.cpp, commands.cpp, input.cpp, context_menu.cpp, access.cpp)
  // --- commands.cpp: one control's effect; every command ends with a refresh.
  void apply_ui_command(ChatControl control, WorkspaceDoc& doc);
  // Sends the draft of the composer in use; the draft is cleared only when the
  // message is in the document afterwards.
  void send_composer(WorkspaceDoc& doc);
  // Saves the edit field into its message; the field is emptied only when the
  // message holds the new text afterwards.
  void save_edit(WorkspaceDoc& doc);
  void cancel_edit();
  // Starts editing one of the local user's own messages.
  void begin_edit_message(std::string_view message_id);
  void begin_rename(RenameTarget target);
  // Inserts at the caret of the edit field or the composer in use (drafts are
  // stored).
  void insert_emoji(std::string_view text, WorkspaceDoc& doc);
  ChatAction reaction_toggle_action(std::string_view msg, std::string_view emoji) const;
  void join_voice_channel(std::string_view channel_id, WorkspaceDoc& doc);
  void publish_call_state(WorkspaceDoc& doc) override;
  void connect_call_peers(WorkspaceDoc& doc) override;
  // The draft key of the composer in use.
  std::string current_conversation_id() const;
  // Ends an edit when the selection moved away from where it began.
  void cancel_edit_if_moved(const SelectionMark& before);
  // --- context_menu.cpp: the items of the right-click menus.
  void apply_menu_item(const MenuTarget& target, MenuItemKind kind, WorkspaceDoc& doc);
  void apply_channel_menu_item(std::string_view channel_id, MenuItemKind kind, WorkspaceDoc& doc);
  // --- input.cpp: the three kinds of text field.
  bool composer_key_event(const zarn_ui::Event& event, zarn_ui::Modifiers mods,
                          zarn_ui::EventContext& ctx, double scale, WorkspaceDoc& doc);
  bool edit_field_event(const zarn_ui::Event& event, zarn_ui::Modifiers mods,
                        zarn_ui::EventContext& ctx, double scale, WorkspaceDoc& doc);
  bool rename_field_event(const zarn_ui::Event& event, zarn_ui::Modifiers mods,
                          zarn_ui::EventContext& ctx, double scale, WorkspaceDoc& doc);
  // Keyboard focus over the controls.
  void clear_keyboard_focus();
  // The control the keyboard focus is on, if it is still drawn.
  std::optional<ChatControl> keyboard_focused_control() const;
  // False while the keyboard focus is on a control other than a composer:
  // typing then goes to neither composer.
  bool composers_have_text_focus() const;
  // Puts the keyboard focus on the composer in use.
  void focus_composer_in_use();
  // The tooltip for the pointer at `p` (logical units), if any.
  std::optional<zarn_ui::Tooltip> tooltip_at(Point p) const;
  // --- access.cpp
  // The labelled hit regions that assistive technology and Tab walk.
  std::vector<SyntheticAccessNode> synthetic_access_nodes() const;
  // The same over other regions (those a draw recorded so far).
  std::vector<SyntheticAccessNode> synthetic_access_nodes(std::span<const HitRegion> regions) const;
  zarn_ui::AccessNode message_access_node(const Message& message) const;

  // The Space that activated a focused control also arrives as typed text;
  // that text is dropped.
  bool swallow_space_text = false;
  // The key that ended a hidden rename or edit also arrives as typed text;
  // that text is dropped.
  bool drop_key_text = false;

 private:
  // commands.cpp
  void open_channel(const std::string& id, WorkspaceDoc& doc);
  void dismiss_one();
  void open_attachment_picker();
  void start_call(WorkspaceDoc& doc);
  std::optional<std::string> unsent_reason(const WorkspaceDoc& doc, std::string_view channel,
                                           std::string_view text) const;
  // input.cpp
  bool popover_or_menu_open() const;
  zarn_ui::TextInput& composer_in_use();
  bool handle_key(const zarn_ui::KeyEvent& key, const zarn_ui::Event& event,
                  zarn_ui::EventContext& ctx, double scale, WorkspaceDoc& doc);
  bool handle_text(const zarn_ui::Event& event, zarn_ui::EventContext& ctx, double scale,
                   WorkspaceDoc& doc);
  bool escape_one();
  void move_keyboard_focus(bool backwards);
  bool handle_pointer_moved(const zarn_ui::PointerMoved& moved, const zarn_ui::Event& event,
                            zarn_ui::EventContext& ctx, double scale);
  bool open_menu_at_pointer();
  // The menu of the keyboard-focused control, at the control (menu key,
  // Shift+F10).
  bool open_menu_at_focus();
  // Ends a rename or edit whose field the last frame did not draw; true when
  // it ended one.
  bool end_hidden_field();
  bool handle_left_press(const zarn_ui::Event& event, zarn_ui::EventContext& ctx, double scale,
                         WorkspaceDoc& doc);
  bool handle_left_release(const zarn_ui::Event& event, zarn_ui::EventContext& ctx, double scale,
                           WorkspaceDoc& doc);
  void detach_call_window(Rect outer_before);

 public:
  // ===== end of controls, commands, input, menus, accessibility ================

  // ===== drawing (draw/*) ======================================================
  // What the message list keeps between draws (draw/message_list.hpp); made
  // by the first draw.
  std::shared_ptr<MessageListCache> message_list_cache;
  // draw/frame.cpp: what the painters learnt, applied once they are done.
  void apply_frame_output(FrameOutput out, const DrawContext& dc, zarn_ui::FrameContext& frame);

  // ===== screenshot mode (shots.cpp) ===========================================

  // What the refresh keeps between frames (refresh_cache.hpp).
  RefreshCache& refresh_cache();

 private:
  std::unique_ptr<RefreshCache> refresh_cache_;
  const WorkspaceDoc* last_doc_ = nullptr;
  // The participant entry of the local user in the call channel as this
  // window last wrote or adopted it.
  std::optional<CallParticipant> own_participant_seen_;
  bool left_behind_cleared_ = false;
  std::string own_participant_channel_;
};

// --- lookups over the view lists (refresh.cpp) ---------------------------------
const ChannelEntry* find_channel(const ChatApp& app, std::string_view id);
const Person* find_person(const ChatApp& app, std::string_view id);
const Category* find_category(const ChatApp& app, std::string_view id);
const Message* find_message(const ChatApp& app, std::string_view id);
bool has_other_people(const ChatApp& app);

// View predicates.
bool in_current_workspace(const ChatApp& app, const Channel& ch);
bool is_open_channel(const ChatApp& app, const Channel& ch);
bool is_open_channel_of_category(const ChatApp& app, const Channel& ch, std::string_view category);
bool is_open_text_channel(const ChatApp& app, const Channel& ch);
bool is_voice_channel_here(const ChatApp& app, const Channel& ch);
template <class Entry>
bool is_entry_of_workspace(const Entry& entry, std::string_view workspace) {
  return entry.workspace == workspace;
}
bool is_reply_of(const Message& msg, const std::optional<std::string>& parent);

// --- the write-permission gate (app_commands.cpp) -------------------------------
bool can_edit_workspace(const zarn_ui::PermissionContext& permissions);

// --- layout rects (layout.cpp) --------------------------------------------------
// The panels' widths at text scale 1; they grow with the scale.
inline constexpr double kSidebarWidth = 316.0;
inline constexpr double kDetailsWidth = 360.0;
// The rail and sidebar together: 316 x the UI scale.
double sidebar_width(const ChatApp& app);
// The details panel: 360 x the UI scale, never wider than the widget.
double details_width(const ChatApp& app);
double main_column_left(const ChatApp& app);
double main_column_right(const ChatApp& app);
double sidebar_left_edge(const ChatApp& app);
Rect header_rect(const ChatApp& app);
Rect details_panel_rect(const ChatApp& app);
Rect composer_rect(const ChatApp& app, zarn_ui::TextRenderer& text);
// clamp(76 s + max(text height - 19 s, 0), 76 s, 200 s).
double composer_height(double text_height, double s);
// The attached call window: 50.5 % / 30 % of the widget, 25 % wide, 23 % high.
Rect attached_call_rect(Rect own);

// --- the call view over the window (call_hooks.cpp) ---------------------------------
// Height of the call window's control band: 116 + 40 t, t the participants
// reveal.
double call_controls_height(const ChatApp& app);
// The call picture: the placement's rectangle, or the stage when expanded.
Rect floating_call_rect(const ChatApp& app);

}  // namespace chat
