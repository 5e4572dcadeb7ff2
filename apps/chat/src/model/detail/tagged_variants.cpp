/*
 * Looks up variant names, reads enumerations without fields, and reads enumerations whose tag sits
 * inside their own object or array. read_tagged finds the tag with read_tag_value and copies every
 * other member or element into a Content tree through the recursive read_content. text_fields_from
 * then takes that Tagged::rest and fills a variant's text fields from it. Because the reader is no
 * longer involved at that point, its errors carry no position.
 */
#include "model/detail/tagged_variants.hpp"

namespace chat::detail {

// Linear scan that returns the first matching index, or -1 when no name matches, so a name listed
// twice always resolves to its first place.
int find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

json::Result<std::size_t> read_unit_enum(json::Reader& r, std::span<const std::string_view> names) {
  auto next = ZARN_TRY(r.peek_value());
  if (next == json::Next::String) {
    auto name = ZARN_TRY(r.take_string());
    int idx = find_name(names, name);
    if (idx < 0) return json::fail(r.place(json::unknown_variant(name, names)));
    return static_cast<std::size_t>(idx);
  }
  if (next == json::Next::Object) {
    // In the object form the callback reads the variant's content with r.read_unit() and ignores
    // the index, because no variant here carries fields.
    return read_variant_object(r, names, [&r](std::size_t) { return r.read_unit(); });
  }
  if (next == json::Next::End) return json::fail(r.error_next("EOF while parsing a value"));
  return json::fail(r.error_next("expected value"));
}

// ---- buffered values, for the enumerations tagged inside

std::string Content::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return json::describe_bool(b);
    case Kind::U64:
      return json::describe_unsigned(u);
    case Kind::I64:
      return json::describe_integer(i);
    case Kind::F64:
      return json::describe_float(f);
    case Kind::String:
      return json::describe_string(s);
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  // Reached only if kind holds a value outside its enumerators.
  return "null";
}

json::Result<Content> read_content(json::Reader& r) {
  auto next = ZARN_TRY(r.peek_value());
  Content c;
  switch (next) {
    case json::Next::End:
      return json::fail(r.error_next("EOF while parsing a value"));
    case json::Next::Null: {
      ZARN_TRY(r.read_null());
      c.kind = Content::Kind::Null;
      return c;
    }
    case json::Next::True:
    case json::Next::False: {
      auto v = ZARN_TRY(r.read_bool());
      c.kind = Content::Kind::Bool;
      c.b = v;
      return c;
    }
    case json::Next::Number: {
      auto n = ZARN_TRY(r.read_number());
      switch (n.kind) {
        case json::Number::Kind::U64:
          c.kind = Content::Kind::U64;
          break;
        case json::Number::Kind::I64:
          c.kind = Content::Kind::I64;
          break;
        case json::Number::Kind::F64:
          c.kind = Content::Kind::F64;
          break;
      }
      // All three number slots are copied whatever the kind; only the slot that kind names is
      // meaningful to describe() and other readers.
      c.u = n.u;
      c.i = n.i;
      c.f = n.f;
      return c;
    }
    case json::Next::String: {
      const std::string_view s = ZARN_TRY(r.take_string());
      c.kind = Content::Kind::String;
      // The view is copied so the buffered value holds its own text.
      c.s.assign(s);
      return c;
    }
    case json::Next::Array: {
      ZARN_TRY(r.open('['));
      c.kind = Content::Kind::Seq;
      for (;;) {
        auto more = ZARN_TRY(r.next_element());
        if (!more) break;
        auto item = ZARN_TRY(read_content(r));
        c.items.push_back(std::move(item));
      }
      ZARN_TRY(r.end_array());
      return c;
    }
    case json::Next::Object: {
      ZARN_TRY(r.open('{'));
      c.kind = Content::Kind::Map;
      std::string_view key;
      for (;;) {
        auto more = ZARN_TRY(r.next_key(key));
        if (!more) break;
        // The key is copied before the nested read so each buffered entry owns its name.
        std::string k(key);
        auto v = ZARN_TRY(read_content(r));
        c.entries.emplace_back(std::move(k), std::move(v));
      }
      ZARN_TRY(r.end_object());
      return c;
    }
    default:
      return json::fail(r.error_next("expected value"));
  }
}

namespace {
json::Result<std::size_t> read_tag_value(json::Reader& r, std::span<const std::string_view> names) {
  auto name = ZARN_TRY(r.read_str("variant identifier"));
  int idx = find_name(names, name);
  if (idx < 0) return json::fail(r.place(json::unknown_variant(name, names)));
  return static_cast<std::size_t>(idx);
}
}  // namespace

