#pragma once

// A file descriptor with one owner: closed when the owner goes, movable,
// never copied.

#include <utility>

namespace zarn {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (a negative value holds nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (if anything) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports what close said: 0, or the errno value (a
  // delayed write error on some file systems shows only here).
  int close();

 private:
  int fd_ = -1;
};

}  // namespace zarn
