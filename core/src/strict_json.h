// Strict JSON reading shared by both programs: the state files, back-end answers, the settings patch
// and the service's request lines all go through it.
//
// `JsonReader` is a pull reader over one text: the record readers ask for exactly the value they
// expect, so a record is built straight from the text, and the value of an unknown key is checked and
// skipped without building anything. A read therefore needs no memory beyond the record it produces,
// whatever the shape of the input, and that record may take at most the build budget below. The text must be
// exactly one JSON value with only JSON white space (space, tab, line feed, carriage return) around it; a
// leading UTF-8 byte-order mark, bytes that are not UTF-8 and nesting deeper than kMaxJsonDepth are refused
// everywhere, skipped values included. Any value may be skipped, also numbers out of every range ("1e400")
// and escaped lone surrogates.
//
// Reading stops at the first error; error texts name the problem, then its line and column.
//
// `parse_json_tree` reads a value of any shape, a network answer, into a JSON tree with the same
// scanner, in one pass that is linear in the text.
#pragma once

#include <algorithm>
#include <bitset>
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

// Arrays and objects may nest this deep, the outermost counting as the first.
inline constexpr int kMaxJsonDepth = 127;
// Largest text the record readers accept by default. The largest state file, a subscription of a few
// thousand servers, stays far below it.
inline constexpr std::size_t kMaxJsonBytes = 16u << 20;

// Besides its text, a read may build at most three times the text's size (or kMinJsonBuildBudget for
// a small text): many tiny values in a known list would otherwise cost several times their text.
inline constexpr std::size_t kMinJsonBuildBudget = 4u << 20;

// Pull reader over one JSON text, which must outlive it. Not thread-safe; one reader per read.
// Every operation reads the next value or separator; after an error the reader must not be used.
class JsonReader {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  explicit JsonReader(std::string_view text)
      : text_(text), budget_(std::max(3 * text.size(), kMinJsonBuildBudget)) {}

  // The kind of the next value (white space skipped, nothing consumed).
  Result<Kind> peek();
  // Checks the next value, whatever it is, and moves past it without building it.
  Result<void> skip_value();
  // Checks the next value, an array, and counts its elements without moving past it.
  Result<std::size_t> count_items();
  // Takes `bytes` of memory about to be built from the read's budget; an error once it is spent.
  // read_string and read_list charge what they build; other builders call it themselves.
  Result<void> charge(std::size_t bytes);

  // Scalars of exactly one type; any other value gives an "invalid type" error naming the type.
  Result<bool> read_bool();
  // A text field: an escaped lone surrogate has no UTF-8 form and is an error here.
  Result<std::string> read_string();
  // A non-negative integer written without fraction or exponent, at most `max`; `type_name` ("u64")
  // names the expected type in errors. "-0" is refused.
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type_name);
  // An integer without fraction or exponent within the signed 64-bit range.
  Result<std::int64_t> read_signed();

  // Containers. begin_* consumes the opening bracket (any other value is an "invalid type" error naming
  // `expected`). next_item is true while another element follows, the reader then standing at it;
  // false once the closing bracket was consumed. next_key reads the next member's key and its colon
  // (a key with an escaped lone surrogate reads with U+FFFD in its place), or returns false at '}'.
  // The caller reads or skips each element or member value before asking for the next.
  Result<void> begin_array(std::string_view expected = "a sequence");
  Result<bool> next_item();
  Result<void> begin_object(std::string_view expected = "a map");
  Result<bool> next_key(std::string& key);

  // After the top value: only white space may remain.
  Result<void> finish();

  // Reads the next value, of any shape, into a tree as parse_json_tree describes: nesting at most
  // `max_depth` deep and at most `max_values` values. The depth limit of the record readers does not
  // apply here.
  Result<nlohmann::json> read_tree(int max_depth, std::size_t max_values);

  // "invalid type: <the next value, described>, expected <expected>" with the value's position; the
  // syntax error instead when the next value is a malformed literal, number or string.
  Error invalid_type(std::string_view expected);
  // `text` followed by the current line and column.
  Error error_here(std::string text) const;

 private:
  enum class StringMode { skip, strict, lossy };

  struct NumberToken {
    std::string_view text;
    bool negative = false;
    bool integral = false;  // no fraction, no exponent
  };

  void skip_white_space();
  bool at_end() const { return pos_ >= text_.size(); }
  char current() const { return text_[pos_]; }
  Result<void> skip(std::size_t* items);
  Result<void> skip_scalar();
  Result<void> check_literal(std::string_view word);
  Result<void> skip_literal(std::string_view word);
  Result<NumberToken> scan_number();
  Result<void> scan_string(StringMode mode, std::string* out);
  Result<void> skip_key();
  Result<void> open_container();
  Result<std::string> describe_next();
  static Result<nlohmann::json> tree_number(const NumberToken& t);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t budget_;                    // bytes that may still be built
  int depth_ = 0;                         // containers opened by begin_* and not yet closed
  std::bitset<kMaxJsonDepth + 1> first_;  // per open container: no element read yet
};

