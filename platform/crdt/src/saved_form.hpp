#pragma once

// The saved form's building blocks shared by its parts: the columns, the
// history segments and the file's header constants. segments.cpp encodes and
// decodes the history, snapshot.cpp the document's state and the file.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cell.hpp"
#include "change.hpp"
#include "history.hpp"
#include "textseq.hpp"

namespace zarn::crdt::detail {

constexpr std::uint8_t kMagic[4] = {'Z', 'C', 'R', 'D'};
// Version 2 keeps the history as one compressed part; version 3 as a list of
// segments. Version 4 names each segment's layout and writes the state compactly: map
// keys by their number in a key table written once, ids relative to the ids
// around them, and an object held where it was made named by a tag alone.
// Version 5 adds segments of layout 4, which an older reader does not know.
// Saves write version 5; versions 2, 3 and 4 are still read.
constexpr std::uint8_t kSaveVersion = 5;
constexpr std::uint8_t kCompactVersion = 4;
constexpr std::uint8_t kSegmentsVersion = 3;
constexpr std::uint8_t kOneHistoryVersion = 2;

// Columns of the saved form. Each holds varints (or raw bytes) of one kind of
// field, so that similar values sit together and compress well.
enum Col : std::uint8_t {
  c_actor,     // change author
  c_nextra,    // number of the change's other actors
  c_extra,     // those actors
  c_start,     // first op counter, as a delta from the previous change's
  c_time,      // time, as a delta
  c_ndeps,     // number of dependencies
  c_deps,      // dependency, as (this change's index - its index)
  c_nops,      // number of ops
  o_type,      // op type
  o_obj,       // object counter delta
  o_obj_act,   // object actor (change-local), when not the root
  o_key,       // key length (bytes in o_str)
  o_npred,     // number of predecessors
  o_pred,      // predecessor counter, as (op counter - it)
  o_pred_act,  // predecessor actor
  o_ref,       // anchor / element counter, as (op counter - it)
  o_ref_act,   // anchor actor, when not the start
  o_val,       // scalar tags and numbers
  o_str,       // key and string bytes
  o_kind,      // kind of a new object
  o_tlen,      // spliced text length in bytes
  o_text,      // spliced text
  o_ndels,     // deletion runs per splice
  o_del,       // run start counter, as (op counter - it)
  o_del_act,   // run start actor
  o_del_len,   // run length
  s_obj,       // objects: ids and kinds
  s_body,      // map entries and list elements
  s_run,       // text runs
  s_text,      // visible text
  w_changes,   // changes waiting for their dependencies
  m_meta,      // heads, per-actor sequence and op counters, for a lazy history
  s_keys,      // the map keys, each once (version 4)
  s_run_act,   // text runs' actors (version 4; before, in s_run)
  s_run_len,   // text runs' lengths and whether deleted (version 4; before, in s_run)
  s_text_at,   // version 4: where in the history's text the visible text is, or nothing
  o_ref_miss,  // layout 4: per text insert, 1 when its anchor is written in o_ref (see AnchorGuide)
  n_cols,
};
// The state columns of versions 2 and 3 end before s_keys, those of later
// versions before o_ref_miss.
constexpr std::size_t kOldStateEnd = s_keys;
constexpr std::size_t kStateEnd = o_ref_miss;

constexpr std::uint8_t kStrTag = 8;  // the scalar tag of a string (see change.cpp)
constexpr std::uint8_t kObjRefTag = 9;
// Version 4: the object made by the write that holds it (its id is that
// write's id), followed by its kind only.
constexpr std::uint8_t kObjHereTag = 10;
constexpr std::uint64_t kMaxRaw = std::uint64_t{1} << 32;

using Cols = std::array<std::vector<std::uint8_t>, n_cols>;

inline void put_value(std::vector<std::uint8_t>& out, const Value& v) {
  if (const auto* r = std::get_if<ObjRef>(&v)) {
    out.push_back(kObjRefTag);
    out.push_back(static_cast<std::uint8_t>(r->kind));
    codec::put_uvar(out, r->id.counter);
    codec::put_uvar(out, r->id.actor);
  } else {
    detail::put_scalar(out, std::get<Scalar>(v));
  }
}

// put_value of a stored value, written from the cell itself: no Value is
// made (nor a string copied) for it.
inline void put_cell(std::vector<std::uint8_t>& out, const Cell& c) {
  using Tag = Cell::Tag;
  const std::uint64_t w = c.bits();
  switch (c.tag()) {
    case Tag::obj: {
      const ObjRef r = c.obj();
      out.push_back(kObjRefTag);
      out.push_back(static_cast<std::uint8_t>(r.kind));
      codec::put_uvar(out, r.id.counter);
      codec::put_uvar(out, r.id.actor);
      return;
    }
    case Tag::boolean:
      out.push_back(w != 0 ? tag_true : tag_false);
      return;
    case Tag::i64:
      out.push_back(tag_i64);
      codec::put_svar(out, static_cast<std::int64_t>(w));
      return;
    case Tag::u64:
      out.push_back(tag_u64);
      codec::put_uvar(out, w);
      return;
    case Tag::f64:
      out.push_back(tag_f64);
      codec::put_u64le(out, w);
      return;
    case Tag::counter:
      out.push_back(tag_counter);
      codec::put_svar(out, static_cast<std::int64_t>(w));
      return;
    case Tag::timestamp:
      out.push_back(tag_timestamp);
      codec::put_svar(out, static_cast<std::int64_t>(w));
      return;
    case Tag::small_str:
    case Tag::heap_str:
      out.push_back(tag_str);
      codec::put_str(out, c.str());
      return;
    case Tag::none:
    case Tag::null:
    case Tag::spill:
      out.push_back(tag_null);
      return;
  }
}

inline void put_scalar_cols(Cols& c, const Scalar& s) {
  if (const auto* str = s.get_if<std::string>()) {
    c[o_val].push_back(kStrTag);
    codec::put_uvar(c[o_val], str->size());
    codec::put_chars(c[o_str], *str);
  } else {
    detail::put_scalar(c[o_val], s);
  }
}

// A run of consecutive changes in saved form: their history columns,
// compressed. A document keeps the segments it was loaded from or last saved,
// so that a save encodes only the changes made since.
// Layout 1 (versions 2 and 3) writes text edits' anchors and deletions
// relative to the op and the previous deletion; layout 2 relative to the
// cursor the previous text edit left, and a text's length and its number of
// deletions as one symbol.
// Layout 3 keeps the inserted text out of the columns, compressed on its
// own, so that loading can take the visible text from it.
// Layout 4 leaves out a text insert's anchor wherever the text itself tells
// it (see AnchorGuide).
constexpr std::uint8_t kSegmentLayout = 4;
constexpr std::uint8_t kCursorLayout = 2;
constexpr std::uint8_t kTextPartLayout = 3;
constexpr std::uint8_t kGuidedLayout = 4;

struct Segment {
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> text_packed;  // layout 3: the inserted text
  std::size_t text_len = 0;               // its length uncompressed
  std::uint8_t layout = 1;
  std::size_t raw_len = 0;
  std::size_t first = 0;  // index of the first change
  std::size_t count = 0;
};
using Segments = std::vector<std::shared_ptr<const Segment>>;

// Asks for huge pages under the room `v` has taken, where it spans whole
// ones: a save fills tens of megabytes for the first time, and on a busy
// machine taking them 4 KB at a time costs more than the work.
void advise_huge(const void* p, std::size_t n);
template <class T>
void advise_huge(const std::vector<T>& v) {
  advise_huge(v.data(), v.capacity() * sizeof(T));
}

// Byte buffers handed on from one part of a save to the next (the history
// segments one after another, then the state), so that memory one part has
// filled is filled again by the next rather than taken afresh.
class Buffers {
 public:
  // An empty buffer with room for `n` bytes: the smallest kept that has it,
  // else the largest, grown.
  std::vector<std::uint8_t> take(std::size_t n);
  void give(std::vector<std::uint8_t>&& b);

