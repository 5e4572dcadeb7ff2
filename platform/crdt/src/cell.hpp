#pragma once

// A stored value in 16 bytes (4-byte aligned): scalars and object references inline, strings
// of up to 14 bytes inline, longer strings in one heap block of their own.
// Maps and lists hold these instead of a Value (48 bytes and a heap string
// past 15 bytes).

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "crdt/document.hpp"

namespace zarn::crdt::detail {

// An op id in 12 bytes with no alignment, for records kept by the million
// (map values, list elements); reads as an ObjId.
struct [[gnu::packed]] PackedId {
  std::uint64_t counter = 0;
  std::uint32_t actor = 0;

  PackedId() = default;
  PackedId(ObjId id) : counter(id.counter), actor(id.actor) {}
  operator ObjId() const { return ObjId{counter, actor}; }
  friend bool operator==(PackedId a, PackedId b) {
    return a.counter == b.counter && a.actor == b.actor;
  }
  friend bool operator==(PackedId a, ObjId b) {
    return a.counter == b.counter && a.actor == b.actor;
  }
};
static_assert(sizeof(PackedId) == 12);

class Cell {
 public:
  // What a cell holds; `none` is an empty cell, `spill` a container's
  // pointer (see Entries) and is never a value.
  enum class Tag : std::uint8_t {
    none,
    null,
    boolean,
    i64,
    u64,
    f64,
    counter,
    timestamp,
    small_str,
    heap_str,
    obj,
    spill,
  };

  Cell() = default;
  explicit Cell(const Value& v) { set(v); }
  explicit Cell(const Scalar& s) { set_scalar(s); }
  explicit Cell(const ObjRef& r) { set_obj(r); }
  Cell(const Cell& o) { copy_from(o); }
  Cell& operator=(const Cell& o) {
    if (this != &o) {
      release();
      copy_from(o);
    }
    return *this;
  }
  Cell(Cell&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    o.b_[0] = static_cast<std::uint8_t>(Tag::none);
  }
  Cell& operator=(Cell&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(b_, o.b_, sizeof b_);
      o.b_[0] = static_cast<std::uint8_t>(Tag::none);
    }
    return *this;
  }
  ~Cell() { release(); }

  Tag tag() const { return static_cast<Tag>(b_[0]); }
  bool empty() const { return tag() == Tag::none; }

  Value value() const {
    switch (tag()) {
      case Tag::none:
      case Tag::spill:
      case Tag::null:
        return Scalar::null();
      case Tag::boolean:
        return Scalar::boolean(word() != 0);
      case Tag::i64:
        return Scalar::i64(static_cast<std::int64_t>(word()));
      case Tag::u64:
        return Scalar::u64(word());
      case Tag::f64: {
        double d;
        std::uint64_t w = word();
        std::memcpy(&d, &w, sizeof d);
        return Scalar::f64(d);
      }
      case Tag::counter:
        return Scalar::counter(static_cast<std::int64_t>(word()));
      case Tag::timestamp:
        return Scalar::timestamp(static_cast<std::int64_t>(word()));
      case Tag::small_str:
      case Tag::heap_str:
        return Scalar::str(std::string(str()));
      case Tag::obj: {
        std::uint32_t actor;
        std::memcpy(&actor, b_ + 4, sizeof actor);
        return ObjRef{static_cast<ObjKind>(b_[1]), ObjId{word(), actor}};
      }
    }
    return Scalar::null();
  }

  // A scalar cell's number as it is kept (a bool's 0 or 1, a double's bits).
  std::uint64_t bits() const { return word(); }
  // An object cell's reference.
  ObjRef obj() const {
    std::uint32_t actor;
    std::memcpy(&actor, b_ + 4, sizeof actor);
    return ObjRef{static_cast<ObjKind>(b_[1]), ObjId{word(), actor}};
  }

  std::optional<ObjRef> obj_ref() const {
    if (tag() != Tag::obj) return std::nullopt;
    return std::get<ObjRef>(value());
  }

