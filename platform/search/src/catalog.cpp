/*
 * Turns text into normalised, tokenised and gram-indexed entries and answers ranked, paged queries
 * over them. Text passes through normalize_search_text (next_code_point, to_lower, fold_accent),
 * index_tokens splits it where is_word is false, and packed_grams packs each three-code-point
 * window into one integer. upsert and remove keep by_key_, entries_ and both posting maps in step
 * and bump the change count that cursors are checked against. query_page narrows candidates per
 * query token, confirms and scores them with match_score, and slices the stable-sorted ranking at
 * the cursor's offset.
 */
#include "search/catalog.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace zarn::search {
namespace {

constexpr std::string_view kActionPrefix =
    "\x01"
    "action"
    "\x1f";
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i` (advancing it); bytes that are not valid
// UTF-8 give U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Each invalid byte advances one byte, so "\xff\xc3" gives two U+FFFD.
  if (auto cp = zarn::utf8::decode(s, i)) return *cp;
  ++i;
  return kReplacement;
}

void append_utf8(std::string& out, char32_t cp) {
  zarn::utf8::append(out, cp);
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if ((c >= 0xC0 && c <= 0xDE) && c != 0xD7) return c + 0x20;
  // Case pairs here sit on adjacent code points: in the even_upper ranges the capital is even, in
  // the odd_upper ranges it is odd, so adding 1 gives the small letter; anything else is left as
  // it is. 0x130 and 0x178 are mapped directly because their small letters lie outside this
  // pairing.
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    const bool even_upper =
        (c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (even_upper && c % 2 == 0) return c + 1;
    if (odd_upper && c % 2 == 1) return c + 1;
    return c;
  }
  // 0x3A2 is left out of the shift of the capital Greek range.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// The base letter of an accented lower-case Latin, Greek or Cyrillic letter,
// so that "cafe" finds "café".
char32_t fold_accent(char32_t c) {
  // Each table holds one byte per code point from its start; '.' keeps the character, any other
  // byte is its base letter. Callers lower first, so capitals arrive already lowered.
  static constexpr std::string_view kLatin1 = "aaaaaa.ceeeeiiiidnooooo.ouuuuy.y";  // U+00E0..
  static constexpr std::string_view kLatinA =                                      // U+0100..
      "aaaaaaccccccccddddeeeeeeeeeegggg"
      "gggghhhhiiiiiiiiii..jjkk.lllllll"
      "lllnnnnnn...oooooo..rrrrrrssssss"
      "ssttttttuuuuuuuuuuuuwwyyyzzzzzzs";
  if (c >= 0xE0 && c <= 0xFF) {
    const char base = kLatin1[c - 0xE0];
    return base == '.' ? c : static_cast<char32_t>(base);
  }
  if (c >= 0x100 && c <= 0x17F) {
    const char base = kLatinA[c - 0x100];
    return base == '.' ? c : static_cast<char32_t>(base);
  }
  switch (c) {
    case 0x3AC:
      return 0x3B1;  // ά
    case 0x3AD:
      return 0x3B5;  // έ
    case 0x3AE:
      return 0x3B7;  // ή
    case 0x3AF:
    case 0x3CA:
    case 0x390:
      return 0x3B9;  // ί ϊ ΐ
    case 0x3CC:
      return 0x3BF;  // ό
    case 0x3CD:
    case 0x3CB:
    case 0x3B0:
      return 0x3C5;  // ύ ϋ ΰ
    case 0x3CE:
      return 0x3C9;  // ώ
    case 0x451:
      return 0x435;  // ё
    default:
      return c;
  }
}

// Letters, digits, '_' and every character that is neither a blank nor
// punctuation or a symbol of the common blocks.
bool is_word(char32_t c) {
  // Outside ASCII only blanks and the listed punctuation ranges end a token, so letters of any
  // script and emoji are word characters.
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (zarn::utf8::is_white_space(c)) return false;
  // In this range only the listed code points are word characters; the rest, such as the middle
  // dot U+00B7, split tokens.
  if (c >= 0xA1 && c <= 0xBF)
    return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
           (c >= 0xBC && c <= 0xBE);
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x206F) return false;  // general punctuation
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  if (c >= 0xFE30 && c <= 0xFE4F) return false;  // CJK compatibility forms
  if (c >= 0xFF01 && c <= 0xFF0F) return false;  // full-width punctuation
  return true;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

// Counts with the same one-per-invalid-byte rule as decode, so the three-code-point test in
// candidates agrees with the windows packed_grams makes.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_code_point(s, i);
    ++n;
  }
  return n;
}

void push_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// The distinct grams of one token, packed.
std::vector<std::uint64_t> packed_grams(const std::vector<std::string>& tokens) {
  std::vector<std::uint64_t> out;
  std::vector<char32_t> cps;
  for (const auto& token : tokens) {
    cps.clear();
    for (std::size_t i = 0; i < token.size();) cps.push_back(next_code_point(token, i));
    for (std::size_t k = 0; k + 3 <= cps.size(); ++k) {
      out.push_back((std::uint64_t{cps[k]} << 42) | (std::uint64_t{cps[k + 1]} << 21) | cps[k + 2]);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Keeps each list sorted and free of duplicates, as intersect and the binary search in
// remove_postings need.
void add_posting(SearchPostings& ids, SearchEntryId id) {
  auto pos = std::lower_bound(ids.begin(), ids.end(), id);
  if (pos == ids.end() || *pos != id) ids.insert(pos, id);
}

// How well `token` of a query matches the entry's tokens: 3 a whole token,
// 2 a token prefix, 1 inside a token, 0 not at all.
int match_score(const std::vector<std::string>& entry_tokens, std::string_view token) {
  // A whole-token match returns at once; otherwise the best prefix or inner match over all tokens
  // wins. For "general": "general" scores 3, "generalists" 2.
  int best = 0;
  for (const auto& t : entry_tokens) {
    if (t == token) return 3;
    if (t.starts_with(token)) {
      best = std::max(best, 2);
    } else if (best < 1 && t.find(token) != std::string::npos) {
      best = 1;
    }
  }
  return best;
}

// Both inputs must be sorted ascending; so is the result.
std::vector<SearchEntryId> intersect(const std::vector<SearchEntryId>& a,
                                     const std::vector<SearchEntryId>& b) {
  std::vector<SearchEntryId> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

std::string SearchResult::action_target(const zarn_actions::ActionAddress& address) {
  return std::string(kActionPrefix) + address.encode();
}

std::optional<zarn_actions::ActionAddress> SearchResult::action_address() const {
  if (!std::string_view(target).starts_with(kActionPrefix)) return std::nullopt;
  return zarn_actions::ActionAddress::decode(std::string_view(target).substr(kActionPrefix.size()));
}

Error error(Errc code) {
  const auto text = [code]() -> std::string_view {
    switch (code) {
      case Errc::empty_key:
        return "search key is empty";
      case Errc::no_action_address:
        return "search result has no action address";
      case Errc::key_mismatch:
        return "search key differs from the action's resource";
      case Errc::exhausted:
        return "search catalogue cannot count more changes";
    }
    // Reached only for a value outside the four named codes.
    return "search error";
  };
  return Error{code, std::string(text())};
}

std::string normalize_search_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (zarn::utf8::is_white_space(c)) {
      // A blank only marks a pending space, and only after output has begun, so leading and
      // trailing blanks vanish: "  a \t b  " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    append_utf8(out, fold_accent(to_lower(c)));
  }
  return out;
}

std::vector<std::string> index_tokens(std::string_view normalized) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < normalized.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(normalized, i);
    if (is_word(c)) {
      // The token keeps the normalised bytes as they are, so it stays valid UTF-8.
      current.append(normalized.substr(start, i - start));
    } else if (!current.empty()) {
      push_unique(out, std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) push_unique(out, std::move(current));
  return out;
}

std::vector<std::string> index_grams(std::string_view normalized) {
  std::vector<std::string> out;
  for (const auto& token : index_tokens(normalized)) {
    const auto cps = decode(token);
    for (std::size_t k = 0; k + 3 <= cps.size(); ++k) {
      std::string gram;
      for (std::size_t j = k; j < k + 3; ++j) append_utf8(gram, cps[j]);
      push_unique(out, std::move(gram));
    }
  }
  return out;
}

SearchCatalog::SearchCatalog(std::string name) : name_(std::move(name)) {}

Result<UpsertOutcome> SearchCatalog::upsert(std::string_view key, std::string_view indexed_text,
                                            SearchResult result) {
  if (key.empty()) return fail(error(Errc::empty_key));
  const auto address = result.action_address();
  if (!address) return fail(error(Errc::no_action_address));
  if (address->resource_uri != key) return fail(error(Errc::key_mismatch));

  auto found = by_key_.find(key);
  if (found != by_key_.end()) {
    const Entry& old = *entries_[found->second];
    // The identical-entry check comes before the exhaustion check, so it succeeds even when no
    // change can be counted, and cursors stay current.
    if (old.indexed_text == indexed_text && old.result == result) return UpsertOutcome::unchanged;
  }
  if (changes_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(error(Errc::exhausted));
  }

  const std::string normalized = normalize_search_text(indexed_text);
  auto tokens = index_tokens(normalized);
  auto grams = packed_grams(tokens);
  Entry entry{std::string(key), std::string(indexed_text), std::move(tokens), std::move(grams),
              std::move(result)};
  SearchEntryId id = 0;
  UpsertOutcome outcome = UpsertOutcome::inserted;
  // A replaced entry keeps its id, hence its place among equal scores; its old postings go first
  // so words dropped from the text stop finding it.
  if (found != by_key_.end()) {
    id = found->second;
    const Entry& old = *entries_[id];
    remove_postings(token_postings_, id, old.tokens);
    remove_postings(gram_postings_, id, old.grams);
    outcome = UpsertOutcome::replaced;
  } else {
    // Ids are never reused, so a new id always equals entries_.size() and the emplace_back below
    // adds exactly its slot.
    id = next_id_++;
    by_key_.emplace(std::string(key), id);
  }
  for (const auto& t : entry.tokens) add_posting(token_postings_[t], id);
  for (const auto g : entry.grams) add_posting(gram_postings_[g], id);
  if (id == entries_.size()) entries_.emplace_back();
  entries_[id] = std::move(entry);
  ++changes_;
  return outcome;
}

bool SearchCatalog::remove(std::string_view key) {
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return false;
  if (changes_ == std::numeric_limits<std::uint64_t>::max()) return false;
  const SearchEntryId id = found->second;
  const Entry& old = *entries_[id];
  remove_postings(token_postings_, id, old.tokens);
  remove_postings(gram_postings_, id, old.grams);
  // The slot is emptied, not erased, so later ids still index entries_; no posting names it any
  // more, so queries never reach it.
  entries_[id].reset();
  by_key_.erase(found);
  ++changes_;
  return true;
}

std::vector<SearchEntryId> SearchCatalog::candidates(const std::string& token) const {
  std::vector<SearchEntryId> out;
  // The grams may come from different entry tokens, so these are only candidates that match_score
  // must confirm.
  if (code_points(token) >= 3) {
    // Entries holding every gram of the token; the caller checks the token.
    // Starting from the rarest gram keeps the intersections small.
    std::vector<const SearchPostings*> lists;
    for (const auto gram : packed_grams({token})) {
      auto it = gram_postings_.find(gram);
      if (it == gram_postings_.end()) return {};
      lists.push_back(&it->second);
    }
    std::sort(lists.begin(), lists.end(),
              [](const auto* a, const auto* b) { return a->size() < b->size(); });
    out = *lists.front();
    for (std::size_t k = 1; k < lists.size() && !out.empty(); ++k) out = intersect(out, *lists[k]);
    return out;
  }
  // Short tokens: entries with a token that starts with it.
  for (auto it = token_postings_.lower_bound(token);
       it != token_postings_.end() && it->first.starts_with(token); ++it) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SearchPage SearchCatalog::query_page(std::string_view query,
                                     const std::optional<SearchCursor>& cursor,
                                     std::size_t page_size) const {
  SearchPage page;
  const std::string normalized = normalize_search_text(query);
  const auto tokens = index_tokens(normalized);

  std::vector<SearchEntryId> ids;
  // An empty query has no tokens and so matches nothing.
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    auto found = candidates(tokens[k]);
    ids = k == 0 ? std::move(found) : intersect(ids, found);
    if (ids.empty()) break;
  }
  std::vector<std::pair<int, SearchEntryId>> ranked;
  for (const SearchEntryId id : ids) {
    const Entry& entry = *entries_[id];
    int score = 0;
    for (const auto& t : tokens) {
      const int s = match_score(entry.tokens, t);
      if (s == 0) {
        score = 0;
        break;
      }
      score += s;
    }
    if (score > 0) ranked.emplace_back(score, id);
  }
  // Sorting stably by score alone keeps ascending ids among ties, so equal results come in
  // insertion order.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  page.total = ranked.size();

  std::size_t offset = 0;
  if (cursor) {
    // A cursor counts only when nothing changed since and its normalised query is the same; its
    // offset is clamped, so one past the end gives an empty page.
    if (cursor_is_current(*cursor) && cursor->query == normalized) {
      offset = std::min(cursor->offset, ranked.size());
    } else {
      page.restarted = true;
    }
  }
  // offset never exceeds ranked.size(), so the subtraction cannot wrap; 300 matches with page size
  // 1000 give 256 results and a cursor at 256.
  const std::size_t count = std::min({page_size, kMaxSearchPageSize, ranked.size() - offset});
  page.results.reserve(count);
  for (std::size_t k = offset; k < offset + count; ++k) {
    page.results.push_back(entries_[ranked[k].second]->result);
  }
  // A page size of 0 with matches left returns a cursor at the same offset.
  if (offset + count < ranked.size()) {
    page.next = SearchCursor{changes_, offset + count, normalized};
  }
  return page;
}

bool SearchCatalog::cursor_is_current(const SearchCursor& cursor) const {
  return cursor.generation == changes_;
}

SearchStats SearchCatalog::stats() const {
  return SearchStats{changes_, token_postings_.size(), gram_postings_.size(), by_key_.size()};
}

}  // namespace zarn::search
