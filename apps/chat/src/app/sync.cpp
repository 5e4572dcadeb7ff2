// The per-frame sync: where work finished elsewhere reaches the screen.
// Requests from the host, results of the attachment workers, one-time
// document preparation, the refresh of the view lists and the call media,
// in a fixed order. Each one-shot input (a taken field, a flag, one queued
// answer of each kind) acts on exactly one frame.

#include "app/chat_app.hpp"
#include "attachments/attachments.hpp"
#include "blobstore/blobstore.hpp"
#include "call/host_link.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

namespace chat {

namespace {

void unpublish_all(MediaTransport& transport) {
  transport.unpublish_kind(MediaKind::Microphone);
  transport.unpublish_kind(MediaKind::Camera);
  transport.unpublish_kind(MediaKind::Screen);
}

}  // namespace

// Step 2, continued: the desktop's answer to a screen request. Sharing shows
// only from this frame on; an offer waiting for the screen is adopted with
// the share, or declined without it.
static void take_screen_answer(ChatApp& app, WorkspaceDoc& doc) {
  const auto shared = app.take_screen_share_answer();
  if (!shared) return;
  if (app.offer_awaits_screen) {
    settle_screen_offer(app, *shared, doc);
    return;
  }
  if (!*shared) return;
  if (!app.call.joined) {
    app.stop_screen_share();  // the call ended while the person chose
    return;
  }
  app.call.sharing_screen = true;
  app.publish_presenting(doc);
  app.relayout_requested = true;
}

// The people list shows who is reachable as the host says (see
// shown_presence); the document's own word is kept in document_people.
void ChatApp::show_presence() {
  if (people.empty()) return;
  std::map<std::string_view, const Person*> in_document;
  for (const Person& p : document_people) in_document.emplace(p.id, &p);
  for (Person& p : people) {
    auto it = in_document.find(p.id);
    const PresenceStatus own =
        it != in_document.end() ? it->second->status : PresenceStatus::Online;
    p.status = shown_presence(p.id, own, p.is_agent, is_me(p.id), reachability);
  }
}

// Attachment bytes that came from another copy: pictures that failed for
// want of them load again.
void ChatApp::take_blob_arrivals() {
  const std::uint64_t arrived = zdoc::blobstore::arrivals();
  if (arrived == blob_arrivals_seen) return;
  blob_arrivals_seen = arrived;
  images.forget_failed();
  relayout_requested = true;
}

void ChatApp::sync(WorkspaceDoc& doc) {
  last_doc_ = &doc;

  // 1. Pending leave; 2. continuation offer (host_link.cpp), and the answer
  // to a screen request.
  take_host_leave(*this, doc);
  adopt_host_offer(*this, doc);
  take_screen_answer(*this, doc);

  // 3. Seeding.
  if (live) {
    if (!is_seeded(doc)) {
      ensure_home_workspace(doc, local_person.id, local_person.name, local_person.initials);
    }
    upsert_person(doc, local_person.id, local_person.name, local_person.initials,
                  static_cast<std::int64_t>(local_person.color), PresenceStatus::Online);
    clear_left_behind_calls(doc);
  } else if (home_seed) {
    ensure_home_workspace(doc, local_person.id, local_person.name, local_person.initials);
  } else {
    seed_demo_content(doc);
  }

  // 4. Demo path repair, once per run.
  if (!demo_paths_migrated) {
    migrate_demo_attachment_paths(doc);
    demo_paths_migrated = true;
  }

  // 5. Screen-share announcement.
  if (presenting_changed) {
    publish_presenting(doc);
    presenting_changed = false;
    relayout_requested = true;
  }

  // 6. Picker result; 7. import result.
  take_picker_answer(*this);
  const std::optional<std::string> status_before = attachment_status;
  take_import_answer(*this, doc);
  // An import that failed says so on the status line too: the picker that
  // shows its status may be closed by now.
  if (attachment_status != status_before && attachment_status &&
      attachment_status->starts_with("Attachment import failed")) {
    set_refusal(*attachment_status);
  }
  take_blob_arrivals();

  // 8. Refresh.
  sync_composer(doc);
  show_presence();

  // 9. Selection checks.
  bool workspace_replaced = false;
  if (!workspaces.empty() &&
      std::none_of(workspaces.begin(), workspaces.end(),
                   [&](const Workspace& w) { return w.id == current_workspace; })) {
    current_workspace = workspaces.front().id;
    context_workspace = current_workspace;
    current_channel.clear();
    workspace_replaced = true;
  }
  if (open_thread && find_message(*this, *open_thread) == nullptr) {
    open_thread.reset();
    thread_focus = false;
    refocus();  // the main composer takes the focus back now, not a frame later
  }
  if (workspace_replaced) sync_composer(doc);

  // The local call follows its own participant entry.
  follow_own_participant(doc);

  // 10. Read mark.
  mark_read_if_at_latest(doc);

  // 11. Call media.
  if (call_media) media_pump(doc);
}

void ChatApp::follow_own_participant(WorkspaceDoc& doc) {
  if (!call.joined) {
    own_participant_seen_.reset();
    own_participant_channel_.clear();
    return;
  }
  if (own_participant_channel_ != call.channel) {
    own_participant_seen_.reset();
    own_participant_channel_ = call.channel;
  }
  std::optional<CallParticipant> entry;
  for (CallParticipant& p : read_call_participants(doc, call.channel)) {
    if (p.user == local_person.id) {
      entry = std::move(p);
      break;
    }
  }
  const std::optional<CallParticipant> seen = std::exchange(own_participant_seen_, entry);
  if (!entry) {
    // The entry that carried this window's ticket is gone: someone ended this
    // user's call through the document. The call ends here too; the entry is
    // already removed, so nothing is dispatched.
    if (seen && seen->ticket && *seen->ticket == transport->local_ticket()) {
      unpublish_all(*transport);
      call.exit_call();
      own_participant_seen_.reset();
      own_participant_channel_.clear();
      relayout_requested = true;
    }
    return;
  }
  // A change of the entry's flags that this window did not make (its own
  // writes leave the entry equal to `call`) is taken over.
  if (!seen) return;
  if (seen->muted != entry->muted && entry->muted != call.muted) call.muted = entry->muted;
  if (seen->deafened != entry->deafened && entry->deafened != call.deafened) {
    call.deafened = entry->deafened;
  }
  if (seen->audio_only != entry->audio_only && entry->audio_only != call.camera_off) {
    call.camera_off = entry->audio_only;
  }
}

}  // namespace chat
