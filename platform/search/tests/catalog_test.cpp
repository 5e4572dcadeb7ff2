/*
 * Covers normalisation, tokens and grams, the catalogue's refusals and change counting, matching
 * and ranking, cursor paging, the action-target encoding, and a minimal SearchProvider over one
 * catalogue. Entries come from result_for, whose action address uses the uri as its resource so
 * upsert accepts the uri as key; query_titles asks for one full page from the start and keeps only
 * titles.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "search/catalog.hpp"
#include "search/provider.hpp"

using zarn::search::Errc;
using zarn::search::SearchCatalog;
using zarn::search::SearchResult;
using zarn::search::UpsertOutcome;
using zarn_actions::ActionAddress;

namespace {

// The target names the uri's "open" action, so upsert takes only this uri as key; any other gives
// key_mismatch.
SearchResult result_for(const std::string& uri, const std::string& title,
                        const std::string& group = "Conversations") {
  return SearchResult{group, title, "My Workspace",
                      SearchResult::action_target(ActionAddress{uri, "open"})};
}

std::vector<std::string> titles(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.title);
  return out;
}

std::vector<std::string> query_titles(const SearchCatalog& catalog, std::string_view query) {
  return titles(catalog.query_page(query, std::nullopt, 256).results);
}

}  // namespace

TEST(SearchText, NormaliseLowersAndCollapsesBlanks) {
  // Cases cover blank runs at both ends, accents folded after lowering, letters with no base kept
  // (ĳ, æ, ß), Unicode blanks, punctuation kept in place, and one U+FFFD per invalid byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Hello\t\nWORLD  ", "hello world"},
      {"ÀÉÎ Ñ Ÿ Ĳ İ Æ ß Łódź", "aei n y ĳ i æ ß lodz"},
      {"ΑΒΓ Ωμέγα Ά", "αβγ ωμεγα α"},
      {"ПРИВЕТ Ёж", "привет еж"},
      {"a\u00a0\u3000b", "a b"},
      {"#General · Topic 👍", "#general · topic 👍"},
      {std::string("bad\xff\xc3", 5), "bad\uFFFD\uFFFD"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zarn::search::normalize_search_text(in), out) << in;
}

TEST(SearchText, TokensSplitOnPunctuationAndGramsStayInsideTokens) {
  using V = std::vector<std::string>;
  // '#' and '·' split tokens, and the second "general" is dropped, keeping first-appearance order.
  EXPECT_EQ(zarn::search::index_tokens("#general · my workspace general"),
            (V{"general", "my", "workspace"}));
  EXPECT_EQ(zarn::search::index_tokens("u_lena lena-brook 👍🎉"),
            (V{"u_lena", "lena", "brook", "👍🎉"}));
  // "ab" is too short for a gram and the second "abc" repeats one, leaving two.
  EXPECT_EQ(zarn::search::index_grams("abcd ab abc"), (V{"abc", "bcd"}));
  EXPECT_EQ(zarn::search::index_grams("ωμέγα"), (V{"ωμέ", "μέγ", "έγα"}));
  EXPECT_TRUE(zarn::search::index_grams("a b").empty());
}

TEST(SearchCatalog, UpsertRefusesBadEntriesAndCountsOnlyChanges) {
  SearchCatalog catalog("Chat");
  EXPECT_EQ(catalog.name(), "Chat");
  const auto good = result_for("chat.channel:c_1", "#general");

  EXPECT_EQ(catalog.upsert("", "general", good),
            std::unexpected(zarn::search::error(Errc::empty_key)));
  SearchResult no_address = good;
  no_address.target = "chat.channel:c_1";
  EXPECT_EQ(catalog.upsert("chat.channel:c_1", "general", no_address),
            std::unexpected(zarn::search::error(Errc::no_action_address)));
  EXPECT_EQ(catalog.upsert("chat.channel:c_2", "general", good),
            std::unexpected(zarn::search::error(Errc::key_mismatch)));
  // None of the three refusals was counted.
  EXPECT_EQ(catalog.stats().changes, 0u);

  EXPECT_EQ(catalog.upsert("chat.channel:c_1", "general", good), UpsertOutcome::inserted);
  EXPECT_EQ(catalog.upsert("chat.channel:c_1", "general", good), UpsertOutcome::unchanged);
  EXPECT_EQ(catalog.stats().changes, 1u);

  // Replacing drops the old postings: the old text no longer finds it.
  EXPECT_EQ(catalog.upsert("chat.channel:c_1", "random", result_for("chat.channel:c_1", "#random")),
            UpsertOutcome::replaced);
  EXPECT_EQ(catalog.size(), 1u);
  EXPECT_TRUE(query_titles(catalog, "general").empty());
  EXPECT_EQ(query_titles(catalog, "random"), std::vector<std::string>{"#random"});
  const auto stats = catalog.stats();
  // Two changes: the insert and the replace; "random" is one token with the grams ran, and, ndo
  // and dom.
  EXPECT_EQ(stats, (zarn::search::SearchStats{2, 1, 4, 1}));  // "random": 1 token, 4 grams

  // An exhausted counter refuses every change but still answers queries.
  catalog.set_change_count(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(catalog.upsert("chat.channel:c_3", "three", result_for("chat.channel:c_3", "#three")),
            std::unexpected(zarn::search::error(Errc::exhausted)));
  EXPECT_FALSE(catalog.remove("chat.channel:c_1"));
  // Still unchanged, because that check comes before the exhaustion check.
  EXPECT_EQ(catalog.upsert("chat.channel:c_1", "random", result_for("chat.channel:c_1", "#random")),
            UpsertOutcome::unchanged);
  EXPECT_EQ(query_titles(catalog, "rand"), std::vector<std::string>{"#random"});
  EXPECT_EQ(zarn::search::error(Errc::exhausted).text(),
            "search catalogue cannot count more changes");
}

TEST(SearchCatalog, QueryMatchesEveryTokenAndRanksWholeTokensFirst) {
  SearchCatalog catalog("Chat");
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"chat.channel:c_1", "general announcements My Workspace"},
      {"chat.channel:c_2", "generalists My Workspace"},
      {"chat.channel:c_3", "degenerate Other"},
      {"chat.person:u_lena", "Lena Brook u_lena"},
      {"chat.message:m_1", "Lena Brook Ship it 👍"},
  };
  for (const auto& [key, text] : entries) {
    ASSERT_TRUE(catalog.upsert(key, text, result_for(key, key)).has_value());
  }
  // c_1 holds "general" whole (3), c_2 as a prefix of "generalists" (2); "degenerate" lacks
  // "general", so c_3 is absent.
  EXPECT_EQ(query_titles(catalog, "GENERAL"),
            (std::vector<std::string>{"chat.channel:c_1", "chat.channel:c_2"}));
  // "nera" lies inside all three tokens, so each scores 1 and they keep insertion order.
  EXPECT_EQ(query_titles(catalog, "nera"),
            (std::vector<std::string>{"chat.channel:c_1", "chat.channel:c_2", "chat.channel:c_3"}));
  EXPECT_EQ(query_titles(catalog, "general workspace"),
            (std::vector<std::string>{"chat.channel:c_1", "chat.channel:c_2"}));
  EXPECT_EQ(query_titles(catalog, "general other"), std::vector<std::string>{});
  // Short tokens match token prefixes.
  EXPECT_EQ(query_titles(catalog, "le br"),
            (std::vector<std::string>{"chat.person:u_lena", "chat.message:m_1"}));
  // The emoji is one code point, so the prefix scan finds the token "👍".
  EXPECT_EQ(query_titles(catalog, "ship 👍"), std::vector<std::string>{"chat.message:m_1"});
  ASSERT_TRUE(
      catalog.upsert("chat.channel:c_4", "Café Zürich", result_for("chat.channel:c_4", "x")));
  // The entry normalises to "cafe zurich": "cafe" matches whole and "zur", one gram, as a prefix.
  EXPECT_EQ(query_titles(catalog, "cafe zur"), std::vector<std::string>{"x"});
  EXPECT_EQ(query_titles(catalog, "CAFÉ"), std::vector<std::string>{"x"});
  // Only the person entry has the token "u_lena".
  EXPECT_EQ(query_titles(catalog, "brook u_lena"), std::vector<std::string>{"chat.person:u_lena"});
  EXPECT_TRUE(query_titles(catalog, "").empty());
  EXPECT_TRUE(query_titles(catalog, " · ").empty());
  // Removed entries are gone from every posting.
  EXPECT_TRUE(catalog.remove("chat.message:m_1"));
  EXPECT_EQ(query_titles(catalog, "ship"), std::vector<std::string>{});
}

TEST(SearchCatalog, PagesFollowTheCursorUntilTheCatalogueChanges) {
  SearchCatalog catalog("Chat");
  // All 300 entries score the same, so pages follow insertion order.
  for (int k = 0; k < 300; ++k) {
    const std::string key = "chat.message:m_" + std::to_string(k);
    ASSERT_TRUE(catalog.upsert(key, "hello " + std::to_string(k), result_for(key, key)));
  }
  auto first = catalog.query_page("hello", std::nullopt, 1000);
  EXPECT_EQ(first.total, 300u);
  // The page size of 1000 is capped at 256.
  ASSERT_EQ(first.results.size(), 256u);
  ASSERT_TRUE(first.next.has_value());
  EXPECT_TRUE(catalog.cursor_is_current(*first.next));
  auto second = catalog.query_page("hello", first.next, 256);
  EXPECT_FALSE(second.restarted);
  // The remaining 300 - 256 = 44 results start at m_256.
  ASSERT_EQ(second.results.size(), 44u);
  EXPECT_EQ(second.results[0].title, "chat.message:m_256");
  EXPECT_FALSE(second.next.has_value());

  EXPECT_EQ(catalog.query_page("hello", std::nullopt, 10).results.size(), 10u);
  EXPECT_EQ(catalog.query_page("hello", std::nullopt, 0).results.size(), 0u);

  // Another query's cursor starts over; so does a cursor the catalogue outlived.
  auto other = catalog.query_page("hello 1", first.next, 5);
  EXPECT_TRUE(other.restarted);
  const std::string key = "chat.message:m_new";
  // A counted change bumps the generation, so the earlier cursor is stale and the next page
  // restarts at m_0.
  ASSERT_TRUE(catalog.upsert(key, "hello new", result_for(key, key)));
  EXPECT_FALSE(catalog.cursor_is_current(*first.next));
  auto stale = catalog.query_page("hello", first.next, 256);
  EXPECT_TRUE(stale.restarted);
  EXPECT_EQ(stale.results[0].title, "chat.message:m_0");
}

TEST(SearchResult, ActionTargetCarriesTheAddress) {
  const ActionAddress address{"chat.workspace:w_1", "open"};
  const SearchResult r{"Workspaces", "Home", "Workspace", SearchResult::action_target(address)};
  EXPECT_EQ(r.target,
            "\x01"
            "action"
            "\x1f"
            "chat.workspace:w_1#open");
  EXPECT_EQ(r.action_address(), address);
  // The encoded address alone, without the prefix, is not an action target.
  const SearchResult plain{"Workspaces", "Home", "Workspace", "chat.workspace:w_1#open"};
  EXPECT_EQ(plain.action_address(), std::nullopt);
}

namespace {

// The least provider over a catalogue, as an application would write one.
class OneCatalogProvider final : public zarn::search::SearchProvider {
 public:
  explicit OneCatalogProvider(SearchCatalog c) : catalog_(std::move(c)) {}
  std::string name() const override { return catalog_.name(); }
  // Shows the number of findable entries beside the name.
  std::optional<std::uint64_t> stats() const override { return catalog_.stats().entries; }
  bool cursor_is_current(const zarn::search::SearchCursor& c) const override {
    return catalog_.cursor_is_current(c);
  }
  std::vector<SearchResult> query(std::string_view q) const override { return query_page(q, 256); }
  std::vector<SearchResult> query_page(std::string_view q, std::size_t count) const override {
    // Always fetches a full first page and trims it to count.
    auto results = catalog_.query_page(q, std::nullopt, 256).results;
    if (results.size() > count) results.resize(count);
    return results;
  }
  zarn::search::SearchPage query_page_at(std::string_view q,
                                         const std::optional<zarn::search::SearchCursor>& cursor,
                                         std::size_t size) const override {
    return catalog_.query_page(q, cursor, size);
  }
  std::optional<zarn_actions::Resource> resolve(std::string_view) const override {
    return std::nullopt;
  }

 private:
  SearchCatalog catalog_;
};

}  // namespace

TEST(SearchProvider, DefaultsAndAProviderOverACatalogue) {
  SearchCatalog catalog("Chat");
  ASSERT_TRUE(catalog.upsert("chat.channel:c_1", "general", result_for("chat.channel:c_1", "#g")));
  const OneCatalogProvider provider(std::move(catalog));
  const zarn::search::SearchProvider& p = provider;
  EXPECT_EQ(p.icon_name(), std::nullopt);
  EXPECT_EQ(p.name(), "Chat");
  EXPECT_EQ(p.stats(), 1u);
  // "gen" has three code points, so it is found by its gram and then scores as a prefix of
  // "general".
  EXPECT_EQ(titles(p.query("gen")), std::vector<std::string>{"#g"});
}
