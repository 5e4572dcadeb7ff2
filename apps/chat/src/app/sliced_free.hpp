#pragma once

// Long lists the window lets go of, freed a slice per frame: a frame that
// replaces a list of tens of thousands of entries (another channel opened
// after one was read far back) costs the new list, and the old one is freed
// over the frames after it, about a millisecond's worth each.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <type_traits>
#include <utility>

namespace chat {

class SlicedFree {
 public:
  // Lists shorter than this are freed at once.
  static constexpr std::size_t kApartFrom = 2048;

  // Empties `list`, keeping a long one's entries to free later.
  template <class List>
  void clear(List& list) {
    if (list.size() >= kApartFrom) {
      items_.push_back(std::make_unique<Held<List>>(std::exchange(list, List{})));
    } else {
      list.clear();
    }
  }
  // Takes `list` over (a long one is freed later, a short one now).
  template <class List>
  void drop(List&& list) requires(!std::is_lvalue_reference_v<List>) {
    if (list.size() >= kApartFrom) items_.push_back(std::make_unique<Held<List>>(std::move(list)));
  }

  // Frees entries until `budget` has passed; whether some are left.
  bool free_some(std::chrono::microseconds budget = std::chrono::microseconds(1000)) {
    constexpr std::size_t kBetweenClockReads = 256;
    const auto until = std::chrono::steady_clock::now() + budget;
    while (!items_.empty()) {
      if (items_.front()->drain(kBetweenClockReads)) items_.pop_front();
      if (std::chrono::steady_clock::now() >= until) break;
    }
    return !items_.empty();
  }
  bool empty() const { return items_.empty(); }

 private:
  struct Item {
    virtual ~Item() = default;
    // Frees up to `n` entries; whether none are left.
    virtual bool drain(std::size_t n) = 0;
  };
  template <class List>
  struct Held final : Item {
    List list;
    explicit Held(List&& l) : list(std::move(l)) {}
    bool drain(std::size_t n) override {
      if constexpr (requires { list.erase_some(n); }) {
        list.erase_some(n);
      } else {
        for (; n > 0 && !list.empty(); --n) {
          if constexpr (requires { list.pop_back(); }) {
            list.pop_back();
          } else {
            list.erase(list.begin());
          }
        }
      }
      return list.empty();
    }
  };
  std::deque<std::unique_ptr<Item>> items_;
};

}  // namespace chat
