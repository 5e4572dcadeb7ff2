// The saved form of a whole document: the state that loading needs (each
// part's encoder in save beside its decoder in load), then the history
// segments as the document keeps them.

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/utf8.hpp"
#include "impl.hpp"

namespace zarn::crdt {

namespace {

// References to objects that are checked once the whole state is read, all
// in one pass (ObjIndex::find_all, at the end of load); each with the fault
// to give when it is bad.
struct LaterRefs {
  std::vector<ObjId> ids;
  std::vector<std::pair<ObjKind, const char*>> want;
};

// Reads the state's object ids and values, checked against the actor table
// and the objects (`find` gives the object of an id when it is at hand, or
// null: the reference is then added to `later`). `compact` is the version 4
// layout.
template <class Find>
struct StateReader {
  std::size_t nactors = 0;
  Find find;
  bool compact = false;
  LaterRefs* later = nullptr;

  ObjId id(codec::Reader& rd) const {
    ObjId id;
    id.counter = rd.uvar();
    id.actor = actor(rd);
    return id;
  }
  // An id written as its counter's distance from `near`'s (version 4).
  ObjId id_near(codec::Reader& rd, ObjId near) const {
    if (!compact) return id(rd);
    ObjId id;
    id.counter = near.counter + static_cast<std::uint64_t>(rd.svar());
    id.actor = actor(rd);
    return id;
  }
  std::uint32_t actor(codec::Reader& rd) const {
    auto a = rd.uvar();
    if (a >= nactors) rd.fail();
    return static_cast<std::uint32_t>(a);
  }
  // `here` is the id of the write holding the value, `holder` the object
  // it is written into. An object is made inside one that existed before it,
  // so its counter is greater than its holder's: a saved form that says
  // otherwise (an object inside itself or its own child) is refused.
  // `fault` is what the caller reports when the value is bad.
  bool value(codec::Reader& rd, Cell& v, ObjId here, ObjId holder, const char* fault) const {
    std::uint8_t tag = rd.peek_u8();
    if (tag == kObjRefTag || (compact && tag == kObjHereTag)) {
      rd.u8();
      auto kind = rd.u8();
      ObjId oid = tag == kObjHereTag ? here : id(rd);
      if (oid.counter <= holder.counter || kind > 2) return false;
      if (const Obj* o = find(oid)) {
        if (o->kind != static_cast<ObjKind>(kind)) return false;
      } else {
        later->ids.push_back(oid);
        later->want.emplace_back(static_cast<ObjKind>(kind), fault);
      }
      v = Cell(ObjRef{static_cast<ObjKind>(kind), oid});
      return true;
    }
    Scalar sc;
    if (!detail::get_scalar(rd, sc)) return false;
    v = Cell(sc);
    return true;
  }
};

// Writes ids and values in the version 4 layout.
void put_id_near(std::vector<std::uint8_t>& b, ObjId id, ObjId near) {
  codec::put_svar(b, static_cast<std::int64_t>(id.counter - near.counter));
  codec::put_uvar(b, id.actor);
}

void put_value_at(std::vector<std::uint8_t>& b, const Cell& v, ObjId here) {
  if (v.tag() == Cell::Tag::obj) {
    if (const ObjRef r = v.obj(); r.id == here) {
      b.push_back(kObjHereTag);
      b.push_back(static_cast<std::uint8_t>(r.kind));
      return;
    }
  }
  put_cell(b, v);
}

// Decoders give the reason a part does not read, or nothing.
using Fault = const char*;

// --- a map: each key (by number) with its values (concurrent ones kept) ------

void encode_map(const Obj& o, std::vector<std::uint8_t>& b) {
  codec::put_uvar(b, o.map.size());
  for (const auto& slot : o.map) {
    codec::put_uvar(b, slot.key);
    codec::put_uvar(b, slot.entries.size());
    for (const auto& e : slot.entries.view()) {
      put_id_near(b, e.id, o.id());
      put_value_at(b, e.v, e.id);
    }
  }
}

// Keys come by name (versions 2 and 3) or by number in the key table, whose
// order `rank` gives (version 4).
template <class Find>
Fault decode_map(codec::Reader& sb, const StateReader<Find>& rd, KeyTable& keys,
                 std::span<const std::uint32_t> rank, Arena& arena, Obj& o) {
  FlatMap& map = o.map;
  std::size_t nkeys = sb.count(2);
  map.reserve_in(arena, nkeys);
  std::vector<Entry> many;
  std::uint32_t prev = 0;
  for (std::size_t k = 0; k < nkeys; ++k) {
    std::uint32_t key = 0;
    if (rd.compact) {
      std::uint64_t i = sb.uvar();
      if (i >= rank.size()) return "bad map key";
      key = static_cast<std::uint32_t>(i);
      if (k > 0 && rank[key] <= rank[prev]) return "keys out of order";
      prev = key;
    } else {
      std::string_view name = sb.str();
      if (!map.append(keys, name, Entries())) return "keys out of order";
      key = map.begin()[static_cast<std::ptrdiff_t>(map.size() - 1)].key;
    }
    std::size_t n = sb.count(2);
    if (n == 0) return "empty map key";
    // The values go straight into the key's slot.
    Entries& entries = rd.compact
                           ? map.append_slot(key).entries
                           : map.begin()[static_cast<std::ptrdiff_t>(map.size() - 1)].entries;
    if (n == 1) {  // the usual key: one value, held inline
      Entry& e = entries.fill_one();
      e.id = rd.id_near(sb, o.id());
      if (!rd.value(sb, e.v, e.id, o.id(), "bad map entry")) return "bad map entry";
    } else {
      many.assign(n, Entry{});
      for (auto& e : many) {
        e.id = rd.id_near(sb, o.id());
        if (!rd.value(sb, e.v, e.id, o.id(), "bad map entry")) return "bad map entry";
      }
      entries = Entries(std::move(many));
    }
  }
  return nullptr;
}

// --- a list: every element, tombstones included -------------------------------

void encode_list(const detail::ListSeq& list, std::vector<std::uint8_t>& b) {
  std::size_t n = 0;
  list.for_each([&n](const detail::ListElem&) { ++n; });
  codec::put_uvar(b, n);
  ObjId prev;
  list.for_each([&b, &prev](const detail::ListElem& e) {
    put_id_near(b, e.id, prev);
    prev = e.id;
    b.push_back(e.deleted ? 1 : 0);
    put_id_near(b, e.val_id, e.id);
    put_value_at(b, e.v, e.val_id);
  });
}

template <class Find>
Fault decode_list(codec::Reader& sb, const StateReader<Find>& rd, ObjId holder,
                  detail::ListSeq& list) {
  std::size_t n = sb.count(5);
  ObjId prev;
  for (std::size_t k = 0; k < n; ++k) {
    detail::ListElem e;
    e.id = rd.id_near(sb, prev);
    prev = e.id;
    e.deleted = sb.u8() != 0;
    e.val_id = rd.id_near(sb, e.id);
    if (!rd.value(sb, e.v, e.val_id, holder, "bad list element")) return "bad list element";
    list.append(std::move(e));
  }
  list.seal();
  return nullptr;
}

// --- a text: its runs in s_run, the visible characters of all texts in s_text

// A visible run of a text: what the places of its characters are looked up by.
struct VisibleRun {
  std::uint64_t counter = 0;
  std::uint32_t actor = 0;
  std::uint32_t len = 0;
};

// `visible`, when given, receives the text's visible runs.
void encode_text(const detail::TextSeq& text, Cols& c, std::vector<VisibleRun>* visible) {
  std::size_t nruns = 0;
  text.for_each_run_only([&](const detail::TextRun&) { ++nruns; });
  codec::put_uvar(c[s_run], nruns);
  std::uint64_t prev = 0;
  text.for_each_run_only([&](const detail::TextRun& r) {
    codec::put_svar(c[s_run], static_cast<std::int64_t>(r.counter - prev));
    prev = r.counter + r.len;
    codec::put_uvar(c[s_run_act], r.actor);
    codec::put_uvar(c[s_run_len], std::uint64_t{r.len} * 2 + (r.deleted ? 1 : 0));
    if (visible && !r.deleted) visible->push_back(VisibleRun{r.counter, r.actor, r.len});
  });
}

// The visible characters of a text, as they are.
void encode_chars(const detail::TextSeq& text, std::vector<std::uint8_t>& out) {
  text.for_each_run(
      [&](const detail::TextRun&, std::string_view utf8) { codec::put_chars(out, utf8); });
}

// Where the visible characters of a text sit in the history's text: for each
// visible run, pieces of (start, characters the run has left after the
// piece). A start is written as its distance from where the last piece ended
// moved on by as many bytes as counters lie between the two (the history's
// text follows the counters of the characters typed); `end` and `next` carry
// the last piece's end and the counter after it. False when a character is
// not placed.
bool place_run(const VisibleRun& r, const TextPlaces& places, std::uint64_t& end, ObjId& next,
               std::vector<std::uint8_t>& out) {
  std::uint64_t counter = r.counter;
  std::uint32_t left = r.len;
  while (left > 0) {
    const auto p = places.find(r.actor, counter);
    if (!p || (!p->ascii() && counter != p->counter)) return false;
    const auto skip = static_cast<std::uint32_t>(counter - p->counter);
    const std::uint32_t take = std::min(left, p->len() - skip);
    const std::uint64_t at = p->offset + skip;
    codec::put_svar(out, static_cast<std::int64_t>(at - (end + counter - next.counter)));
    left -= take;
    codec::put_uvar(out, left);
    end = at + (p->ascii() ? take : p->bytes());
    counter += take;
    next.counter = counter;
  }
  return true;
}

bool encode_places(const detail::TextSeq& text, const TextPlaces& places, std::uint64_t& end,
                   ObjId& next, std::vector<std::uint8_t>& out) {
  bool ok = true;
  text.for_each_run_only([&](const detail::TextRun& r) {
    if (r.deleted || !ok) return;
    ok = place_run(VisibleRun{r.counter, r.actor, r.len}, places, end, next, out);
  });
  return ok;
}

// Gives each visible run of a text its characters: from the state's own text
// (`places` null), or from the history's text at the places the state names,
// which are kept for the next save.
struct TextSource {
  std::string_view text;
  std::size_t at = 0;  // the state's own text: where the next run's begin
  codec::Reader* places = nullptr;
  std::uint64_t end = 0;   // where the last piece ended
  std::uint64_t next = 0;  // the counter after its last character
  TextPlaces* found = nullptr;

