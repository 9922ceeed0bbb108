// Strict JSON reading shared by both programs: the state files, back-end answers, the settings patch
// and the service's request lines all go through it.
//
// `parse_strict` accepts exactly one JSON value with only JSON white space (space, tab, line feed,
// carriage return) around it, over the whole byte buffer (an embedded NUL does not end the text). A
// leading UTF-8 byte-order mark is an error, and so is nesting deeper than kMaxJsonDepth. Objects keep
// every member in order, repeated keys included, so that record readers can tell a repeated field from a
// repeated unknown key. `JsonReader` then gives the record readers exact types: null is no text or
// list, and an unsigned field takes no boolean, fraction, negative or out-of-range number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace rvpn {

// Arrays and objects may nest this deep, the outermost counting as the first. Deeper input is refused
// before anything is built, skipped unknown values included.
inline constexpr int kMaxJsonDepth = 127;
// Largest text parse_strict accepts by default. The largest state file, a subscription of a few thousand
// servers, stays far below it; a bigger text is refused instead of being held in memory several times.
inline constexpr std::size_t kMaxJsonBytes = 16u << 20;

// One parsed JSON value. Objects are member lists in input order and may hold a key more than once.
class JsonValue {
 public:
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;
  static JsonValue make_bool(bool b);
  static JsonValue make_int(std::int64_t i);
  static JsonValue make_uint(std::uint64_t u);
  // `text` is the number as written, kept for error texts.
  static JsonValue make_float(double d, std::string text);
  static JsonValue make_string(std::string s);
  static JsonValue make_array();
  static JsonValue make_object();

  Kind kind() const { return kind_; }
  bool as_bool() const { return bool_; }
  std::int64_t as_int() const { return int_; }
  std::uint64_t as_uint() const { return uint_; }
  double as_float() const { return float_; }
  // The string value, or the float's text.
  const std::string& text() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonValue>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Short description for error texts: "null", "boolean `true`", "string \"x\"", "map", ...
  std::string describe() const;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

// Parses `text` as described at the top of this file. `max_bytes` bounds the input.
Result<JsonValue> parse_strict(std::string_view text, std::size_t max_bytes = kMaxJsonBytes);
// The same tree built from an already parsed value (a back-end answer, the settings patch). Its
// objects cannot repeat keys; the depth limit still holds. Binary values are refused.
Result<JsonValue> from_nlohmann(const nlohmann::json& v);

// Exact-type readers for record fields. Error texts name what was found and what was expected.
Result<void> read_value(const JsonValue& v, std::string& out);
Result<void> read_value(const JsonValue& v, bool& out);
Result<void> read_value(const JsonValue& v, std::uint64_t& out);
Result<void> read_value(const JsonValue& v, std::uint32_t& out);
Result<void> read_value(const JsonValue& v, std::uint16_t& out);
Result<void> read_value(const JsonValue& v, std::int64_t& out);
Result<void> read_value(const JsonValue& v, std::vector<std::string>& out);

// Reads an enumeration given by its texts in declaration order: the exact text as a string, or an object
// with exactly one member whose key is such a text and whose value is null. Returns the text's index.
Result<std::size_t> read_enum_index(const JsonValue& v, std::span<const std::string_view> texts);

// One field of a record: its key and how to read its value into the record.
template <typename R>
struct JsonField {
  std::string_view key;
  std::function<Result<void>(const JsonValue&, R&)> read;
};

// A field read by the read_value overload for its member's type.
template <typename R, typename T>
JsonField<R> json_field(std::string_view key, T R::*member) {
  return {key, [member](const JsonValue& v, R& r) { return read_value(v, r.*member); }};
}

namespace detail {
// Drives a record read over field indexes; the record itself is touched only through `read_field`.
// `required`: every field must be present (no defaults). Returns the first error.
Result<void> read_record(const JsonValue& v, std::string_view struct_name, std::size_t field_count,
                         bool required, const std::function<std::string_view(std::size_t)>& key_of,
                         const std::function<Result<void>(std::size_t, const JsonValue&)>& read_field);
}  // namespace detail

// Reads record R from an object (keys compared byte for byte; unknown keys skipped however often they
// occur; a repeated field is an error) or from an array of field values in declaration order. `out`
// holds the defaults of absent fields on entry; with `required` every field must be given.
template <typename R>
Result<void> read_record(const JsonValue& v, std::string_view struct_name,
                         std::span<const JsonField<R>> fields, bool required, R& out) {
  return detail::read_record(
      v, struct_name, fields.size(), required, [&](std::size_t i) { return fields[i].key; },
      [&](std::size_t i, const JsonValue& fv) { return fields[i].read(fv, out); });
}

// Reads a JSON array whose every element is read by `read_one`; the first bad element fails the list.
template <typename T>
Result<std::vector<T>> read_list(const JsonValue& v,
                                 const std::function<Result<T>(const JsonValue&)>& read_one) {
  if (v.kind() != JsonValue::Kind::array)
    return make_error("invalid type: " + v.describe() + ", expected a sequence");
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const JsonValue& item : v.items()) {
    Result<T> r = read_one(item);
    if (!r) return make_error(r.error());
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace rvpn
