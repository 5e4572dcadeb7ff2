#pragma once

// A Fenwick tree over the visible counts of a sequence's chunks, in the
// chunks' document order (lists and texts alike): the chunk holding a visible
// position, and the visible elements before a chunk, in O(log n). `T` is a
// signed count.

#include <cstdint>
#include <vector>

namespace zarn::crdt::detail {

template <class T>
class Fenwick {
 public:
  std::size_t size() const { return t_.empty() ? 0 : t_.size() - 1; }

  // Rebuilds over `n` entries, entry i counting `count(i)`.
  template <class Count>
  void rebuild(std::size_t n, const Count& count) {
    t_.assign(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
      t_[i] += static_cast<T>(count(i - 1));
      std::size_t parent = i + low_bit(i);
      if (parent <= n) t_[parent] += t_[i];
    }
  }

  void add(std::size_t i, T delta) {
    for (std::size_t j = i + 1; j < t_.size(); j += low_bit(j)) t_[j] += delta;
  }

  // Appends an entry counting `v` after every other one; the entries
  // before it keep their sums.
  void push_back(T v) {
    if (t_.empty()) t_.push_back(0);
    t_.push_back(0);
    std::size_t i = t_.size() - 1;
    // t_[i] covers (i - low_bit(i), i]: the new entry plus earlier ranges.
    T sum = v;
    for (std::size_t j = i - 1; j > i - low_bit(i); j -= low_bit(j)) sum += t_[j];
    t_[i] = sum;
  }

  // The entry holding visible position `pos` (below the total); `pos`
  // becomes the position within it.
  std::size_t find(std::size_t& pos) const {
    std::size_t n = size();
    std::size_t idx = 0;
    std::size_t step = 1;
    while (step * 2 <= n) step *= 2;
    auto p = static_cast<T>(pos);
    for (; step > 0; step >>= 1) {
      if (idx + step <= n && t_[idx + step] <= p) {
        idx += step;
        p -= t_[idx];
      }
    }
    pos = static_cast<std::size_t>(p);
    return idx;
  }

  // The sum of entries [0, i).
  T prefix(std::size_t i) const {
    T sum = 0;
    for (std::size_t j = i; j > 0; j -= low_bit(j)) sum += t_[j];
    return sum;
  }

 private:
  static std::size_t low_bit(std::size_t i) { return i & (~i + 1); }
  std::vector<T> t_;
};

}  // namespace zarn::crdt::detail