  // The bytes of `n` characters of `text` from `from`, or none.
  std::optional<std::size_t> span(std::size_t from, std::uint32_t n) const {
    std::size_t e = from;
    for (std::uint32_t got = 0; got < n; ++got) {
      if (e >= text.size()) return std::nullopt;
      ++e;
      while (e < text.size() && (static_cast<unsigned char>(text[e]) & 0xc0) == 0x80) ++e;
    }
    return e - from;
  }
  // The bytes of `n` characters of `text` from `from` when they are there
  // and are well-formed UTF-8, or none (one pass for both).
  std::optional<std::size_t> valid_span(std::size_t from, std::uint32_t n) const {
    std::size_t e = from;
    for (std::uint32_t got = 0; got < n; ++got) {
      if (e >= text.size()) return std::nullopt;
      if (static_cast<unsigned char>(text[e]) < 0x80) {
        ++e;
        continue;
      }
      const std::size_t len = utf8::sequence_length(text, e);
      if (len == 0) return std::nullopt;
      e += len;
    }
    return e - from;
  }

  // Appends the run's characters (UTF-8) to `chars`.
  Fault chars_of(const detail::TextRun& run, std::string& chars) {
    if (!places) {
      auto n = span(at, run.len);
      if (!n) return "text too short";
      chars.append(text.substr(at, *n));
      at += *n;
      return nullptr;
    }
    std::uint64_t counter = run.counter;
    std::uint64_t left = run.len;
    while (left > 0) {
      std::uint64_t from = end + counter - next + static_cast<std::uint64_t>(places->svar());
      std::uint64_t rest = places->uvar();
      if (places->failed() || rest >= left || from > text.size()) return "bad text place";
      auto take = static_cast<std::uint32_t>(left - rest);
      auto n = valid_span(static_cast<std::size_t>(from), take);
      if (!n) return "bad text place";
      std::string_view bytes = text.substr(static_cast<std::size_t>(from), *n);
      chars.append(bytes);
      found->add(run.actor, counter, from, bytes);
      end = from + *n;
      counter += take;
      next = counter;
      left = rest;
    }
    return nullptr;
  }
};

// What decode_text reads a text into before the text takes it whole.
struct TextScratch {
  std::vector<std::pair<detail::TextRun, std::size_t>> runs;  // with where their characters end
  std::string chars;
};

Fault decode_text(codec::Reader& sr, codec::Reader& sa, codec::Reader& sl, std::size_t nactors,
                  TextSource& source, TextScratch& scratch, detail::TextSeq& text) {
  std::size_t n = sr.count(1);
  std::uint64_t prev = 0;
  scratch.runs.clear();
  scratch.chars.clear();
  for (std::size_t k = 0; k < n; ++k) {
    detail::TextRun run;
    run.counter = prev + static_cast<std::uint64_t>(sr.svar());
    auto a = sa.uvar();
    auto ld = sl.uvar();
    if (sa.failed() || sl.failed()) sr.fail();
    if (sr.failed() || a >= nactors || ld < 2 || ld / 2 > 0xffffffffu) return "bad text run";
    run.actor = static_cast<std::uint32_t>(a);
    run.len = static_cast<std::uint32_t>(ld / 2);
    run.deleted = (ld & 1) != 0;
    prev = run.counter + run.len;
    if (!run.deleted) {
      if (Fault f = source.chars_of(run, scratch.chars)) return f;
    }
    scratch.runs.emplace_back(run, scratch.chars.size());
  }
  text.reserve(n, scratch.chars.size());
  std::size_t from = 0;
  for (const auto& [run, end] : scratch.runs) {
    text.append_run(run, std::string_view(scratch.chars).substr(from, end - from));
    from = end;
  }
  text.seal();
  return nullptr;
}

// --- changes waiting for their dependencies ---------------------------------

void encode_waiting(const WaitingChanges& waiting, std::vector<std::uint8_t>& w) {
  codec::put_uvar(w, waiting.size());
  waiting.for_each([&w](const DecodedChange& c) {
    codec::put_uvar(w, c.bytes.size());
    codec::put_bytes(w, c.bytes);
  });
}

Fault decode_waiting(codec::Reader& w, std::vector<DecodedChange>& waiting) {
  std::size_t n = w.count(1);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = w.bytes(w.count(1));
    auto d = detail::decode_change(std::vector<std::uint8_t>(b.begin(), b.end()));
    if (!d) return "bad waiting change";
    waiting.push_back(std::move(*d));
  }
  return w.failed() ? "bad waiting changes" : nullptr;
}

// --- the file: header, compressed state, history segments, checksum ----------

std::vector<std::uint8_t> write_file(std::size_t raw_state_len, const std::vector<std::uint8_t>& z,
                                     const Segments& segments) {
  std::size_t total = 64 + z.size();
  for (const auto& seg : segments) total += seg->packed.size() + seg->text_packed.size() + 24;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  advise_huge(out);
  out.assign(std::begin(kMagic), std::end(kMagic));
  out.push_back(kSaveVersion);
  codec::put_uvar(out, raw_state_len);
  codec::put_uvar(out, z.size());
  codec::put_bytes(out, z);
  codec::put_uvar(out, segments.size());
  for (const auto& seg : segments) {
    codec::put_uvar(out, seg->count);
    out.push_back(seg->layout);
    codec::put_uvar(out, seg->raw_len);
    codec::put_uvar(out, seg->packed.size());
    codec::put_bytes(out, seg->packed);
    if (seg->layout >= kTextPartLayout) {
      codec::put_uvar(out, seg->text_len);
      codec::put_uvar(out, seg->text_packed.size());
      codec::put_bytes(out, seg->text_packed);
    }
  }
  auto sum = codec::sha256(out);
  codec::put_bytes(out, sum);
  return out;
}

// Inflates a zlib stream into exactly `out`. The stream's own checksum is
// not worked out again: the whole file's SHA-256 was checked before any part
// of it is read.
bool inflate_into(std::span<const std::uint8_t> z, std::span<std::uint8_t> out) {
  constexpr std::size_t kWhole = 0xffffffffu;  // what one call can be given
  if (z.size() > kWhole || out.size() > kWhole) {
    uLongf got = static_cast<uLongf>(out.size());
    return uncompress(out.data(), &got, z.data(), static_cast<uLong>(z.size())) == Z_OK &&
           got == out.size();
  }
  // The header: deflate, a window of at most 32 KB, no preset dictionary.
  if (z.size() < 2 + 4 || (z[0] & 0x0f) != 8 || (z[0] >> 4) > 7 || (z[1] & 0x20) != 0 ||
      ((z[0] << 8) | z[1]) % 31 != 0) {
    return false;
  }
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  std::uint8_t none = 0;  // room for an empty part's stream to end in
  zs.next_in = const_cast<Bytef*>(z.data() + 2);
  zs.avail_in = static_cast<uInt>(z.size() - 2);
  zs.next_out = out.empty() ? &none : out.data();
  zs.avail_out = out.empty() ? 1 : static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const bool ok = rc == Z_STREAM_END && zs.total_out == out.size() && zs.avail_in == 4;
  inflateEnd(&zs);
  return ok;
}

struct FileParts {
  std::unique_ptr<std::uint8_t[]> state;  // decompressed, `state_len` bytes
  std::size_t state_len = 0;
  std::vector<Segment> segments;  // a version 2 file: one, its count still 0
  std::uint8_t version = 0;
};

Result<FileParts> corrupt_file(std::string what) {
  return fail(Errc::corrupt, "saved document: " + std::move(what));
}

// Adds a history segment as the file lists it; false when its lengths could
// not be what it packs (deflate shrinks no part more than about 1000-fold) or
// its layout is unknown.
bool add_segment(std::vector<Segment>& segs, std::span<const std::uint8_t> packed,
                 std::uint64_t len, std::uint64_t count, std::uint8_t layout) {
  if (len > kMaxRaw || len / 1100 > packed.size() || count > kMaxRaw) return false;
  if (layout < 1 || layout > kSegmentLayout) return false;
  Segment seg;
  seg.layout = layout;
  seg.packed.assign(packed.begin(), packed.end());
  seg.raw_len = static_cast<std::size_t>(len);
  seg.first = segs.empty() ? 0 : segs.back().first + segs.back().count;
  seg.count = static_cast<std::size_t>(count);
  segs.push_back(std::move(seg));
  return true;
}

// The list of history segments, each with its text part from layout 3 on;
// the list ends the file's body. A version 2 file holds one part whose
// count comes with the state.
bool read_segment_list(codec::Reader& r, std::uint8_t version, std::vector<Segment>& segs) {
  if (version == kOneHistoryVersion) {
    std::uint64_t len = r.uvar();
    return add_segment(segs, r.bytes(r.remaining()), len, 0, 1);
  }
  bool ok = true;
  std::size_t n = r.count(3);
  for (std::size_t i = 0; i < n && ok && !r.failed(); ++i) {
    std::uint64_t count = r.uvar();
    std::uint8_t layout = version >= kCompactVersion ? r.u8() : 1;
    std::uint64_t len = r.uvar();
    ok = add_segment(segs, r.bytes(r.count(1)), len, count, layout);
    if (ok && layout >= kTextPartLayout) {
      std::uint64_t text_len = r.uvar();
      auto packed = r.bytes(r.count(1));
      ok = text_len <= kMaxRaw && text_len / 1100 <= packed.size();
      segs.back().text_len = static_cast<std::size_t>(text_len);
      segs.back().text_packed.assign(packed.begin(), packed.end());
    }
  }
  return ok && r.at_end();
}

// The file: a known magic and version, a whole-file checksum that matches,
// then the compressed state and the segment list, each of a length the
// bytes can hold. Nothing of the body is read before the checksum is.
Result<FileParts> read_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic + 1 ||
      !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return corrupt_file("not a saved document");
  }
  FileParts f;
  f.version = bytes[sizeof kMagic];
  if (f.version != kSaveVersion && f.version != kCompactVersion && f.version != kSegmentsVersion &&
      f.version != kOneHistoryVersion) {
    return fail(Errc::unsupported_version, "saved form version " + std::to_string(f.version));
  }
  if (bytes.size() < sizeof kMagic + 1 + 32) return corrupt_file("truncated");
  auto body = bytes.first(bytes.size() - 32);
  auto sum = codec::sha256(body);
  if (!std::equal(sum.begin(), sum.end(), bytes.end() - 32)) {
    return corrupt_file("checksum mismatch");
  }
  codec::Reader r(body.subspan(sizeof kMagic + 1));
  std::uint64_t raw_len = r.uvar();
  auto z = r.bytes(r.count(1));
  const bool ok = read_segment_list(r, f.version, f.segments);
  if (r.failed() || !ok || raw_len > kMaxRaw || raw_len / 1100 > z.size()) {
    return corrupt_file("bad length");
  }
  f.state_len = static_cast<std::size_t>(raw_len);
  f.state = std::make_unique_for_overwrite<std::uint8_t[]>(f.state_len);
  if (!inflate_into(z, std::span(f.state.get(), f.state_len))) {
    return corrupt_file("does not decompress");
  }
  return f;
}

}  // namespace

