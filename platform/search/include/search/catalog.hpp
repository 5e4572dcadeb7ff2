#pragma once

// The search catalogue: entries keyed by resource uri, each with the text it
// is found by and the result it shows. Texts are normalised (lower case,
// blanks collapsed), split into tokens and indexed by token and by the
// three-character grams of each token. A query matches an entry when every
// query token is found inside one of the entry's tokens.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

#include "actions/resource.hpp"

namespace zarn::search {

// A page never holds more results than this.
inline constexpr std::size_t kMaxSearchPageSize = 256;

struct SearchResult {
  std::string group;     // e.g. "Conversations"
  std::string title;     // e.g. "#general"
  std::string subtitle;  // e.g. "My Workspace"
  std::string target;    // see action_target

  // U+0001, "action", U+001F, then the encoded address: the target of a
  // result that runs that action.
  static std::string action_target(const zarn_actions::ActionAddress& address);
  // The address in `target`, when it is an action target.
  std::optional<zarn_actions::ActionAddress> action_address() const;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// Where a page ends: the catalogue's generation (its change count) when the
// page was made, the offset of the next result, and the normalised query.
struct SearchCursor {
  std::uint64_t generation = 0;
  std::size_t offset = 0;
  std::string query;
  friend bool operator==(const SearchCursor&, const SearchCursor&) = default;
};

struct SearchPage {
  std::vector<SearchResult> results;
  std::optional<SearchCursor> next;  // none when this page holds the last result
  std::size_t total = 0;             // results the query matches in all
  // The cursor given was not current (the catalogue changed since) or was for
  // another query, so the page starts from the first result.
  bool restarted = false;
};

struct SearchStats {
  std::uint64_t changes = 0;  // changes counted since the catalogue was made
  std::size_t tokens = 0;     // distinct tokens indexed
  std::size_t grams = 0;      // distinct grams indexed
  std::size_t entries = 0;    // entries that queries can find
  friend bool operator==(const SearchStats&, const SearchStats&) = default;
};

// Why the catalogue refused a change.
enum class Errc : std::uint8_t {
  empty_key,          // "search key is empty"
  no_action_address,  // "search result has no action address"
  key_mismatch,       // "search key differs from the action's resource"
  exhausted,          // "search catalogue cannot count more changes"
};

using Error = zarn::CodedError<Errc>;

template <class T>
using Result = std::expected<T, Error>;

// The error of `code`, with its text.
Error error(Errc code);

enum class UpsertOutcome : std::uint8_t { inserted, replaced, unchanged };

// Lower case (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic) without
// accents ("Café" gives "cafe", "Ё" gives "е"), every run of blanks (Unicode
// white space included) one space, no blanks at either end; invalid UTF-8
// becomes U+FFFD.
std::string normalize_search_text(std::string_view text);
// The distinct tokens of a normalised text, in order of first appearance: runs
// of letters, digits, '_' and other non-punctuation characters (emoji
// included).
std::vector<std::string> index_tokens(std::string_view normalized);
// The distinct three-character grams of the tokens of a normalised text
// (whole characters, never across tokens).
std::vector<std::string> index_grams(std::string_view normalized);

using SearchEntryId = std::uint64_t;
// The entries holding one token or gram, in ascending order.
using SearchPostings = std::vector<SearchEntryId>;

// Drops `id` from the postings of each of `keys`, and postings left empty.
template <class Map, class Keys>
void remove_postings(Map& postings, SearchEntryId id, const Keys& keys) {
  for (const auto& key : keys) {
    auto it = postings.find(key);
    if (it == postings.end()) continue;
    auto& ids = it->second;
    auto pos = std::lower_bound(ids.begin(), ids.end(), id);
    if (pos != ids.end() && *pos == id) ids.erase(pos);
    if (ids.empty()) postings.erase(it);
  }
}

class SearchCatalog {
 public:
  explicit SearchCatalog(std::string name);

  const std::string& name() const { return name_; }

  // Adds the entry, or replaces the one with the same key (it keeps its place
  // among equally ranked results). Refused: an empty key, a result whose
  // target carries no action address, a key that is not that address's
  // resource uri, and any change once the change count is exhausted. An entry
  // identical to the one stored changes nothing and is not counted.
  Result<UpsertOutcome> upsert(std::string_view key, std::string_view indexed_text,
                               SearchResult result);
  // Drops the entry of `key`; false when there is none (or no change can be
  // counted any more).
  bool remove(std::string_view key);

  // The results matching `query`, best first (a whole-token match before a
  // token prefix before a match inside a token; then in order of insertion),
  // a page of at most min(page_size, 256) results from `cursor`.
  SearchPage query_page(std::string_view query, const std::optional<SearchCursor>& cursor,
                        std::size_t page_size) const;
  // True while the catalogue has not changed since the cursor was made.
  bool cursor_is_current(const SearchCursor& cursor) const;

  SearchStats stats() const;
  std::size_t size() const { return by_key_.size(); }

  // Test seam: starts counting changes at `count`.
  void set_change_count(std::uint64_t count) { changes_ = count; }

 private:
  struct Entry {
    std::string key;
    std::string indexed_text;
    std::vector<std::string> tokens;
    std::vector<std::uint64_t> grams;  // three code points packed, 21 bits each
    SearchResult result;
  };

  std::vector<SearchEntryId> candidates(const std::string& token) const;

  std::string name_;
  std::uint64_t changes_ = 0;
  SearchEntryId next_id_ = 0;
  std::vector<std::optional<Entry>> entries_;  // by id; removed entries leave an empty slot
  std::map<std::string, SearchEntryId, std::less<>> by_key_;
  std::map<std::string, SearchPostings, std::less<>> token_postings_;
  std::unordered_map<std::uint64_t, SearchPostings> gram_postings_;
};

}  // namespace zarn::search
