#pragma once

// The inbox: every listed channel's messages, one part per channel in the
// channel list's order, read as one sequence. A part is shared with whoever
// keeps that channel's messages (the refresh's cache keeps them as read, and
// shows them here as they stand after each refresh), so reading a long
// channel's older messages copies nothing into the inbox.

#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "app/devector.hpp"
#include "doc/records.hpp"

namespace chat {

class InboxMessages {
 public:
  using Part = std::shared_ptr<const Devector<Message>>;
  using value_type = Message;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Message&;
  using const_reference = const Message&;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using pointer = const Message*;
    using reference = const Message&;

    const_iterator() = default;
    const Message& operator*() const { return *at_; }
    const Message* operator->() const { return at_; }
    const_iterator& operator++() {
      ++at_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.part_ == b.part_ && a.at_ == b.at_;
    }

   private:
    friend class InboxMessages;
    const_iterator(const Part* part, const Part* last) : part_(part), last_(last) {
      if (part_ != last_) at_ = (*part_)->begin();
      settle();
    }
    // Steps over the ends of parts (and empty parts); the end is (last, null).
    void settle() {
      while (part_ != last_ && at_ == (*part_)->end()) {
        ++part_;
        at_ = part_ != last_ ? (*part_)->begin() : nullptr;
      }
    }
    const Part* part_ = nullptr;
    const Part* last_ = nullptr;
    const Message* at_ = nullptr;
  };
  using iterator = const_iterator;

  const_iterator begin() const {
    return const_iterator(parts_.data(), parts_.data() + parts_.size());
  }
  const_iterator end() const {
    const Part* last = parts_.data() + parts_.size();
    return const_iterator(last, last);
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Part& p : parts_) n += p->size();
    return n;
  }
  bool empty() const { return begin() == end(); }
  void clear() { parts_.clear(); }

  // Adds a channel's messages as the next part (never null).
  void add(Part part) { parts_.push_back(std::move(part)); }
  void add(Devector<Message> messages) {
    parts_.push_back(std::make_shared<const Devector<Message>>(std::move(messages)));
  }

  friend bool operator==(const InboxMessages& a, const InboxMessages& b) {
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j) {
      if (!(*i == *j)) return false;
    }
    return i == a.end() && j == b.end();
  }

 private:
  std::vector<Part> parts_;
};

}  // namespace chat