// Writes a document's state into the state columns, section by section,
// then the file: the compressed state followed by the history segments as
// the document keeps them.
class StateWriter {
 public:
  explicit StateWriter(const Document::Impl& im) : im_(im) {}
  // What does not need the history's saved form (it reads the document
  // only, and may run while the history is encoded); then the rest. When
  // the history is encoded already (`encoded`), the places of each text's
  // characters are written as the text is, while it is at hand.
  void begin(bool encoded, Buffers* buffers = nullptr);
  std::vector<std::uint8_t> finish();

 private:
  void objects();
  bool by_place() const;
  void text_source();
  void summary();
  std::vector<std::uint8_t> pack();

  const Document::Impl& im_;
  Cols c_;
  std::size_t nactors_ = 0;
  // Where the places are written with the texts: whether all were placed.
  bool placing_ = false;
  bool placed_ = false;
  std::uint64_t place_end_ = 0;
  ObjId place_next_;
  // Otherwise the texts' visible runs, for the places written once the
  // history is encoded.
  std::vector<VisibleRun> visible_;
};

void StateWriter::begin(bool encoded, Buffers* buffers) {
  // Room taken once, so that a large state is not copied over and over as
  // its columns grow: what the last save or the load had, else as much as
  // the objects and the history suggest (room never written costs nothing).
  std::array<std::size_t, n_cols> want{};
  const std::size_t objs = im_.objs.size();
  const std::size_t history =
      im_.history.record_bytes(0, static_cast<std::uint32_t>(im_.history.size()));
  want[s_obj] = objs * 4;
  want[s_body] = objs * 8 + history;
  want[s_run] = objs;
  want[s_run_act] = objs / 2;
  want[s_run_len] = objs / 2;
  want[s_text_at] = objs * 2;
  Buffers own;
  Buffers& from = buffers ? *buffers : own;
  for (std::size_t i :
       {s_body, s_obj, s_text_at, s_run, s_run_len, s_run_act, s_text, w_changes, m_meta, s_keys}) {
    const std::size_t hint = im_.save_hint[i] + im_.save_hint[i] / 8;
    c_[i] = from.take(hint > 0 ? hint : want[i]);
  }
  placing_ = encoded && by_place();
  if (placing_) {
    placed_ = true;
    c_[s_text_at].push_back(1);
  }
  objects();
  encode_waiting(im_.waiting, c_[w_changes]);
  // The map keys, each once, in the order of their numbers.
  codec::put_uvar(c_[s_keys], im_.key_table.size());
  for (std::size_t k = 0; k < im_.key_table.size(); ++k) {
    codec::put_str(c_[s_keys], im_.key_table.name(static_cast<std::uint32_t>(k)));
  }
}

