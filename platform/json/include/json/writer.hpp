#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::json {

// Appenders of compact JSON to one growing buffer. Strings escape the
// quotation mark, the backslash and control characters below U+0020
// (\b \t \n \f \r by their short escapes, the others as \u00xx); every other
// character is written as its UTF-8 bytes. A byte that is not part of valid
// UTF-8 is written as U+FFFD, so that everything written reads back.
void write_string(std::string& out, std::string_view text);
void write_i64(std::string& out, std::int64_t v);
void write_u64(std::string& out, std::uint64_t v);
// Shortest form that reads back exactly; NaN and infinities as null.
void write_f64(std::string& out, double v);
inline void write_bool(std::string& out, bool v) {
  out += v ? "true" : "false";
}
inline void write_null(std::string& out) {
  out += "null";
}

// A structured writer that places the commas and colons itself:
//   Writer w(buf);
//   w.begin_object().key("id").string("x").key("addrs").begin_array() ...
//   .end_array().end_object();
// It does not check the nesting; unbalanced calls give unbalanced JSON.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& i64(std::int64_t v);
  Writer& u64(std::uint64_t v);
  Writer& f64(double v);
  Writer& boolean(bool v);
  Writer& null();
  // A value already in JSON form, appended as it is.
  Writer& raw(std::string_view json);

  std::string& buffer() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace zarn::json
