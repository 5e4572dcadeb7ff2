// The saved form of a whole document: the state that loading needs (each
// part's encoder in save beside its decoder in load), then the history
// segments as the document keeps them.

#include <zlib.h>

#include <algorithm>
#include <functional>

#include "impl.hpp"

namespace zarn::crdt {

namespace {

// Reads the state's object ids and values, checked against the actor table
// and the objects made so far (`find` gives the object of an id, or null).
template <class Find>
struct StateReader {
  std::size_t nactors = 0;
  Find find;

  ObjId id(codec::Reader& rd) const {
    ObjId id;
    id.counter = rd.uvar();
    auto a = rd.uvar();
    if (a >= nactors) rd.fail();
    id.actor = static_cast<std::uint32_t>(a);
    return id;
  }
  bool value(codec::Reader& rd, Value& v) const {
    if (rd.peek_u8() == kObjRefTag) {
      rd.u8();
      auto kind = rd.u8();
      ObjId oid = id(rd);
      const Obj* o = find(oid);
      if (kind > 2 || !o || o->kind != static_cast<ObjKind>(kind)) return false;
      v = ObjRef{static_cast<ObjKind>(kind), oid};
      return true;
    }
    Scalar sc;
    if (!detail::get_scalar(rd, sc)) return false;
    v = std::move(sc);
    return true;
  }
};

// Decoders give the reason a part does not read, or nothing.
using Fault = const char*;

// --- a map: each key with its values (concurrent ones kept) ----------------

void encode_map(const FlatMap& map, const KeyTable& keys, std::vector<std::uint8_t>& b) {
  codec::put_uvar(b, map.size());
  for (const auto& slot : map) {
    codec::put_str(b, keys.name(slot.key));
    codec::put_uvar(b, slot.entries.size());
    for (const auto& e : slot.entries.view()) {
      codec::put_uvar(b, e.id.counter);
      codec::put_uvar(b, e.id.actor);
      put_value(b, e.v);
    }
  }
}

template <class Find>
Fault decode_map(codec::Reader& sb, const StateReader<Find>& rd, KeyTable& keys, FlatMap& map) {
  std::size_t nkeys = sb.count(2);
  map.reserve(nkeys);
  std::vector<Entry> many;
  for (std::size_t k = 0; k < nkeys; ++k) {
    std::string_view key = sb.str();
    std::size_t n = sb.count(3);
    if (n == 0) return "empty map key";
    Entries entries;
    if (n == 1) {  // the usual key: one value, held inline
      Entry e;
      e.id = rd.id(sb);
      if (!rd.value(sb, e.v)) return "bad map entry";
      entries = Entries(std::move(e));
    } else {
      many.assign(n, Entry{});
      for (auto& e : many) {
        e.id = rd.id(sb);
        if (!rd.value(sb, e.v)) return "bad map entry";
      }
      entries = Entries(std::move(many));
    }
    if (!map.append(keys, key, std::move(entries))) return "keys out of order";
  }
  return nullptr;
}

// --- a list: every element, tombstones included -------------------------------

void encode_list(const detail::ListSeq& list, std::vector<std::uint8_t>& b) {
  std::size_t n = 0;
  list.for_each([&n](const detail::ListElem&) { ++n; });
  codec::put_uvar(b, n);
  list.for_each([&b](const detail::ListElem& e) {
    codec::put_uvar(b, e.id.counter);
    codec::put_uvar(b, e.id.actor);
    b.push_back(e.deleted ? 1 : 0);
    codec::put_uvar(b, e.val_id.counter);
    codec::put_uvar(b, e.val_id.actor);
    put_value(b, e.v);
  });
}

template <class Find>
Fault decode_list(codec::Reader& sb, const StateReader<Find>& rd, detail::ListSeq& list) {
  std::size_t n = sb.count(5);
  for (std::size_t k = 0; k < n; ++k) {
    detail::ListElem e;
    e.id = rd.id(sb);
    e.deleted = sb.u8() != 0;
    e.val_id = rd.id(sb);
    if (!rd.value(sb, e.v)) return "bad list element";
    list.append(std::move(e));
  }
  list.seal();
  return nullptr;
}

// --- a text: its runs in s_run, the visible characters of all texts in s_text

void encode_text(const detail::TextSeq& text, Cols& c) {
  std::size_t nruns = 0;
  text.for_each_run([&](const detail::TextRun&, std::u32string_view) { ++nruns; });
  codec::put_uvar(c[s_run], nruns);
  std::uint64_t prev = 0;
  std::string utf8;
  text.for_each_run([&](const detail::TextRun& r, std::u32string_view chars) {
    codec::put_svar(c[s_run], static_cast<std::int64_t>(r.counter - prev));
    prev = r.counter + r.len;
    codec::put_uvar(c[s_run], r.actor);
    codec::put_uvar(c[s_run], std::uint64_t{r.len} * 2 + (r.deleted ? 1 : 0));
    for (char32_t ch : chars) codec::append_utf8(utf8, ch);
  });
  c[s_text].insert(c[s_text].end(), utf8.begin(), utf8.end());
}

// `all_text` holds every text's visible characters; `at` is where this one's
// begin, moved past them.
Fault decode_text(codec::Reader& sr, std::size_t nactors, std::u32string_view all_text,
                  std::size_t& at, detail::TextSeq& text) {
  std::size_t n = sr.count(3);
  std::uint64_t prev = 0;
  for (std::size_t k = 0; k < n; ++k) {
    detail::TextRun run;
    run.counter = prev + static_cast<std::uint64_t>(sr.svar());
    auto a = sr.uvar();
    auto ld = sr.uvar();
    if (sr.failed() || a >= nactors || ld < 2 || ld / 2 > 0xffffffffu) return "bad text run";
    run.actor = static_cast<std::uint32_t>(a);
    run.len = static_cast<std::uint32_t>(ld / 2);
    run.deleted = (ld & 1) != 0;
    prev = run.counter + run.len;
    std::u32string_view chars;
    if (!run.deleted) {
      if (all_text.size() - at < run.len) return "text too short";
      chars = all_text.substr(at, run.len);
      at += run.len;
    }
    text.append_run(run, chars);
  }
  text.seal();
  return nullptr;
}

// --- changes waiting for their dependencies ---------------------------------

void encode_waiting(const std::vector<DecodedChange>& waiting, std::vector<std::uint8_t>& w) {
  codec::put_uvar(w, waiting.size());
  for (const auto& c : waiting) {
    codec::put_uvar(w, c.bytes.size());
    codec::put_bytes(w, c.bytes);
  }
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
  for (const auto& seg : segments) total += seg->packed.size() + 16;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.assign(std::begin(kMagic), std::end(kMagic));
  // A history of one segment (or none) keeps the version 2 layout, which
  // every build that reads saved forms opens.
  const bool one = segments.size() <= 1;
  out.push_back(one ? kOneHistoryVersion : kSaveVersion);
  codec::put_uvar(out, raw_state_len);
  codec::put_uvar(out, z.size());
  codec::put_bytes(out, z);
  if (one) {
    codec::put_uvar(out, segments.empty() ? 0 : segments[0]->raw_len);
    if (!segments.empty()) codec::put_bytes(out, segments[0]->packed);
    auto sum = codec::sha256(out);
    codec::put_bytes(out, sum);
    return out;
  }
  codec::put_uvar(out, segments.size());
  for (const auto& seg : segments) {
    codec::put_uvar(out, seg->count);
    codec::put_uvar(out, seg->raw_len);
    codec::put_uvar(out, seg->packed.size());
    codec::put_bytes(out, seg->packed);
  }
  auto sum = codec::sha256(out);
  codec::put_bytes(out, sum);
  return out;
}

struct FileParts {
  std::vector<std::uint8_t> state;  // decompressed
  std::vector<Segment> segments;    // a version 2 file: one, its count still 0
  std::uint8_t version = 0;
};

Result<FileParts> read_file(std::span<const std::uint8_t> bytes) {
  auto corrupt = [](std::string what) {
    return std::unexpected(err(DocErrorCode::corrupt, "saved document: " + std::move(what)));
  };
  if (bytes.size() < sizeof kMagic + 1 ||
      !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return corrupt("not a saved document");
  }
  FileParts f;
  f.version = bytes[sizeof kMagic];
  if (f.version != kSaveVersion && f.version != kOneHistoryVersion) {
    return std::unexpected(
        err(DocErrorCode::unsupported_version, "saved form version " + std::to_string(f.version)));
  }
  if (bytes.size() < sizeof kMagic + 1 + 32) return corrupt("truncated");
  auto body = bytes.first(bytes.size() - 32);
  auto sum = codec::sha256(body);
  if (!std::equal(sum.begin(), sum.end(), bytes.end() - 32)) return corrupt("checksum mismatch");
  codec::Reader r(body.subspan(sizeof kMagic + 1));
  std::uint64_t raw_len = r.uvar();
  auto z = r.bytes(r.count(1));
  auto& segs = f.segments;
  auto add_segment = [&segs](std::span<const std::uint8_t> packed, std::uint64_t len,
                             std::uint64_t count) {
    if (len > kMaxRaw || len / 1100 > packed.size() || count > kMaxRaw) return false;
    Segment seg;
    seg.packed.assign(packed.begin(), packed.end());
    seg.raw_len = static_cast<std::size_t>(len);
    seg.first = segs.empty() ? 0 : segs.back().first + segs.back().count;
    seg.count = static_cast<std::size_t>(count);
    segs.push_back(std::move(seg));
    return true;
  };
  bool ok = true;
  if (f.version == kOneHistoryVersion) {
    // One part holding every change (its count comes with the state).
    std::uint64_t len = r.uvar();
    ok = add_segment(r.bytes(r.remaining()), len, 0);
  } else {
    std::size_t n = r.count(3);
    for (std::size_t i = 0; i < n && ok && !r.failed(); ++i) {
      std::uint64_t count = r.uvar();
      std::uint64_t len = r.uvar();
      ok = add_segment(r.bytes(r.count(1)), len, count);
    }
    ok = ok && r.at_end();
  }
  if (r.failed() || !ok || raw_len > kMaxRaw || raw_len / 1100 > z.size()) {
    return corrupt("bad length");
  }
  f.state.resize(raw_len);
  uLongf got = static_cast<uLongf>(raw_len);
  if (uncompress(f.state.data(), &got, z.data(), static_cast<uLong>(z.size())) != Z_OK ||
      got != raw_len) {
    return corrupt("does not decompress");
  }
  return f;
}

}  // namespace

std::vector<std::uint8_t> Document::save() {
  impl_->commit(0);
  impl_->extend_segments();
  const Impl& im = *impl_;
  Cols c;
  codec::put_uvar(c[s_obj], im.objs.size());
  for (std::size_t i = 1; i < im.objs.size(); ++i) {
    codec::put_uvar(c[s_obj], im.objs[i].id.counter);
    codec::put_uvar(c[s_obj], im.objs[i].id.actor);
    c[s_obj].push_back(static_cast<std::uint8_t>(im.objs[i].kind));
  }
  for (const auto& o : im.objs) {
    switch (o.kind) {
      case ObjKind::map:
        encode_map(o.map, im.key_table, c[s_body]);
        break;
      case ObjKind::list:
        encode_list(o.list, c[s_body]);
        break;
      case ObjKind::text:
        encode_text(*o.text, c);
        break;
    }
  }
  encode_waiting(im.waiting, c[w_changes]);

  // Enough to use the document before its history is decoded.
  std::size_t nactors = im.actors.size();
  while (nactors > 0 && im.actor_seq[nactors - 1] == 0) --nactors;
  codec::put_uvar(c[m_meta], im.heads.size());
  for (auto h : im.heads) {
    codec::put_uvar(c[m_meta], h);
    codec::put_bytes(c[m_meta], im.head_hash(h));
  }
  for (std::size_t i = 0; i < nactors; ++i) {
    codec::put_uvar(c[m_meta], im.actor_seq[i]);
    codec::put_uvar(c[m_meta], im.actor_end_op[i]);
  }
  codec::put_uvar(c[m_meta], im.max_op);

  // The state (what loading needs), compressed, then the history segments
  // as they are kept (decoded on first use). Actors keep their table
  // positions (object ids name them by index); trailing actors that never
  // wrote are left out.
  std::vector<std::uint8_t> state;
  std::size_t state_total = 64 + nactors * 16;
  for (std::size_t i = s_obj; i < c.size(); ++i) state_total += c[i].size() + 10;
  state.reserve(state_total);
  codec::put_uvar(state, nactors);
  for (std::size_t i = 0; i < nactors; ++i) codec::put_bytes(state, im.actors[i]);
  codec::put_uvar(state, im.history.size());
  for (std::size_t i = s_obj; i < c.size(); ++i) {
    codec::put_uvar(state, c[i].size());
    codec::put_bytes(state, c[i]);
    std::vector<std::uint8_t>().swap(c[i]);
  }
  // The state is compressed again at every save: past a megabyte, for speed.
  auto z = deflate_bytes(state, std::size_t{1} << 20);
  return write_file(state.size(), z, im.segments);
}

Result<void> Document::check_history() const {
  return impl_->ensure_history();
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes) {
  auto corrupt = [](std::string what) {
    return std::unexpected(err(DocErrorCode::corrupt, "saved document: " + std::move(what)));
  };
  auto file = read_file(bytes);
  if (!file) return std::unexpected(file.error());
  const std::uint8_t version = file->version;
  const std::vector<std::uint8_t>& raw = file->state;
  std::vector<Segment>& segs = file->segments;
  codec::Reader r(raw);
  auto impl = std::make_unique<Impl>(ActorId{});
  Impl& im = *impl;
  im.actors.clear();
  im.actor_index.clear();
  im.actor_seq.clear();
  im.actor_end_op.clear();
  std::size_t nactors = r.count(16);
  for (std::size_t i = 0; i < nactors; ++i) {
    auto b = r.bytes(16);
    ActorId a{};
    std::copy(b.begin(), b.end(), a.begin());
    if (r.failed() || im.intern(a) != i) return corrupt("bad actor table");
  }
  std::uint64_t nchanges_raw = r.uvar();
  if (nchanges_raw > raw.size()) return corrupt("bad change count");
  auto nchanges = static_cast<std::size_t>(nchanges_raw);
  std::array<codec::Reader, n_cols> c;
  for (std::size_t i = s_obj; i < n_cols; ++i) c[i] = codec::Reader(r.bytes(r.count(1)));
  if (r.failed() || !r.at_end()) return corrupt("bad column table");
  // A count whose items sit in other columns: bounded by the data there is.
  auto cnt = [&raw](codec::Reader& rd) {
    std::uint64_t n = rd.uvar();
    if (n > raw.size()) {
      rd.fail();
      return std::size_t{0};
    }
    return static_cast<std::size_t>(n);
  };

  // --- history: decoded on first use (see ensure_history)
  if (version == kOneHistoryVersion) segs.back().count = nchanges;
  {
    std::size_t covered = 0;
    for (auto& seg : segs) {
      covered += seg.count;
      if (seg.count > 0) im.segments.push_back(std::make_shared<const Segment>(std::move(seg)));
    }
    if (covered != nchanges) return corrupt("history segments do not match the changes");
    im.segmented = nchanges;
  }
  if (nchanges > 0) {
    auto lazy = std::make_shared<LazyHistory>();
    lazy->count = nchanges;
    auto& mm = c[m_meta];
    std::size_t nheads = mm.count(33);
    for (std::size_t i = 0; i < nheads; ++i) {
      std::uint64_t idx = mm.uvar();
      auto h = mm.bytes(32);
      ChangeHash hash{};
      if (mm.failed() || idx >= nchanges) return corrupt("bad heads");
      std::copy(h.begin(), h.end(), hash.begin());
      lazy->heads.emplace_back(static_cast<std::uint32_t>(idx), hash);
      im.heads.push_back(static_cast<std::uint32_t>(idx));
    }
    for (std::size_t i = 0; i < im.actors.size(); ++i) {
      im.actor_seq[i] = mm.uvar();
      im.actor_end_op[i] = mm.uvar();
      if (im.actor_seq[i] >= (std::uint64_t{1} << 32)) mm.fail();
    }
    im.max_op = mm.uvar();
    if (mm.failed() || !mm.at_end() || nheads == 0) return corrupt("bad history summary");
    lazy->seq = im.actor_seq;
    im.history = detail::History(nchanges);
    im.lazy = std::move(lazy);
  }

  // --- state
  {
    auto& so = c[s_obj];
    std::size_t nobjs = cnt(so);
    if (nobjs == 0) return corrupt("no root");
    im.obj_index.reserve(nobjs);
    for (std::size_t i = 1; i < nobjs; ++i) {
      ObjId id;
      id.counter = so.uvar();
      auto a = so.uvar();
      auto kind = so.u8();
      id.actor = static_cast<std::uint32_t>(a);
      if (so.failed() || a >= im.actors.size() || kind > 2 || id.counter == 0 || im.find(id)) {
        return corrupt("bad object table");
      }
      im.create_obj(id, static_cast<ObjKind>(kind));
    }
    auto& sb = c[s_body];
    auto find = [&im](ObjId id) -> const Obj* { return im.find(id); };
    const StateReader<decltype(find)> rd{im.actors.size(), find};
    std::u32string all_text;
    {
      auto t = c[s_text].bytes(c[s_text].remaining());
      std::string_view sv(reinterpret_cast<const char*>(t.data()), t.size());
      if (!codec::valid_utf8(sv)) return corrupt("bad text");
      all_text.reserve(codec::count_code_points(sv));
      codec::decode_utf8(sv, all_text);
    }
    std::size_t text_at = 0;
    for (auto& o : im.objs) {
      Fault fault = nullptr;
      switch (o.kind) {
        case ObjKind::map:
          fault = decode_map(sb, rd, im.key_table, o.map);
          break;
        case ObjKind::list:
          fault = decode_list(sb, rd, o.list);
          break;
        case ObjKind::text:
          fault = decode_text(c[s_run], im.actors.size(), all_text, text_at, *o.text);
          break;
      }
      if (fault) return corrupt(fault);
    }
    if (text_at != all_text.size()) return corrupt("text too long");
    for (std::size_t i = s_obj; i < w_changes; ++i) {
      if (c[i].failed() || !c[i].at_end()) return corrupt("bad document state");
    }
  }
  if (Fault fault = decode_waiting(c[w_changes], im.waiting)) return corrupt(fault);
  im.self = im.intern(random_actor());
  return Document(std::move(impl));
}

}  // namespace zarn::crdt