std::vector<std::uint8_t> StateWriter::finish() {
  text_source();
  summary();
  return pack();
}

// The object table (the root implied first, each other id near the one
// before it, with its kind), then each object's body in table order.
void StateWriter::objects() {
  codec::put_uvar(c_[s_obj], im_.objs.size());
  for (std::size_t i = 1; i < im_.objs.size(); ++i) {
    put_id_near(c_[s_obj], im_.objs[i].id(), im_.objs[i - 1].id());
    c_[s_obj].push_back(static_cast<std::uint8_t>(im_.objs[i].kind));
  }
  for (const auto& o : im_.objs) {
    switch (o.kind) {
      case ObjKind::map:
        encode_map(o, c_[s_body]);
        break;
      case ObjKind::list:
        encode_list(o.list, c_[s_body]);
        break;
      case ObjKind::text:
        encode_text(*o.text, c_, placing_ ? nullptr : &visible_);
        if (placed_) {
          placed_ = encode_places(*o.text, im_.text_places, place_end_, place_next_, c_[s_text_at]);
        }
        break;
    }
  }
}

// Whether the visible text can be named by its place in the history's text:
// every segment keeps its text apart and the places are known.
bool StateWriter::by_place() const {
  bool by_place = im_.placed;
  for (const auto& seg : im_.segments) by_place = by_place && seg->layout >= kTextPartLayout;
  return by_place;
}

