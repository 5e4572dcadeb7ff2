#pragma once

// What the toolkit's cross-application search asks of each application.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/resource.hpp"
#include "search/catalog.hpp"

namespace zarn::search {

class SearchProvider {
 public:
  virtual ~SearchProvider() = default;

  // An icon name for the provider's results; none shows the default icon.
  virtual std::optional<std::string> icon_name() const { return std::nullopt; }
  virtual std::string name() const = 0;
  // A count to show beside the provider's name.
  virtual std::optional<std::uint64_t> stats() const = 0;
  virtual bool cursor_is_current(const SearchCursor& cursor) const = 0;
  virtual std::vector<SearchResult> query(std::string_view query) const = 0;
  // The first results of `query`, at most `count` (and never more than 256).
  virtual std::vector<SearchResult> query_page(std::string_view query, std::size_t count) const = 0;
  // A page from `cursor`, as the catalogue gives it.
  virtual SearchPage query_page_at(std::string_view query,
                                   const std::optional<SearchCursor>& cursor,
                                   std::size_t page_size) const = 0;
  // The resource a result's target names.
  virtual std::optional<zarn_actions::Resource> resolve(std::string_view target_uri) const = 0;
};

}  // namespace zarn::search
