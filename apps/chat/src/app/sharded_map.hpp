#pragma once

// A hash map split into shards that grow apart. A std::unordered_map of
// hundreds of thousands of entries grows by rehashing all of them at once,
// and taking room ahead for them touches megabytes at once: either holds a
// frame. Here an insert rehashes one shard, a sixteenth of the entries, and
// the shards grow at different fill levels, so that their rehashes fall in
// different frames.

#include <array>
#include <cstddef>
#include <unordered_map>
#include <utility>

namespace chat {

template <class Key, class Value, class Hash>
class ShardedMap {
 public:
  ShardedMap() {
    for (std::size_t i = 0; i < kShards; ++i) {
      shards_[i].max_load_factor(0.5f + 0.5f * static_cast<float>(i) / kShards);
    }
  }

  Value* find(const Key& key) {
    auto& s = shard(key);
    auto it = s.find(key);
    return it == s.end() ? nullptr : &it->second;
  }
  const Value* find(const Key& key) const {
    const auto& s = shard(key);
    auto it = s.find(key);
    return it == s.end() ? nullptr : &it->second;
  }
  bool contains(const Key& key) const { return shard(key).contains(key); }
  const Value& at(const Key& key) const { return shard(key).at(key); }
  Value& operator[](const Key& key) {
    auto [it, fresh] = shard(key).try_emplace(key);
    if (fresh) ++size_;
    return it->second;
  }
  // Puts `key` with a value made of `args` when it is not there yet; whether
  // it was put.
  template <class... Args>
  bool try_emplace(const Key& key, Args&&... args) {
    const bool fresh = shard(key).try_emplace(key, std::forward<Args>(args)...).second;
    if (fresh) ++size_;
    return fresh;
  }
  template <class V>
  void insert_or_assign(const Key& key, V&& value) {
    if (shard(key).insert_or_assign(key, std::forward<V>(value)).second) ++size_;
  }
  bool erase(const Key& key) {
    if (shard(key).erase(key) == 0) return false;
    --size_;
    return true;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Removes up to `n` entries (any), for freeing a long map a slice at a time.
  void erase_some(std::size_t n) {
    for (auto& s : shards_) {
      while (n > 0 && !s.empty()) {
        s.erase(s.begin());
        --size_;
        --n;
      }
      if (n == 0) return;
    }
  }
  void clear() {
    for (auto& s : shards_) s.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kShards = 16;
  using Shard = std::unordered_map<Key, Value, Hash>;
  // The hash's high bits pick the shard; the shard's buckets use it whole.
  static std::size_t shard_of(const Key& key) { return (Hash{}(key) >> 59) % kShards; }
  Shard& shard(const Key& key) { return shards_[shard_of(key)]; }
  const Shard& shard(const Key& key) const { return shards_[shard_of(key)]; }

  std::array<Shard, kShards> shards_;
  std::size_t size_ = 0;
};

}  // namespace chat