// The visible text: named by its place in the history's text when every
// segment keeps its text apart and every visible character is placed, else
// held here.
void StateWriter::text_source() {
  if (placing_ && placed_) return;
  bool by_place = !placing_ && this->by_place();
  if (by_place) {
    c_[s_text_at].push_back(1);
    std::uint64_t end = 0;
    ObjId next;
    // The texts' visible runs as the objects' pass kept them, one after
    // another (each text's runs are not looked up again).
    for (const VisibleRun& r : visible_) {
      if (!place_run(r, im_.text_places, end, next, c_[s_text_at])) {
        by_place = false;
        break;
      }
    }
  }
  if (!by_place) {
    c_[s_text_at].clear();
    for (const auto& o : im_.objs) {
      if (o.kind == ObjKind::text) encode_chars(*o.text, c_[s_text]);
    }
  }
}

// Enough to use the document before its history is decoded: the heads with
// their hashes, each actor's sequence and op counters, the greatest op.
// Trailing actors that never wrote are left out.
void StateWriter::summary() {
  nactors_ = im_.actors.size();
  while (nactors_ > 0 && im_.actor_seq[nactors_ - 1] == 0) --nactors_;
  auto& m = c_[m_meta];
  codec::put_uvar(m, im_.heads.size());
  for (auto h : im_.heads) {
    codec::put_uvar(m, h);
    codec::put_bytes(m, im_.head_hash(h));
  }
  for (std::size_t i = 0; i < nactors_; ++i) {
    codec::put_uvar(m, im_.actor_seq[i]);
    codec::put_uvar(m, im_.actor_end_op[i]);
  }
  codec::put_uvar(m, im_.max_op);
}