// Reads `text` (at most `max_bytes`, no byte-order mark) with `read` and checks that nothing but white
// space follows the value.
template <typename T>
Result<T> read_json_text(std::string_view text, const std::function<Result<T>(JsonReader&)>& read,
                         std::size_t max_bytes = kMaxJsonBytes);
// Prints an already parsed value (a back-end answer, the settings patch) as compact JSON text for the
// readers. Strings that are not UTF-8, nesting deeper than kMaxJsonDepth and binary values are errors.
Result<std::string> json_value_text(const nlohmann::json& v);

// Reads `text`, exactly one JSON value with only JSON white space around it (a leading UTF-8 byte-order
// mark is skipped), into a tree: arrays and objects nest at most `max_depth` deep, the outermost counting
// as the first. Strings must be UTF-8 without escaped lone surrogates; of a repeated key the last value
// stays. An integer without fraction or exponent is unsigned when it is not negative and signed when it
// is, if it fits in 64 bits; any other number is floating point, and one beyond the double range is an
// error. It holds at most `max_values` values and keys, counting every array, object, element, key
// and member value read (also a key repeated and the value it replaces), which bounds the time and
// memory of the read for every shape of text. The error text names the problem and its position.
Result<nlohmann::json> parse_json_tree(std::string_view text, int max_depth, std::size_t max_values);

// Exact-type readers for record fields. Error texts name what was found and what was expected.
Result<void> read_value(JsonReader& in, std::string& out);
Result<void> read_value(JsonReader& in, bool& out);
Result<void> read_value(JsonReader& in, std::uint64_t& out);
Result<void> read_value(JsonReader& in, std::uint32_t& out);
Result<void> read_value(JsonReader& in, std::uint16_t& out);
Result<void> read_value(JsonReader& in, std::int64_t& out);
Result<void> read_value(JsonReader& in, std::vector<std::string>& out);

// Reads an enumeration given by its texts in declaration order: the exact text as a string, or an object
// with exactly one member whose key is such a text and whose value is null. Returns the text's index.
Result<std::size_t> read_enum_index(JsonReader& in, std::span<const std::string_view> texts);

// One field of a record: its key and how to read its value into the record.
template <typename R>
struct JsonField {
  std::string_view key;
  std::function<Result<void>(JsonReader&, R&)> read;
};

// A field read by the read_value overload for its member's type.
template <typename R, typename T>
JsonField<R> json_field(std::string_view key, T R::*member) {
  return {key, [member](JsonReader& in, R& r) { return read_value(in, r.*member); }};
}

namespace detail {
// Drives a record read over field indexes; the record itself is touched only through `read_field`.
// `required`: every field must be present (no defaults). Returns the first error.
Result<void> read_record(JsonReader& in, std::string_view struct_name, std::size_t field_count, bool required,
                         const std::function<std::string_view(std::size_t)>& key_of,
                         const std::function<Result<void>(std::size_t, JsonReader&)>& read_field);
Error text_too_large(std::size_t size, std::size_t max_bytes);
}  // namespace detail

// Reads record R from an object (keys compared byte for byte; unknown keys skipped however often they
// occur; a repeated field is an error) or from an array of field values in declaration order. `out`
// holds the defaults of absent fields on entry; with `required` every field must be given.
template <typename R>
Result<void> read_record(JsonReader& in, std::string_view struct_name, std::span<const JsonField<R>> fields,
                         bool required, R& out) {
  return detail::read_record(
      in, struct_name, fields.size(), required, [&](std::size_t i) { return fields[i].key; },
      [&](std::size_t i, JsonReader& r) { return fields[i].read(r, out); });
}

// Reads a JSON array whose every element is read by `read_one`; the first bad element fails the list.
// The elements are counted first, so the list is allocated once, at its final size, and charged.
template <typename T>
Result<std::vector<T>> read_list(JsonReader& in, const std::function<Result<T>(JsonReader&)>& read_one) {
  Result<JsonReader::Kind> kind = in.peek();
  if (!kind) return make_error(kind.error());
  if (*kind != JsonReader::Kind::array) return in.invalid_type("a sequence");
  Result<std::size_t> count = in.count_items();
  if (!count) return make_error(count.error());
  if (*count > 0) {
    if (Result<void> r = in.charge(*count * sizeof(T)); !r) return make_error(r.error());
  }
  if (Result<void> r = in.begin_array(); !r) return make_error(r.error());
  std::vector<T> out;
  out.reserve(*count);
  for (;;) {
    Result<bool> more = in.next_item();
    if (!more) return make_error(more.error());
    if (!*more) return out;
    Result<T> one = read_one(in);
    if (!one) return make_error(one.error());
    out.push_back(std::move(one).value());
  }
}

template <typename T>
Result<T> read_json_text(std::string_view text, const std::function<Result<T>(JsonReader&)>& read,
                         std::size_t max_bytes) {
  if (text.size() > max_bytes) return detail::text_too_large(text.size(), max_bytes);
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("byte-order mark before the JSON text");
  JsonReader in(text);
  Result<T> value = read(in);
  if (!value) return value;
  if (Result<void> end = in.finish(); !end) return make_error(end.error());
  return value;
}

}  // namespace rvpn
