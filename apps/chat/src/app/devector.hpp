#pragma once

// A vector with room at both ends: contiguous like std::vector (a span can
// view it, indices are positions), but putting k elements in front costs k,
// not what it already holds. The kept message lists grow at the front as a
// long conversation is read from its newest end.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace chat {

template <class T>
class Devector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Devector() = default;
  Devector(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  Devector(const Devector& other) { assign(other.begin(), other.end()); }
  Devector(Devector&& other) noexcept
      : buf_(std::exchange(other.buf_, nullptr)),
        cap_(std::exchange(other.cap_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  Devector& operator=(const Devector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  Devector& operator=(Devector&& other) noexcept {
    if (this != &other) {
      release();
      buf_ = std::exchange(other.buf_, nullptr);
      cap_ = std::exchange(other.cap_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Devector() { release(); }

  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  T* data() { return buf_ + head_; }
  const T* data() const { return buf_ + head_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  // Room for `front` more elements in front and `back` more behind without
  // moving any. Untouched room costs address space, not memory.
  void reserve(std::size_t front, std::size_t back) { make_room(front, back); }
  // Elements that fit in front without moving any.
  std::size_t front_room() const { return head_; }
  // As std::vector's: room for `n` elements in all, the room at the back.
  void reserve(std::size_t n) {
    if (n > size_) make_room(0, n - size_);
  }

  void clear() {
    std::destroy(begin(), end());
    size_ = 0;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    make_room(0, 1);
    T* p = std::construct_at(end(), std::forward<Args>(args)...);
    ++size_;
    return *p;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <class... Args>
  T& emplace_front(Args&&... args) {
    make_room(1, 0);
    T* p = std::construct_at(data() - 1, std::forward<Args>(args)...);
    --head_;
    ++size_;
    return *p;
  }
  void push_front(T&& v) { emplace_front(std::move(v)); }
  void pop_back() {
    std::destroy_at(&back());
    --size_;
  }

  template <class It>
  void assign(It first, It last) {
    clear();
    insert(end(), first, last);
  }

  // Puts [first, last) before `pos`: at either end it moves nothing else.
  template <class It>
  iterator insert(const_iterator pos, It first, It last) {
    const auto at = static_cast<std::size_t>(pos - begin());
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    if (n == 0) return begin() + at;
    if (at == size_) {
      make_room(0, n);
      std::uninitialized_copy(first, last, end());
    } else if (at == 0) {
      make_room(n, 0);
      std::uninitialized_copy(first, last, data() - n);
      head_ -= n;
    } else {
      // In the middle: into a fresh buffer.
      Devector out;
      out.make_room(0, size_ + n);
      out.size_ = at;
      std::uninitialized_move(begin(), begin() + at, out.data());
      std::uninitialized_copy(first, last, out.end());
      out.size_ += n;
      std::uninitialized_move(begin() + at, end(), out.end());
      out.size_ += size_ - at;
      *this = std::move(out);
      return begin() + at;
    }
    size_ += n;
    return begin() + at;
  }
  iterator insert(const_iterator pos, const T& v) { return insert(pos, &v, &v + 1); }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto at = static_cast<std::size_t>(first - begin());
    const auto n = static_cast<std::size_t>(last - first);
    if (n == 0) return begin() + at;
    if (at == 0) {
      std::destroy(begin(), begin() + n);
      head_ += n;
    } else {
      std::move(begin() + at + n, end(), begin() + at);
      std::destroy(end() - n, end());
    }
    size_ -= n;
    return begin() + at;
  }

  friend bool operator==(const Devector& a, const Devector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const Devector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Makes room for `front` more elements in front and `back` more behind.
  // Growing one end doubles it (as std::vector does its back), so that
  // putting elements in front one slice at a time costs the slices.
  void make_room(std::size_t front, std::size_t back) {
    const std::size_t tail = cap_ - head_ - size_;
    if (head_ >= front && tail >= back) return;
    const std::size_t new_head = head_ >= front ? head_ : front + std::max(size_, head_);
    const std::size_t new_tail = tail >= back ? tail : back + std::max(size_, tail);
    const std::size_t cap = new_head + size_ + new_tail;
    std::allocator<T> alloc;
    T* buf = alloc.allocate(cap);
    std::uninitialized_move(begin(), end(), buf + new_head);
    std::destroy(begin(), end());
    if (buf_ != nullptr) alloc.deallocate(buf_, cap_);
    buf_ = buf;
    cap_ = cap;
    head_ = new_head;
  }
  void release() {
    if (buf_ == nullptr) return;
    std::destroy(begin(), end());
    std::allocator<T>().deallocate(buf_, cap_);
    buf_ = nullptr;
    cap_ = head_ = size_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace chat