json::Result<Tagged> read_tagged(json::Reader& r, std::string_view tag_key,
                                 std::string_view expecting,
                                 std::span<const std::string_view> tag_names) {
  auto next = ZARN_TRY(r.peek_value());
  Tagged out;
  if (next == json::Next::Object) {
    ZARN_TRY(r.open('{'));
    out.rest.kind = Content::Kind::Map;
    bool have_tag = false;
    std::string_view key;
    for (;;) {
      auto more = ZARN_TRY(r.next_key(key));
      if (!more) break;
      // The tag may come before, between or after the other members; its value is checked against
      // tag_names rather than buffered. For {"a":"x","type":"Foo"} with tag_key "type", "a" is
      // buffered and the variant index is set from "Foo".
      if (key == tag_key) {
        if (have_tag) return json::fail(r.place_in_object(json::duplicate_field(tag_key)));
        auto v = ZARN_TRY(read_tag_value(r, tag_names));
        out.variant = v;
        have_tag = true;
        continue;
      }
      std::string k(key);
      auto v = ZARN_TRY(read_content(r));
      out.rest.entries.emplace_back(std::move(k), std::move(v));
    }
    ZARN_TRY(r.end_object());
    // The missing tag is reported only once the whole object has been consumed.
    if (!have_tag) return json::fail(r.place(json::missing_field(tag_key)));
    return out;
  }
  if (next == json::Next::Array) {
    ZARN_TRY(r.open('['));
    out.rest.kind = Content::Kind::Seq;
    // In the array form the first element must be the tag; an empty array is closed cleanly before
    // the missing-tag error is returned.
    auto more = ZARN_TRY(r.next_element());
    if (!more) {
      ZARN_TRY(r.end_array());
      return json::fail(r.place(json::missing_field(tag_key)));
    }
    auto v = ZARN_TRY(read_tag_value(r, tag_names));
    out.variant = v;
    for (;;) {
      auto again = ZARN_TRY(r.next_element());
      if (!again) break;
      auto item = ZARN_TRY(read_content(r));
      out.rest.items.push_back(std::move(item));
    }
    ZARN_TRY(r.end_array());
    return out;
  }
  if (next == json::Next::End) return json::fail(r.error_next("EOF while parsing a value"));
  return json::fail(r.invalid_type_here(expecting));
}

namespace {
// Builds the expected-length text: 1 gives "1 element in sequence", 3 gives "3 elements in
// sequence".
std::string in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}
}  // namespace

// out needs one pointer per entry of fields, and field i is written through out[i]; the bit mask
// covers at most 64 fields.
json::Result<void> text_fields_from(const Content& rest, std::span<const std::string_view> fields,
                                    std::string_view long_text, std::span<std::string*> out) {
  if (rest.kind == Content::Kind::Seq) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Too few elements fail at the first absent index: for fields {"a","b"}, the input ["x"]
      // fails with invalid_length(1, long_text).
      if (i >= rest.items.size()) return json::fail(json::invalid_length(i, long_text));
      const Content& v = rest.items[i];
      if (v.kind != Content::Kind::String) {
        return json::fail(json::invalid_type(v.describe(), "a string"));
      }
      *out[i] = v.s;
    }
    // Extra elements are checked only after every field has been filled: for two fields,
    // ["x","y","z"] yields invalid_length(3, "2 elements in sequence").
    if (rest.items.size() > fields.size()) {
      return json::fail(json::invalid_length(rest.items.size(), in_sequence(fields.size())));
    }
    return {};
  }
  std::uint64_t filled = 0;
  for (const auto& [k, v] : rest.entries) {
    int idx = find_name(fields, k);
    // Members that name no field are skipped, so unknown keys never fail here.
    if (idx < 0) continue;
    std::uint64_t bit = std::uint64_t{1} << idx;
    if (filled & bit) return json::fail(json::duplicate_field(fields[idx]));
    filled |= bit;
    if (v.kind != Content::Kind::String) {
      return json::fail(json::invalid_type(v.describe(), "a string"));
    }
    *out[idx] = v.s;
  }
  // Every field is required in the map form; there is no optional or default presence.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(filled & (std::uint64_t{1} << i))) return json::fail(json::missing_field(fields[i]));
  }
  return {};
}

}  // namespace chat::detail