// The actor table (actors keep their table positions: object ids name
// them by index) and the change count, then each column after its length,
// compressed as one part.
std::vector<std::uint8_t> StateWriter::pack() {
  std::vector<std::uint8_t> head;
  codec::put_uvar(head, nactors_);
  for (std::size_t i = 0; i < nactors_; ++i) codec::put_bytes(head, im_.actors[i]);
  codec::put_uvar(head, im_.history.size());
  std::vector<std::vector<std::uint8_t>> lens(kStateEnd);
  std::vector<std::span<const std::uint8_t>> parts{head};
  std::size_t raw_len = head.size();
  for (std::size_t i = s_obj; i < kStateEnd; ++i) {
    codec::put_uvar(lens[i], c_[i].size());
    parts.emplace_back(lens[i]);
    parts.emplace_back(c_[i]);
    raw_len += lens[i].size() + c_[i].size();
    im_.save_hint[i] = c_[i].size();
  }
  // The state is compressed again at every save: past a megabyte, for speed.
  auto z = deflate_parts(parts, raw_len > (std::size_t{1} << 20));
  return write_file(raw_len, z, im_.segments);
}

// Reads a saved state into a new document, section by section; each
// section's reader states what it checks. A state that fails a check is
// refused whole.
class StateLoader {
 public:
  StateLoader(FileParts& file, Document::Impl& im)
      : file_(file),
        im_(im),
        raw_(file.state.get(), file.state_len),
        compact_(file.version >= kCompactVersion) {}
  Result<void> load();

 private:
  Result<void> actors(codec::Reader& r);
  Result<void> columns(codec::Reader& r);
  Result<void> segments();
  Result<void> summary();
  Result<void> key_table();
  Result<void> object_table();
  Result<void> text_source();
  Result<void> bodies();
  Result<void> ends();
  Result<void> waiting();

