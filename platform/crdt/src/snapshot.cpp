// The saved form of a whole document: the state that loading needs (each
// part's encoder in save beside its decoder in load), then the history
// segments as the document keeps them.

#include <zlib.h>

#include <algorithm>

#include "impl.hpp"

namespace zarn::crdt {

std::vector<std::uint8_t> Document::save() {
  impl_->commit(0);
  impl_->extend_segments();
  const Impl& im = *impl_;
  Cols c;
  // --- state
  codec::put_uvar(c[s_obj], im.objs.size());
  std::vector<ObjId> ids(im.objs.size());
  for (std::size_t i = 0; i < im.objs.size(); ++i) ids[i] = im.objs[i].id;
  for (std::size_t i = 1; i < im.objs.size(); ++i) {
    codec::put_uvar(c[s_obj], ids[i].counter);
    codec::put_uvar(c[s_obj], ids[i].actor);
    c[s_obj].push_back(static_cast<std::uint8_t>(im.objs[i].kind));
  }
  for (const auto& o : im.objs) {
    auto& b = c[s_body];
    switch (o.kind) {
      case ObjKind::map:
        codec::put_uvar(b, o.map.size());
        for (const auto& [k, entries] : o.map) {
          codec::put_str(b, k);
          codec::put_uvar(b, entries.size());
          for (const auto& e : entries) {
            codec::put_uvar(b, e.id.counter);
            codec::put_uvar(b, e.id.actor);
            put_value(b, e.v);
          }
        }
        break;
      case ObjKind::list: {
        std::size_t n = 0;
        o.list.for_each([&n](const detail::ListElem&) { ++n; });
        codec::put_uvar(b, n);
        o.list.for_each([&b](const detail::ListElem& e) {
          codec::put_uvar(b, e.id.counter);
          codec::put_uvar(b, e.id.actor);
          b.push_back(e.deleted ? 1 : 0);
          codec::put_uvar(b, e.val_id.counter);
          codec::put_uvar(b, e.val_id.actor);
          put_value(b, e.v);
        });
        break;
      }
      case ObjKind::text: {
        std::size_t nruns = 0;
        o.text->for_each_run([&](const detail::TextRun&, std::u32string_view) { ++nruns; });
        codec::put_uvar(c[s_run], nruns);
        std::uint64_t prev = 0;
        std::string utf8;
        o.text->for_each_run([&](const detail::TextRun& r, std::u32string_view chars) {
          codec::put_svar(c[s_run], static_cast<std::int64_t>(r.counter - prev));
          prev = r.counter + r.len;
          codec::put_uvar(c[s_run], r.actor);
          codec::put_uvar(c[s_run], std::uint64_t{r.len} * 2 + (r.deleted ? 1 : 0));
          for (char32_t ch : chars) codec::append_utf8(utf8, ch);
        });
        c[s_text].insert(c[s_text].end(), utf8.begin(), utf8.end());
        break;
      }
    }
  }
  codec::put_uvar(c[w_changes], im.waiting.size());
  for (const auto& w : im.waiting) {
    codec::put_uvar(c[w_changes], w.bytes.size());
    codec::put_bytes(c[w_changes], w.bytes);
  }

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
  // as they are kept (decoded on first use).
  std::vector<std::uint8_t> state;
  std::size_t state_total = 64 + nactors * 16;
  for (std::size_t i = s_obj; i < c.size(); ++i) state_total += c[i].size() + 10;
  state.reserve(state_total);
  // Actors keep their table positions (object ids name them by index);
  // trailing actors that never wrote are left out.
  codec::put_uvar(state, nactors);
  for (std::size_t i = 0; i < nactors; ++i) codec::put_bytes(state, im.actors[i]);
  codec::put_uvar(state, im.history.size());
  for (std::size_t i = s_obj; i < c.size(); ++i) {
    codec::put_uvar(state, c[i].size());
    codec::put_bytes(state, c[i]);
    std::vector<std::uint8_t>().swap(c[i]);
  }
  const std::size_t raw_state_len = state.size();
  auto z = deflate_bytes(state);
  std::vector<std::uint8_t>().swap(state);

  std::size_t total = 64 + z.size();
  for (const auto& seg : im.segments) total += seg->packed.size() + 16;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.assign(std::begin(kMagic), std::end(kMagic));
  out.push_back(kSaveVersion);
  codec::put_uvar(out, raw_state_len);
  codec::put_uvar(out, z.size());
  codec::put_bytes(out, z);
  codec::put_uvar(out, im.segments.size());
  for (const auto& seg : im.segments) {
    codec::put_uvar(out, seg->count);
    codec::put_uvar(out, seg->raw_len);
    codec::put_uvar(out, seg->packed.size());
    codec::put_bytes(out, seg->packed);
  }
  auto sum = codec::sha256(out);
  codec::put_bytes(out, sum);
  return out;
}

Result<void> Document::check_history() const {
  return impl_->ensure_history();
}

Result<Document> Document::load(std::span<const std::uint8_t> bytes) {
  auto corrupt = [](std::string what) {
    return std::unexpected(err(DocErrorCode::corrupt, "saved document: " + std::move(what)));
  };
  if (bytes.size() < sizeof kMagic + 1 ||
      !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return corrupt("not a saved document");
  }
  const std::uint8_t version = bytes[sizeof kMagic];
  if (version != kSaveVersion && version != kOneHistoryVersion) {
    return std::unexpected(
        err(DocErrorCode::unsupported_version, "saved form version " + std::to_string(version)));
  }
  if (bytes.size() < sizeof kMagic + 1 + 32) return corrupt("truncated");
  auto body = bytes.first(bytes.size() - 32);
  auto sum = codec::sha256(body);
  if (!std::equal(sum.begin(), sum.end(), bytes.end() - 32)) return corrupt("checksum mismatch");

  std::vector<std::uint8_t> raw;
  std::vector<Segment> segs;
  {
    codec::Reader r(body.subspan(sizeof kMagic + 1));
    std::uint64_t raw_len = r.uvar();
    auto z = r.bytes(r.count(1));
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
    if (version == kOneHistoryVersion) {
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
    raw.resize(raw_len);
    uLongf got = static_cast<uLongf>(raw_len);
    if (uncompress(raw.data(), &got, z.data(), static_cast<uLong>(z.size())) != Z_OK ||
        got != raw_len) {
      return corrupt("does not decompress");
    }
  }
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
    auto get_id = [&](codec::Reader& rd) {
      ObjId id;
      id.counter = rd.uvar();
      auto a = rd.uvar();
      if (a >= im.actors.size()) rd.fail();
      id.actor = static_cast<std::uint32_t>(a);
      return id;
    };
    auto get_value = [&](codec::Reader& rd, Value& v) {
      codec::Reader peek = rd;
      if (peek.u8() == kObjRefTag) {
        rd.u8();
        auto kind = rd.u8();
        ObjId id = get_id(rd);
        const Obj* o = im.find(id);
        if (kind > 2 || !o || o->kind != static_cast<ObjKind>(kind)) return false;
        v = ObjRef{static_cast<ObjKind>(kind), id};
        return true;
      }
      Scalar s;
      if (!detail::get_scalar(rd, s)) return false;
      v = std::move(s);
      return true;
    };
    std::u32string all_text;
    {
      auto t = c[s_text].bytes(c[s_text].remaining());
      std::string_view sv(reinterpret_cast<const char*>(t.data()), t.size());
      if (!codec::valid_utf8(sv)) return corrupt("bad text");
      codec::decode_utf8(sv, all_text);
    }
    std::size_t text_at = 0;
    for (auto& o : im.objs) {
      switch (o.kind) {
        case ObjKind::map: {
          std::size_t nkeys = sb.count(2);
          for (std::size_t k = 0; k < nkeys; ++k) {
            std::string key(sb.str());
            std::size_t n = sb.count(3);
            std::vector<Entry> entries(n);
            for (auto& e : entries) {
              e.id = get_id(sb);
              if (!get_value(sb, e.v)) return corrupt("bad map entry");
            }
            if (n == 0) return corrupt("empty map key");
            if (!o.map.append(std::move(key), std::move(entries)))
              return corrupt("keys out of order");
          }
          break;
        }
        case ObjKind::list: {
          std::size_t n = sb.count(5);
          for (std::size_t k = 0; k < n; ++k) {
            detail::ListElem e;
            e.id = get_id(sb);
            e.deleted = sb.u8() != 0;
            e.val_id = get_id(sb);
            if (!get_value(sb, e.v)) return corrupt("bad list element");
            o.list.append(std::move(e));
          }
          o.list.seal();
          break;
        }
        case ObjKind::text: {
          auto& sr = c[s_run];
          std::size_t n = sr.count(3);
          std::uint64_t prev = 0;
          for (std::size_t k = 0; k < n; ++k) {
            detail::TextRun run;
            run.counter = prev + static_cast<std::uint64_t>(sr.svar());
            auto a = sr.uvar();
            auto ld = sr.uvar();
            if (sr.failed() || a >= im.actors.size() || ld < 2 || ld / 2 > 0xffffffffu) {
              return corrupt("bad text run");
            }
            run.actor = static_cast<std::uint32_t>(a);
            run.len = static_cast<std::uint32_t>(ld / 2);
            run.deleted = (ld & 1) != 0;
            prev = run.counter + run.len;
            std::u32string_view chars;
            if (!run.deleted) {
              if (all_text.size() - text_at < run.len) return corrupt("text too short");
              chars = std::u32string_view(all_text).substr(text_at, run.len);
              text_at += run.len;
            }
            o.text->append_run(run, chars);
          }
          o.text->seal();
          break;
        }
      }
    }
    if (text_at != all_text.size()) return corrupt("text too long");
    for (std::size_t i = s_obj; i < w_changes; ++i) {
      if (c[i].failed() || !c[i].at_end()) return corrupt("bad document state");
    }
  }
  // --- waiting changes
  {
    auto& w = c[w_changes];
    std::size_t n = w.count(1);
    for (std::size_t i = 0; i < n; ++i) {
      auto b = w.bytes(w.count(1));
      auto d = detail::decode_change(std::vector<std::uint8_t>(b.begin(), b.end()));
      if (!d) return corrupt("bad waiting change");
      im.waiting.push_back(std::move(*d));
    }
    if (w.failed()) return corrupt("bad waiting changes");
  }
  im.self = im.intern(random_actor());
  return Document(std::move(impl));
}

}  // namespace zarn::crdt
