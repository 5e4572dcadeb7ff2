#pragma once

// An optional object owned by one field, whose type may be only declared
// where the field is declared. The deleter is captured where the object is
// made (where its type is complete), so the owner's destructor needs nothing
// more than this header. Used for the call media objects (pipelines, coders)
// that the application state holds but most of its code never touches.

#include <memory>
#include <utility>

namespace chat {

template <class T>
class Owned {
 public:
  Owned() = default;
  Owned(std::nullptr_t) {}  // NOLINT: reads as "none"
  // Takes the object over; T must be complete here.
  explicit Owned(std::unique_ptr<T> p) : ptr_(p.release()), del_(&destroy) {}
  template <class... Args>
  static Owned make(Args&&... args) {
    return Owned(std::make_unique<T>(std::forward<Args>(args)...));
  }

  Owned(Owned&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), del_(o.del_) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = std::exchange(o.ptr_, nullptr);
      del_ = o.del_;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  // Releases the object (its destructor stops what it runs).
  void reset() {
    if (ptr_ != nullptr) del_(std::exchange(ptr_, nullptr));
  }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool has_value() const { return ptr_ != nullptr; }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }

 private:
  static void destroy(T* p) { std::default_delete<T>()(p); }
  T* ptr_ = nullptr;
  void (*del_)(T*) = nullptr;
};

}  // namespace chat