 private:
  std::vector<std::vector<std::uint8_t>> kept_;
};

// Where inserted characters sit in the history's text (the text parts of the
// segments one after another): stretches of characters with consecutive
// counters of one actor whose bytes follow each other. A stretch of more
// than one character is ASCII, so that a character inside it is found by
// counting. The saved state names its visible text by these places instead
// of holding it a second time.
struct TextPlace {
  // `size` holds the characters of an ASCII stretch, or kWide with the
  // bytes of one character of several.
  static constexpr std::uint32_t kWide = std::uint32_t{1} << 31;
  std::uint64_t counter = 0;
  std::uint64_t offset = 0;  // in bytes
  std::uint32_t actor = 0;
  std::uint32_t size = 0;

  std::uint32_t len() const { return size & kWide ? 1 : size; }  // characters
  std::uint32_t bytes() const { return size & ~kWide; }
  bool ascii() const { return !(size & kWide); }
};
static_assert(sizeof(TextPlace) == 24);

// The places are kept in chunks, each as a save's piece made it: pieces made
// side by side join without being copied. A chunk's offsets are moved on by
// its `shift` when read.
class TextPlaces {
 public:
  // The characters of `bytes` (UTF-8, checked) with counters from `counter`.
  void add(std::uint32_t actor, std::uint64_t counter, std::uint64_t offset,
           std::string_view bytes);
  // Takes the places of `more`, their offsets moved on by `shift`.
  void append(TextPlaces&& more, std::uint64_t shift);
  // The place holding character (actor, counter), its offset moved on, or
  // nothing.
  std::optional<TextPlace> find(std::uint32_t actor, std::uint64_t counter) const;
  void clear() { chunks_.clear(); }
  // Room for `n` more places in the chunk that takes them.
  void reserve_more(std::size_t n);
  std::size_t size() const;

