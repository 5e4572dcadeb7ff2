/*
 * Filters frames received from peers before they are used. accept_received drops the local user's
 * own frames and passes the rest through DuplicateFilter::accept, which keeps the highest accepted
 * sequence per sender and kind under one mutex. A frame with sequence 0 at the zero timestamp
 * clears every kind of its sender. The key frame request helpers build and parse a payload made of
 * the marker followed by the target user id.
 */
#include "media/receiving.hpp"

#include <utility>

namespace chat {

bool DuplicateFilter::accept(std::string_view sender, MediaKind kind, std::uint64_t sequence,
                             MediaTimestamp timestamp) {
  const auto k = static_cast<std::size_t>(kind);
  // PerKind has three slots, so a kind index past them is refused before locking and never creates
  // an entry.
  if (k >= PerKind{}.size()) return false;
  const bool starts_over = sequence == 0 && timestamp == MediaTimestamp{};
  std::lock_guard lock(mutex_);
  auto it = last_.find(std::string(sender));
  if (it == last_.end()) {
    it = last_.emplace(std::string(sender), PerKind{}).first;
  } else if (starts_over) {
    it->second = PerKind{};
  } else if (it->second[k] && sequence <= *it->second[k]) {
    return false;
  }
  it->second[k] = sequence;
  return true;
}

std::optional<std::uint64_t> DuplicateFilter::last(std::string_view sender, MediaKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = last_.find(std::string(sender));
  const auto k = static_cast<std::size_t>(kind);
  if (it == last_.end() || k >= PerKind{}.size()) return std::nullopt;
  return it->second[k];
}

std::vector<std::uint8_t> key_frame_request_payload(std::string_view sender) {
  std::string text;
  text.reserve(KEY_FRAME_REQUEST_MARKER.size() + sender.size());
  text.append(KEY_FRAME_REQUEST_MARKER).append(sender);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<std::string_view> key_frame_request_target(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!text.starts_with(KEY_FRAME_REQUEST_MARKER)) return std::nullopt;
  // The result views the caller's payload, so it lives only as long as that buffer; a payload that
  // is exactly the marker gives an empty id.
  return text.substr(KEY_FRAME_REQUEST_MARKER.size());
}

std::vector<MediaFrame> accept_received(std::vector<MediaFrame> frames, std::string_view local_user,
                                        DuplicateFilter& filter) {
  std::vector<MediaFrame> out;
  out.reserve(frames.size());
  for (MediaFrame& f : frames) {
    // Own frames are skipped before the filter, so they never record a sequence under the local
    // name.
    if (f.name == local_user) continue;
    if (!filter.accept(f)) continue;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace chat
