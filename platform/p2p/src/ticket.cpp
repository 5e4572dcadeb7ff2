/*
 * Converts an endpoint address to and from a JSON ticket: an object with an "id" string and an
 * "addrs" array, where each address is a one-key object tagged Ip, Relay or Custom. Parsing goes
 * down read_ticket, read_addr and read_custom over one json::Reader, each consuming the value it
 * begins with, and passes the whole input along so that custom fields can be kept as their JSON
 * text. Writing emits the same shape, canonicalising Ip addresses and checking custom fields
 * first. Failures in either direction come back as invalid_ticket errors.
 */
#include <array>
#include <string>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "p2p/address.hpp"

namespace zarn::p2p {
namespace {

// More entries than any machine has addresses: a ticket beyond it is not ours.
constexpr std::size_t kMaxAddrs = 64;
// Longest relay URL accepted; an empty one is refused as well.
constexpr std::size_t kMaxUrl = 2048;
// Cap on the raw JSON text of each custom id or data value, in bytes of input.
constexpr std::size_t kMaxCustom = 4096;

std::unexpected<Error> bad_ticket(std::string message) {
  return fail(Errc::invalid_ticket, std::move(message));
}

// The JSON text of the next value, exactly as written.
json::Result<std::string> raw_value(json::Reader& r, std::string_view input) {
  // The reader offsets before and after skip_value bound the value's text, which is cut from
  // `input`, so `input` must be the text the reader was built on.
  ZARN_TRY(r.peek_value());
  std::size_t start = r.offset();
  ZARN_TRY(r.skip_value());
  std::size_t end = r.offset();
  // The length is checked only after the whole value has been skipped: a 5000-byte object is read
  // through, then refused.
  if (end - start > kMaxCustom) return json::fail(r.error_here("custom address too long"));
  return std::string(input.substr(start, end - start));
}

// Reads {"id": …, "data": …} in either order, keeping each value as raw JSON of any type; unknown,
// repeated or missing keys fail.
json::Result<CustomAddr> read_custom(json::Reader& r, std::string_view input) {
  static constexpr std::array<std::string_view, 2> kFields{"id", "data"};
  ZARN_TRY(r.begin_object("a custom address"));
  std::optional<std::string> id;
  std::optional<std::string> data;
  std::string_view key;
  for (;;) {
    auto more = ZARN_TRY(r.next_key(key));
    if (!more) break;
    // Points at the field the key fills; null marks a key outside kFields.
    std::optional<std::string>* slot = key == "id" ? &id : key == "data" ? &data : nullptr;
    if (slot == nullptr) return json::fail(r.place(json::unknown_field(key, kFields)));
    if (slot->has_value()) return json::fail(r.place(json::duplicate_field(key)));
    auto v = ZARN_TRY(raw_value(r, input));
    *slot = std::move(v);
  }
  // Both fields are required, and this is checked only once the key loop has ended.
  if (!id) return json::fail(r.place_in_object(json::missing_field("id")));
  if (!data) return json::fail(r.place_in_object(json::missing_field("data")));
  ZARN_TRY(r.end_object());
  return CustomAddr{std::move(*id), std::move(*data)};
}

// Reads an object holding exactly one key that names its kind: {"Ip": …} gives an IpAddr, while
// {"Ip": …, "Relay": …} fails at the second key.
json::Result<TransportAddr> read_addr(json::Reader& r, std::string_view input) {
  static constexpr std::array<std::string_view, 3> kVariants{"Relay", "Ip", "Custom"};
  ZARN_TRY(r.begin_object("an address"));
  std::string_view key;
  // {} has no kind and is refused.
  if (!ZARN_TRY(r.next_key(key))) return json::fail(r.error_here("empty address"));
  std::optional<TransportAddr> out;
  if (key == "Ip") {
    // The stored value is canonical_socket_addr's output, not the text as written.
    const std::string_view text = ZARN_TRY(r.read_str("a socket address"));
    auto canonical = canonical_socket_addr(text);
    if (!canonical) {
      return json::fail(
          r.place(json::invalid_value(json::describe_string(text), "a socket address")));
    }
    out = IpAddr{*canonical};
  } else if (key == "Relay") {
    auto text = ZARN_TRY(r.read_string("a relay URL"));
    // A relay URL must be 1 to kMaxUrl bytes long.
    if (text.empty() || text.size() > kMaxUrl) {
      return json::fail(r.place(json::invalid_value(json::describe_string(text), "a relay URL")));
    }
    out = RelayAddr{std::move(text)};
  } else if (key == "Custom") {
    auto c = ZARN_TRY(read_custom(r, input));
    out = std::move(c);
  } else {
    return json::fail(r.place(json::unknown_variant(key, kVariants)));
  }
  if (ZARN_TRY(r.next_key(key))) return json::fail(r.error_here("an address has exactly one kind"));
  ZARN_TRY(r.end_object());
  return std::move(*out);
}

// Fields may come in either order; both are required and neither may repeat.
json::Result<EndpointAddr> read_ticket(json::Reader& r, std::string_view input) {
  static constexpr std::array<std::string_view, 2> kFields{"id", "addrs"};
  ZARN_TRY(r.begin_object("an endpoint address"));
  std::optional<std::string> id;
  std::optional<std::vector<TransportAddr>> addrs;
  std::string_view key;
  for (;;) {
    auto more = ZARN_TRY(r.next_key(key));
    if (!more) break;
    if (key == "id") {
      if (id) return json::fail(r.place(json::duplicate_field("id")));
      auto text = ZARN_TRY(r.read_string("an endpoint id"));
      if (!is_endpoint_id(text)) {
        return json::fail(
            r.place(json::invalid_value(json::describe_string(text), "an endpoint id")));
      }
      id = std::move(text);
    } else if (key == "addrs") {
      if (addrs) return json::fail(r.place(json::duplicate_field("addrs")));
      // Emplaced before the elements are read, so that a second "addrs" key counts as a duplicate
      // even after an empty array.
      addrs.emplace();
      ZARN_TRY(r.begin_array("a list of addresses"));
      for (;;) {
        auto el = ZARN_TRY(r.next_element());
        if (!el) break;
        // Checked before each element is read: 64 addresses pass, and the 65th fails.
        if (addrs->size() >= kMaxAddrs) return json::fail(r.error_here("too many addresses"));
        auto a = ZARN_TRY(read_addr(r, input));
        addrs->push_back(std::move(a));
      }
      ZARN_TRY(r.end_array());
    } else {
      return json::fail(r.place(json::unknown_field(key, kFields)));
    }
  }
  if (!id) return json::fail(r.place_in_object(json::missing_field("id")));
  if (!addrs) return json::fail(r.place_in_object(json::missing_field("addrs")));
  ZARN_TRY(r.end_object());
  return EndpointAddr{std::move(*id), std::move(*addrs)};
}

// True when `text` is exactly one JSON value.
bool single_value(std::string_view text) {
  // finish fails when text is left after the first value, so "1 2" is not a single value.
  json::Reader r(text);
  return r.skip_value().has_value() && r.finish().has_value();
}

}  // namespace

// The id is checked before anything is written; a failing address returns an error and drops the
// partial output.
Result<std::string> write_ticket(const EndpointAddr& addr) {
  if (!is_endpoint_id(addr.id)) return bad_ticket("not an endpoint id: " + addr.id);
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object().key("id").string(addr.id).key("addrs").begin_array();
  for (const TransportAddr& t : addr.addrs) {
    w.begin_object();
    if (const auto* ip = std::get_if<IpAddr>(&t)) {
      // Written in canonical form, so that the ticket passes read_addr's check when parsed back.
      auto canonical = canonical_socket_addr(ip->addr);
      if (!canonical) return bad_ticket("not a socket address: " + ip->addr);
      w.key("Ip").string(*canonical);
    } else if (const auto* relay = std::get_if<RelayAddr>(&t)) {
      w.key("Relay").string(relay->url);
    } else {
      const auto& custom = std::get<CustomAddr>(t);
      // Custom fields are inserted raw, so each must be exactly one JSON value or the ticket could
      // not be parsed back.
      if (!single_value(custom.id_json) || !single_value(custom.data_json)) {
        return bad_ticket("custom address is not JSON");
      }
      w.key("Custom")
          .begin_object()
          .key("id")
          .raw(custom.id_json)
          .key("data")
          .raw(custom.data_json)
          .end_object();
    }
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

Result<EndpointAddr> parse_ticket(std::string_view text) {
  json::Reader r(text);
  auto addr = read_ticket(r, text);
  if (!addr) return bad_ticket(addr.error().text());
  // finish after read_ticket refuses anything after the object; both kinds of failure keep the
  // reader's message text.
  if (auto f = r.finish(); !f) return bad_ticket(f.error().text());
  return std::move(*addr);
}

}  // namespace zarn::p2p
