#pragma once

// What changed in the shown message list since its layout last took it:
// messages put in front (older ones read), added at the end, changed in
// place, or anything at all. Whoever changes the list says how; the layout
// then lays out what changed instead of the whole list.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace chat {

class MessageEdits {
 public:
  // Anything may have changed (the list filled again, messages removed).
  void replaced() {
    replaced_ = true;
    changed_.clear();
  }
  void prepended(std::size_t n) { front_ += n; }
  void appended(std::size_t n) { back_ += n; }
  // The message at `index` in the list as it stands now changed in place.
  void changed(std::size_t index) {
    // One put in front or at the end since the last take is new there anyway.
    if (replaced_ || index < front_ || index - front_ >= base_) return;
    changed_.push_back(index - front_);
  }

  struct Taken {
    // The take before this one; a taker that did not make it missed edits.
    std::uint64_t after = 0;
    std::uint64_t take = 0;
    bool replaced = true;
    std::size_t front = 0;  // put in front of the list last taken
    std::size_t base = 0;   // the list last taken
    std::size_t back = 0;   // added behind it
    // Positions in the list last taken (add `front` for the list now).
    std::vector<std::size_t> changed;
  };
  // The edits since the last take; `size` is the list's size now, which
  // starts the next ones.
  Taken take(std::size_t size) {
    Taken t{taken_, taken_ + 1, replaced_, front_, base_, back_, std::move(changed_)};
    ++taken_;
    replaced_ = false;
    front_ = back_ = 0;
    base_ = size;
    changed_.clear();
    return t;
  }

 private:
  std::uint64_t taken_ = 0;
  bool replaced_ = true;
  std::size_t front_ = 0;
  std::size_t base_ = 0;
  std::size_t back_ = 0;
  std::vector<std::size_t> changed_;
};

}  // namespace chat