 private:
  struct Chunk {
    std::vector<TextPlace> v;
    std::uint64_t shift = 0;
    std::size_t sorted = 0;  // v[0, sorted) is in (actor, counter) order
  };
  void push(const TextPlace& p);
  void sort() const;
  mutable std::vector<Chunk> chunks_;
  mutable std::size_t last_ = 0;     // the chunk that held the last place found
  mutable std::size_t last_at_ = 0;  // and where in it
};

// Tells where a text insert was put from the text as it stands. In a text,
// a new character goes right after its anchor, past only the characters
// with greater ids already there (inserted at the same place, later or
// concurrently); and whatever is inserted after it between the two has a
// greater id again. So the anchor of a character is the nearest one to its
// left, deleted or not, with a smaller id (the start when there is none).
// Texts keep every character they ever held, so what holds when a change is
// saved still holds when it is read back, whatever was edited in between.
// Ids here use the document's actor indexes.
class AnchorGuide {
 public:
  using TextOf = std::function<const TextSeq*(ObjId)>;
  using Greater = std::function<bool(OpId, OpId)>;
  AnchorGuide(TextOf text_of, Greater greater)
      : text_of_(std::move(text_of)), greater_(std::move(greater)) {}

  // The anchor of character `id` of text `obj` (counter 0: the start), or
  // nothing when `obj` is not a text. The text is taken to hold `id`.
  std::optional<OpId> anchor(ObjId obj, OpId id) const;

 private:
  // A character whose anchor is not the one before it (of the same actor).
  struct Start {
    OpId id;
    OpId anchor;
  };
  // Those characters of a text, in (actor, counter) order.
  const std::vector<Start>* starts(ObjId obj) const;

  TextOf text_of_;
  Greater greater_;
  // Texts with more than a few such characters, kept; another (a message)
  // is looked at again when asked after a different text, in `short_`.
  mutable std::map<ObjId, std::vector<Start>> texts_;
  mutable std::vector<Start> short_;
  mutable std::optional<ObjId> short_of_;  // the text `short_` holds
};

// `places`, when given, receives where the segment's inserted characters sit
// in its text part, from `text_base` on. `guide`, when given, lets anchors
// the texts tell be left out.
// `buffers`, when given, lends the columns their room and takes it back.
std::shared_ptr<const Segment> encode_segment(const detail::History& history, std::uint32_t first,
                                              std::uint32_t last, TextPlaces* places = nullptr,
                                              std::uint64_t text_base = 0,
                                              const AnchorGuide* guide = nullptr,
                                              Buffers* buffers = nullptr);
// Changes [first, last) as `pieces` segments of about equal counts, encoded
// at once on threads of their own (the history is only read meanwhile, and
// nothing else may read it). `guide_for` makes a guide for each thread;
// `places`, when given, receives the places of every piece from `text_base`
// on. Pieces encoded one after another share `buffers`.
Segments encode_segments(const detail::History& history, std::uint32_t first, std::uint32_t last,
                         std::size_t pieces, TextPlaces* places, std::uint64_t text_base,
                         const std::function<AnchorGuide()>& guide_for, Buffers* buffers);

// Whether `threads` more threads would find cores to run on: this process
// may use that many more cores, and the machine has them idle (its cores,
// all of them, less the threads running on them now and less the last
// minute's load). Work split for threads is done on the calling thread
// instead when not: on a busy machine more threads only wait for each
// other.
bool cores_to_spare(std::size_t threads);

// How many bytes of `col` repeat the one before them.
std::size_t repeats(std::span<const std::uint8_t> col);
// Makes saves split their work for threads always or never (nothing: as
// the load allows). The bytes saved are the same either way.
void set_save_threads(std::optional<bool> on);

struct LazyHistory {
  std::size_t count = 0;
  std::vector<std::pair<std::uint32_t, ChangeHash>> heads;
  std::vector<std::uint64_t> seq;  // per actor, at load
};

// Compresses a part of the saved form; parts larger than `fast_from` bytes
// are compressed for speed rather than size.
// The zlib level for a part of `raw` bytes.
int deflate_level(std::size_t raw, std::size_t fast_from);
std::vector<std::uint8_t> deflate_bytes(const std::vector<std::uint8_t>& raw,
                                        std::size_t fast_from);
// Compresses parts as one stream, without joining them first; `fast` trades
// a little size for speed.
std::vector<std::uint8_t> deflate_parts(std::span<const std::span<const std::uint8_t>> parts,
                                        bool fast);
// A layout 3 segment's inserted text, or none when it does not decompress.
std::optional<std::vector<std::uint8_t>> inflate_text(const Segment& seg);
// Rebuilds the changes of a loaded history from its segments; `guide` tells
// the anchors the segments leave out.
Result<void> decode_history(const Segments& segments, const LazyHistory& lazy,
                            const std::vector<ActorId>& actors, const AnchorGuide& guide,
                            detail::History& out);

}  // namespace zarn::crdt::detail
