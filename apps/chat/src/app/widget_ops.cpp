// The small widget operations of ChatApp, and the widget side of resources,
// search and chat operations. The large ones (sync, layout, draw, events,
// accessibility) live in their own files.

#include <algorithm>
#include <array>

#include "app/chat_app.hpp"
#include "dispatch/operations.hpp"
#include "dispatch/resource_tree.hpp"
#include "dispatch/search_provider.hpp"
#include "doc/presence.hpp"

namespace chat {

namespace {

// The only operation kind the widget accepts; accepted_operation_kinds returns a span over this
// namespace-scope array, so the span stays valid.
constexpr std::array<std::string_view, 1> kOperationKinds{kChatOperationKind};

// Copies the app's navigation fields into a NavigationState that an operation edits;
// apply_navigation writes them back.
NavigationState navigation_of(const ChatApp& app) {
  NavigationState s;
  s.current_workspace = app.current_workspace;
  s.current_channel = app.current_channel;
  s.open_thread = app.open_thread;
  s.inbox_mode = app.inbox_mode;
  s.revealed_message = app.revealed_message;
  s.revealed_person = app.revealed_person;
  s.reveal_pending = app.reveal_pending;
  s.follow_latest = app.follow_latest;
  s.scroll_offset = app.scroll_offset;
  s.last_content_height = app.last_content_height;
  s.thread_focus = app.thread_focus;
  return s;
}

// Moves each field back into the app. open_details can only turn the details flap's override on,
// never off.
void apply_navigation(ChatApp& app, NavigationState s) {
  app.current_workspace = std::move(s.current_workspace);
  app.current_channel = std::move(s.current_channel);
  app.open_thread = std::move(s.open_thread);
  app.inbox_mode = s.inbox_mode;
  app.revealed_message = std::move(s.revealed_message);
  app.revealed_person = std::move(s.revealed_person);
  app.reveal_pending = s.reveal_pending;
  app.follow_latest = s.follow_latest;
  app.scroll_offset = s.scroll_offset;
  app.last_content_height = s.last_content_height;
  app.thread_focus = s.thread_focus;
  if (s.open_details) app.right_flap.user_override = true;
}

// Copies each entry as a plain Channel for the calls that take Channel lists.
std::vector<Channel> plain_channels(std::span<const ChannelEntry> entries) {
  return std::vector<Channel>(entries.begin(), entries.end());
}

// An empty document for resource queries made before the first sync.
const WorkspaceDoc& empty_document() {
  // A function-local static, built on first use and shared by later calls.
  static const WorkspaceDoc doc;
  return doc;
}

}  // namespace

std::span<const std::string_view> ChatApp::accepted_operation_kinds() const {
  return kOperationKinds;
}

bool ChatApp::is_menu_open() const {
  return context_menu && context_menu->menu.is_open();
}

std::optional<Rect> ChatApp::menu_rect() const {
  if (!is_menu_open()) return std::nullopt;
  return context_menu->menu.rect();
}

bool ChatApp::has_embedded_video() const {
  return call.placement.has_surface();
}

// exchange returns the flag and clears it, so each request is reported once.
bool ChatApp::take_relayout_request() {
  return std::exchange(relayout_requested, false);
}

bool ChatApp::take_redraw_request() {
  // pictures_changed is always cleared, but a redraw is reported only while the call is joined and
  // expanded; a change seen while collapsed is not kept for later.
  return std::exchange(call.pictures_changed, false) && call.joined && call.expanded;
}

std::optional<zarn_ui::Heads> ChatApp::take_pending_output() {
  return action_host.take_pending_heads();
}

void ChatApp::draw_with_host_context(zarn_ui::Scene& scene, const zarn_ui::HostContext& host) {
  // Permissions and presence are refreshed from the host on every frame before drawing. A change
  // in reachability also shows presence and requests a relayout.
  permissions = host.permissions;
  sync_presence(*this, host.presence);
  if (auto reach = reachability_of(host.presence); reach != reachability) {
    reachability = std::move(reach);
    show_presence();
    relayout_requested = true;
  }
  draw(scene, host.transform, host.text, host.theme, host.frame);
}

std::optional<Rect> ChatApp::synthetic_accessibility_rect(std::span<const std::size_t> path) const {
  // synthetic_access_nodes is rebuilt on each call; only a one-level path whose index is below the
  // node count has a rect.
  if (path.size() != 1) return std::nullopt;
  const auto nodes = synthetic_access_nodes();
  if (path[0] >= nodes.size()) return std::nullopt;
  return nodes[path[0]].rect;
}

bool ChatApp::focus_synthetic_accessibility(std::span<const std::size_t> path) {
  if (path.size() != 1) return false;
  const auto nodes = synthetic_access_nodes();
  if (path[0] >= nodes.size()) return false;
  // Both the index and the node's control id are stored.
  focused_synthetic_node = path[0];
  focused_synthetic_id = control_id(nodes[path[0]].control);
  return true;
}

// --- resources, search, operations -----------------------------------------------------

ResourceSnapshot ChatApp::resource_snapshot() const {
  // The workspace name stays empty if no workspace matches. Channels of the current workspace are
  // sorted by order, stably, so equal orders keep their list order.
  ResourceSnapshot snap;
  snap.local_user = local_person.id;
  snap.current_workspace = current_workspace;
  for (const Workspace& w : workspaces) {
    if (w.id == current_workspace) {
      snap.current_workspace_name = w.name;
      break;
    }
  }
  for (const ChannelEntry& ch : channels) {
    if (in_current_workspace(*this, ch)) snap.channels.push_back(ch);
  }
  std::stable_sort(snap.channels.begin(), snap.channels.end(),
                   [](const Channel& a, const Channel& b) { return a.order < b.order; });
  snap.current_conversation = current_channel;
  snap.messages.assign(messages.begin(), messages.end());
  snap.people = known_people();
  return snap;
}

std::vector<zarn_actions::Resource> ChatApp::resource_roots() const {
  // While last_doc_ is null, resources are read from an empty document instead.
  return resource_tree_entry(*this, last_doc_ != nullptr ? *last_doc_ : empty_document());
}

std::optional<zarn_actions::Resource> ChatApp::lookup_resource(std::string_view uri) const {
  return resolve_resource_entry(*this, last_doc_ != nullptr ? *last_doc_ : empty_document(), uri);
}

std::vector<std::unique_ptr<zarn::search::SearchProvider>> ChatApp::search_providers() const {
  std::vector<std::unique_ptr<zarn::search::SearchProvider>> out;
  // A new catalog is built from the app's current lists on each call, so later changes need a new
  // provider.
  out.push_back(std::make_unique<ChatSearchProvider>(build_search_catalog(
      workspaces, plain_channels(channels), categories,
      std::vector<Message>(inbox_messages.begin(), inbox_messages.end()), document_people)));
  return out;
}

zarn_ui::OperationOutcome ChatApp::perform_operation(zarn_ui::EffectClass effect,
                                                     std::string_view kind,
                                                     std::span<const std::uint8_t> payload,
                                                     WorkspaceDoc& doc) {
  // The document is recorded for later resource queries. Navigation is edited on a copy, and the
  // callback lets an import operation start an import on this app.
  last_doc_ = &doc;
  const std::vector<Channel> plain = plain_channels(channels);
  const NavigationLists lists{workspaces, plain, categories, people};
  NavigationState state = navigation_of(*this);
  const OperationResult result =
      perform_chat_operation(static_cast<std::uint8_t>(effect), kind, payload, lists, doc, state,
                             [this](std::string_view channel, std::string_view path) {
                               return start_attachment_import(*this, channel, path);
                             });
  switch (result.kind) {
    case OperationResult::Kind::Performed:
      // The edited navigation is written back only when the operation is performed, so an
      // unhandled or failed one leaves the view as it was.
      apply_navigation(*this, std::move(state));
      return zarn_ui::OperationOutcome::performed();
    case OperationResult::Kind::NotHandled:
      return zarn_ui::OperationOutcome::not_handled();
    case OperationResult::Kind::Failed:
      // Failed breaks out to the common return, which carries the result's error text.
      break;
  }
  return zarn_ui::OperationOutcome::failed(result.error);
}

}  // namespace chat
