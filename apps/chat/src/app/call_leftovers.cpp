/*
 * Keeps a file of the call tickets this copy published and uses it at start-up to take out
 * participant entries an earlier run left in call rooms. remember_call_ticket appends one ticket
 * per line, and take_earlier_call_tickets reads the file and then deletes it. entries_with_tickets
 * finds the (room, user) pairs whose participant carries one of those tickets.
 * clear_left_behind_calls dispatches a leave for each pair, excluding the current transport's
 * ticket. shut_down leaves the current call on a clean exit.
 */
#include "app/call_leftovers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/chat_app.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/identity.hpp"
#include "doc/readers.hpp"

namespace chat {

namespace {

// No file when there is no data directory or it is empty.
std::optional<std::filesystem::path> tickets_file() {
  auto dir = data_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return *dir / kCallTicketsFile;
}

}  // namespace

void remember_call_ticket(std::string_view ticket) {
  auto path = tickets_file();
  // Empty tickets and tickets containing a newline are not written, since each line holds exactly
  // one ticket.
  if (!path || ticket.empty() || ticket.find('\n') != std::string_view::npos) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  const zarn::UniqueFd fd(
      ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  const std::string line = std::string(ticket) + "\n";
  if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    zarn::log::warn("could not keep the call ticket in " + path->string());
  }
}

std::set<std::string, std::less<>> take_earlier_call_tickets() {
  std::set<std::string, std::less<>> out;
  auto path = tickets_file();
  if (!path) return out;
  {
    std::ifstream in(*path);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.insert(line);
    }
  }
  // The file is removed only when it held tickets.
  if (!out.empty()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> entries_with_tickets(
    const WorkspaceDoc& doc, const std::set<std::string, std::less<>>& tickets) {
  std::vector<std::pair<std::string, std::string>> out;
  if (tickets.empty()) return out;
  auto voice = get_object(doc, WorkspaceDoc::root(), kVoiceKey);
  if (!voice) return out;
  auto rooms = doc.keys(*voice);
  if (!rooms) return out;
  for (const auto& room : *rooms) {
    for (const CallParticipant& p : read_call_participants(doc, room)) {
      if (p.ticket && tickets.contains(*p.ticket)) out.emplace_back(room, p.user);
    }
  }
  return out;
}

// Once, at the first sync of a live copy: entries of earlier runs of this
// copy are taken out of the call rooms.
void ChatApp::clear_left_behind_calls(WorkspaceDoc& doc) {
  // Runs once per live copy; copies that are not live skip it.
  if (!live || left_behind_cleared_) return;
  left_behind_cleared_ = true;
  auto tickets = take_earlier_call_tickets();
  const std::string current = call.transport->local_ticket();
  // This run's own ticket is excluded, so the copy does not take itself out of a call it is in
  // now.
  tickets.erase(current);
  for (const auto& [room, user] : entries_with_tickets(doc, tickets)) {
    zarn::log::info("left behind in a call by an earlier run; taken out: " + room);
    dispatch_chat_action(*this, doc, leave_call_action(room, user));
  }
}

void ChatApp::remember_own_ticket(std::string_view ticket) {
  if (live) remember_call_ticket(ticket);
}

void ChatApp::shut_down(WorkspaceDoc& doc) {
  if (!call.joined) return;
  // All three media kinds are unpublished before the leave is dispatched, and then the session
  // exits the call.
  call.transport->unpublish_kind(MediaKind::Microphone);
  call.transport->unpublish_kind(MediaKind::Camera);
  call.transport->unpublish_kind(MediaKind::Screen);
  dispatch_chat_action(*this, doc, leave_call_action(call.channel, local_person.id));
  call.exit_call();
}

}  // namespace chat