  // The string a string cell holds (empty for other cells).
  std::string_view str() const {
    if (tag() == Tag::small_str) return {reinterpret_cast<const char*>(b_ + 2), b_[1]};
    if (tag() == Tag::heap_str) {
      const char* p = heap();
      std::uint64_t n;
      std::memcpy(&n, p, sizeof n);
      return {p + sizeof n, static_cast<std::size_t>(n)};
    }
    return {};
  }

  // A container's own pointer, kept in the payload (Tag::spill).
  template <class T>
  static Cell spill(T* p) {
    Cell c;
    c.b_[0] = static_cast<std::uint8_t>(Tag::spill);
    std::memcpy(c.b_ + 8, &p, sizeof p);
    return c;
  }
  template <class T>
  T* spilled() const {
    T* p;
    std::memcpy(&p, b_ + 8, sizeof p);
    return p;
  }
  // Leaves the cell empty without freeing a spilled pointer (its owner does).
  void forget() { b_[0] = static_cast<std::uint8_t>(Tag::none); }

 private:
  static constexpr std::size_t kSmall = 14;

  std::uint64_t word() const {
    std::uint64_t w;
    std::memcpy(&w, b_ + 8, sizeof w);
    return w;
  }
  void set_word(Tag t, std::uint64_t w) {
    b_[0] = static_cast<std::uint8_t>(t);
    std::memcpy(b_ + 8, &w, sizeof w);
  }
  const char* heap() const { return spilled<const char>(); }

  void set_str(std::string_view s) {
    if (s.size() <= kSmall) {
      b_[0] = static_cast<std::uint8_t>(Tag::small_str);
      b_[1] = static_cast<std::uint8_t>(s.size());
      if (!s.empty()) std::memcpy(b_ + 2, s.data(), s.size());
      return;
    }
    std::uint64_t n = s.size();
    auto block = std::make_unique<char[]>(sizeof n + s.size());
    std::memcpy(block.get(), &n, sizeof n);
    std::memcpy(block.get() + sizeof n, s.data(), s.size());
    char* p = block.release();  // owned by this cell until release()
    b_[0] = static_cast<std::uint8_t>(Tag::heap_str);
    std::memcpy(b_ + 8, &p, sizeof p);
  }

  void set(const Value& v) {
    if (const auto* r = std::get_if<ObjRef>(&v)) {
      set_obj(*r);
    } else {
      set_scalar(std::get<Scalar>(v));
    }
  }
  void set_obj(const ObjRef& r) {
    set_word(Tag::obj, r.id.counter);
    b_[1] = static_cast<std::uint8_t>(r.kind);
    std::memcpy(b_ + 4, &r.id.actor, sizeof r.id.actor);
  }
  void set_scalar(const Scalar& s) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            b_[0] = static_cast<std::uint8_t>(Tag::null);
          } else if constexpr (std::is_same_v<T, bool>) {
            set_word(Tag::boolean, x ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            set_word(Tag::i64, static_cast<std::uint64_t>(x));
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            set_word(Tag::u64, x);
          } else if constexpr (std::is_same_v<T, double>) {
            std::uint64_t w;
            std::memcpy(&w, &x, sizeof w);
            set_word(Tag::f64, w);
          } else if constexpr (std::is_same_v<T, Counter>) {
            set_word(Tag::counter, static_cast<std::uint64_t>(x.value));
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            set_word(Tag::timestamp, static_cast<std::uint64_t>(x.millis));
          } else {
            set_str(x);
          }
        },
        s.value());
  }

  void copy_from(const Cell& o) {
    if (o.tag() == Tag::heap_str) {
      set_str(o.str());
    } else if (o.tag() == Tag::spill) {
      b_[0] = static_cast<std::uint8_t>(Tag::none);  // the container copies what it owns
    } else {
      std::memcpy(b_, o.b_, sizeof b_);
    }
  }
  void release() {
    if (tag() == Tag::heap_str) {
      std::unique_ptr<char[]> owned(const_cast<char*>(heap()));
    }
    b_[0] = static_cast<std::uint8_t>(Tag::none);
  }

  alignas(4) std::uint8_t b_[16] = {};
};

static_assert(sizeof(Cell) == 16 && alignof(Cell) == 4);

}  // namespace zarn::crdt::detail