  static Result<void> corrupt(std::string what) {
    return fail(Errc::corrupt, "saved document: " + std::move(what));
  }
  // A count whose items sit in other columns: bounded by the data there is.
  std::size_t count(codec::Reader& rd) const {
    std::uint64_t n = rd.uvar();
    if (n > raw_.size()) {
      rd.fail();
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
  // Objects are listed in the order they were made, and an object's own
  // objects are usually made right after it: a few places past the object
  // being read are looked at; the others are looked up together at the end.
  const Obj* near(ObjId id) const {
    const std::size_t end = std::min(im_.objs.size(), reading_ + 9);
    for (std::size_t i = reading_ + 1; i < end; ++i) {
      if (im_.objs[i].id() == id) return &im_.objs[i];
    }
    return nullptr;
  }

  FileParts& file_;
  Document::Impl& im_;
  const std::span<const std::uint8_t> raw_;
  const bool compact_;  // version 4 on
  std::size_t nactors_ = 0;
  std::size_t nchanges_ = 0;
  std::array<codec::Reader, n_cols> c_;
  std::vector<std::uint32_t> rank_;  // each key's place in byte order (version 4)
  TextSource source_;
  std::unique_ptr<char[]> history_text_;
  LaterRefs later_;
  std::size_t reading_ = 0;  // the object whose body is being read
};

Result<void> StateLoader::load() {
  codec::Reader r(raw_);
  im_.actors.clear();
  im_.actor_index.clear();
  im_.actor_seq.clear();
  im_.actor_end_op.clear();
  ZARN_TRY(actors(r));
  ZARN_TRY(columns(r));
  ZARN_TRY(segments());
  if (nchanges_ == 0 && nactors_ > 0) return corrupt("actors without changes");
  if (nchanges_ > 0) ZARN_TRY(summary());
  ZARN_TRY(key_table());
  ZARN_TRY(object_table());
  ZARN_TRY(text_source());
  ZARN_TRY(bodies());
  ZARN_TRY(ends());
  return waiting();
}

// The actor table: 16 bytes each, no actor twice. Then the change count,
// which the history segments must cover exactly (see segments()).
Result<void> StateLoader::actors(codec::Reader& r) {
  nactors_ = r.count(16);
  for (std::size_t i = 0; i < nactors_; ++i) {
    auto b = r.bytes(16);
    ActorId a{};
    std::copy(b.begin(), b.end(), a.begin());
    if (r.failed() || im_.intern(a) != i) return corrupt("bad actor table");
  }
  std::uint64_t nchanges = r.uvar();
  if (nchanges > kMaxRaw) return corrupt("bad change count");
  nchanges_ = static_cast<std::size_t>(nchanges);
  return {};
}

// The column table: every column of the version, each within the state,
// and nothing after them.
Result<void> StateLoader::columns(codec::Reader& r) {
  for (std::size_t i = s_obj; i < (compact_ ? kStateEnd : kOldStateEnd); ++i) {
    c_[i] = codec::Reader(r.bytes(r.count(1)));
    im_.save_hint[i] = c_[i].remaining();
  }
  if (r.failed() || !r.at_end()) return corrupt("bad column table");
  return {};
}

// The history segments, kept as they are (decoded on first use): together
// they hold exactly the state's number of changes.
Result<void> StateLoader::segments() {
  std::vector<Segment>& segs = file_.segments;
  if (file_.version == kOneHistoryVersion) segs.back().count = nchanges_;
  std::size_t covered = 0;
  for (auto& seg : segs) {
    covered += seg.count;
    if (seg.count > 0) im_.segments.push_back(std::make_shared<const Segment>(std::move(seg)));
  }
  if (covered != nchanges_) return corrupt("history segments do not match the changes");
  im_.segmented = nchanges_;
  return {};
}

// The history summary: heads that are changes of the history, with their
// hashes; each actor's sequence number (under 2^32) and op counter; the
// greatest op. There is a head, and the last actor listed wrote (a save
// leaves out the trailing actors that never did).
Result<void> StateLoader::summary() {
  auto lazy = std::make_shared<LazyHistory>();
  lazy->count = nchanges_;
  auto& mm = c_[m_meta];
  std::size_t nheads = mm.count(33);
  for (std::size_t i = 0; i < nheads; ++i) {
    std::uint64_t idx = mm.uvar();
    auto h = mm.bytes(32);
    ChangeHash hash{};
    if (mm.failed() || idx >= nchanges_) return corrupt("bad heads");
    std::copy(h.begin(), h.end(), hash.begin());
    lazy->heads.emplace_back(static_cast<std::uint32_t>(idx), hash);
    im_.heads.push_back(static_cast<std::uint32_t>(idx));
  }
  for (std::size_t i = 0; i < im_.actors.size(); ++i) {
    im_.actor_seq[i] = mm.uvar();
    im_.actor_end_op[i] = mm.uvar();
    if (im_.actor_seq[i] >= (std::uint64_t{1} << 32)) mm.fail();
  }
  im_.max_op = mm.uvar();
  if (mm.failed() || !mm.at_end() || nheads == 0 || nactors_ == 0 ||
      im_.actor_seq[nactors_ - 1] == 0) {
    return corrupt("bad history summary");
  }
  lazy->seq = im_.actor_seq;
  im_.history = detail::History(nchanges_);
  im_.lazy = std::move(lazy);
  return {};
}

// The key table (version 4): UTF-8 names, each once. Maps name keys by
// their number here; `rank_` gives each key's place in byte order.
Result<void> StateLoader::key_table() {
  if (!compact_) return {};
  auto& sk = c_[s_keys];
  std::size_t nkeys = sk.count(1);
  for (std::size_t k = 0; k < nkeys; ++k) {
    std::string_view name = sk.str();
    if (sk.failed() || !codec::valid_utf8(name) || im_.key_table.intern(name) != k) {
      return corrupt("bad key table");
    }
  }
  if (!sk.at_end()) return corrupt("bad key table");
  std::vector<std::uint32_t> order(nkeys);
  for (std::size_t k = 0; k < nkeys; ++k) order[k] = static_cast<std::uint32_t>(k);
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return im_.key_table.name(a) < im_.key_table.name(b);
  });
  rank_.resize(nkeys);
  for (std::size_t k = 0; k < nkeys; ++k) rank_[order[k]] = static_cast<std::uint32_t>(k);
  return {};
}

// The object table: the root (implied) and then objects of known kinds
// with ids of known actors, none the root's, no id twice.
Result<void> StateLoader::object_table() {
  auto& so = c_[s_obj];
  std::size_t nobjs = count(so);
  if (nobjs == 0) return corrupt("no root");
  // Ids only: no value is read here.
  const StateReader<std::nullptr_t> rd{im_.actors.size(), nullptr, compact_, nullptr};
  ObjId prev = ObjId::root();
  bool increasing = true;
  for (std::size_t i = 1; i < nobjs; ++i) {
    ObjId id = rd.id_near(so, prev);
    auto kind = so.u8();
    if (so.failed() || kind > 2 || id.counter == 0) return corrupt("bad object table");
    increasing = increasing && (id.counter > prev.counter ||
                                (id.counter == prev.counter && id.actor > prev.actor));
    prev = id;
    im_.load_obj(id, static_cast<ObjKind>(kind));
  }
  if (!im_.index_loaded(increasing)) return corrupt("bad object table");
  return {};
}

