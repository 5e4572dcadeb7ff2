#pragma once

// What the pump does with received frames before they are played or shown:
// its own frames and stale or repeated ones are dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/frame.hpp"

namespace chat {

// The last accepted sequence of each sender and kind.
//
// A frame is accepted when its sequence is above the last one accepted from
// its sender in its kind, or when there is none yet. Sequence 0 at time 0 is
// a sender starting over (it left and joined again): it is accepted and
// forgets the sender's earlier sequences in every kind, since all kinds share
// one counter on the sending side; otherwise the kinds it has not sent yet in
// its new stay would stay silent until their counters caught up.
class DuplicateFilter {
 public:
  bool accept(std::string_view sender, MediaKind kind, std::uint64_t sequence,
              MediaTimestamp timestamp);
  bool accept(const MediaFrame& frame) {
    return accept(frame.name, frame.kind, frame.sequence, frame.timestamp);
  }
  std::optional<std::uint64_t> last(std::string_view sender, MediaKind kind) const;
  // Senders with an entry.
  std::size_t size() const { return last_.size(); }
  bool empty() const { return last_.empty(); }
  void clear() { last_.clear(); }

 private:
  using PerKind = std::array<std::optional<std::uint64_t>, 3>;
  std::unordered_map<std::string, PerKind> last_;
};

// The frames to use, in order: those whose sender is not `local_user` and
// that the filter accepts.
std::vector<MediaFrame> accept_received(std::vector<MediaFrame> frames, std::string_view local_user,
                                        DuplicateFilter& filter);

}  // namespace chat