// The visible text: the state's own (UTF-8), or the history's at the places
// the state names, when every segment keeps its text apart and each text
// part inflates to its stated length.
Result<void> StateLoader::text_source() {
  if (c_[s_text_at].at_end()) {
    auto t = c_[s_text].bytes(c_[s_text].remaining());
    source_.text = std::string_view(reinterpret_cast<const char*>(t.data()), t.size());
    if (!codec::valid_utf8(source_.text)) return corrupt("bad text");
    im_.placed = nchanges_ == 0;
    return {};
  }
  if (c_[s_text_at].u8() != 1) return corrupt("bad text places");
  // The segments' texts one after another, each inflated in place.
  std::size_t total = 0;
  for (const auto& seg : im_.segments) {
    if (seg->layout < kTextPartLayout) return corrupt("bad text places");
    total += seg->text_len;
  }
  history_text_ = std::make_unique_for_overwrite<char[]>(total);
  auto* at = reinterpret_cast<std::uint8_t*>(history_text_.get());
  for (const auto& seg : im_.segments) {
    if (!inflate_into(seg->text_packed, std::span(at, seg->text_len))) {
      return corrupt("history text does not decompress");
    }
    at += seg->text_len;
  }
  source_.places = &c_[s_text_at];
  source_.found = &im_.text_places;
  // A piece takes at least two bytes, and typing makes one place of most.
  im_.text_places.reserve_more(c_[s_text_at].remaining() / 2);
  source_.text = std::string_view(history_text_.get(), total);
  return {};
}

// Each object's body in table order: map keys in order, list elements and
// text runs of known actors, values of known tags, objects held by objects
// made before them (see StateReader::value), visible characters from the
// text source.
Result<void> StateLoader::bodies() {
  auto find = [this](ObjId id) { return near(id); };
  const StateReader<decltype(find)> rd{im_.actors.size(), find, compact_, &later_};
  auto& sb = c_[s_body];
  TextScratch scratch;
  for (; reading_ < im_.objs.size(); ++reading_) {
    Obj& o = im_.objs[reading_];
    Fault fault = nullptr;
    switch (o.kind) {
      case ObjKind::map:
        fault = decode_map(sb, rd, im_.key_table, rank_, im_.arena, o);
        break;
      case ObjKind::list:
        fault = decode_list(sb, rd, o.id(), o.list);
        break;
      case ObjKind::text:
        fault = compact_ ? decode_text(c_[s_run], c_[s_run_act], c_[s_run_len], im_.actors.size(),
                                       source_, scratch, *o.text)
                         : decode_text(c_[s_run], c_[s_run], c_[s_run], im_.actors.size(), source_,
                                       scratch, *o.text);
        break;
    }
    if (fault) return corrupt(fault);
  }
  return {};
}

// What the bodies leave: the state's own text used up, every object
// referred to there with the kind it was named with, every column read
// whole.
Result<void> StateLoader::ends() {
  if (!source_.places && source_.at != source_.text.size()) return corrupt("text too long");
  Fault bad_ref = nullptr;
  im_.obj_index.find_all(later_.ids, im_.objs, [&](std::size_t i, std::optional<std::uint32_t> o) {
    if (!bad_ref && (!o || im_.objs[*o].kind != later_.want[i].first)) {
      bad_ref = later_.want[i].second;
    }
  });
  if (bad_ref) return corrupt(bad_ref);
  for (std::size_t i = s_obj; i < w_changes; ++i) {
    if (c_[i].failed() || !c_[i].at_end()) return corrupt("bad document state");
  }
  if (c_[s_keys].failed()) return corrupt("bad key table");
  for (std::size_t i : {s_run_act, s_run_len, s_text_at}) {
    if (c_[i].failed() || !c_[i].at_end()) return corrupt("bad text runs");
  }
  return {};
}

// Changes that waited for their dependencies: each decodes as a change, and
// waits again for what it still lacks. The loaded document writes as an
// actor of its own.
Result<void> StateLoader::waiting() {
  std::vector<DecodedChange> waiting;
  if (Fault fault = decode_waiting(c_[w_changes], waiting)) return corrupt(fault);
  im_.self = im_.intern(random_actor());
  for (auto& w : waiting) {
    if (!im_.waiting.contains(w.hash)) im_.wait_for_deps(std::move(w), 0);
  }
  return {};
}

std::vector<std::uint8_t> Document::save() {
  impl_->commit(0);
  StateWriter state(*impl_);
  auto& im = *impl_;
  const auto fresh = [&im] {
    const std::size_t count = im.history.size() - im.segmented;
    return count >= Impl::kPieceChanges ||
           (count > 0 && im.history.record_bytes(static_cast<std::uint32_t>(im.segmented),
                                                 static_cast<std::uint32_t>(im.history.size())) >=
                             Impl::kPieceBytes);
  };
  if (!im.lazy && fresh() && detail::cores_to_spare(Impl::kMaxPieces)) {
    // A long history not saved yet (or a large change): the state's objects
    // are written while it is encoded (both only read the document and its
    // history).
    std::thread objects([&state] { state.begin(false); });
    im.extend_segments();
    objects.join();
  } else {
    // The history's columns lend their room to the state's.
    detail::Buffers buffers;
    im.extend_segments(&buffers);
    state.begin(true, &buffers);
  }
  return state.finish();
}

Result<void> Document::check_history() const {
  return impl_->ensure_history();
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes) {
  auto file = ZARN_TRY(read_file(bytes));
  auto impl = std::make_unique<Impl>(ActorId{});
  ZARN_TRY(StateLoader(file, *impl).load());
  return Document(std::move(impl));
}

}  // namespace zarn::crdt
