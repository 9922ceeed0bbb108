/*
 * Reads and prints JSON strictly, with bounded depth, value count and memory. JsonReader keeps a
 * byte position in one text: peek classifies the next value without consuming it, the typed
 * readers consume one scalar, and begin_array or begin_object followed by next_item or next_key
 * walks a container while depth_ and a first-element flag per level track where it is. skip,
 * skip_value and count_items pass over whole values with no allocation. read_tree builds an
 * nlohmann::json with an explicit stack instead of recursion, and parse_json_tree wraps it with
 * NUL, byte-order-mark and trailing-text checks. read_record maps a JSON object or array onto
 * numbered fields, and json_value_text prints a tree back in compact form.
 */
#include "strict_json.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text.h"

namespace rvpn {

namespace {

using Kind = JsonReader::Kind;

// Only the four JSON white-space bytes count; a form feed or a vertical tab is left in place and
// reported as an unexpected character.
bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits of a non-negative integer as an unsigned value; false when it does not fit in 64 bits.
bool parse_digits(std::string_view digits, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying: v*10+d fits only while v <= (max-d)/10. With v =
    // 1844674407370955161 and d = 5 the bound is equal and the result is exactly 2^64-1; with d =
    // 6 the bound drops to ...160 and the function returns false.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::string quoted_list(std::span<const std::string_view> texts) {
  // Exactly two texts read "`a` or `b`"; any other count reads "one of `a`, `b`, `c`", so
  // {"proxy","tun"} gives "`proxy` or `tun`".
  std::string out = texts.size() == 2 ? "" : "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.append(texts.size() == 2 ? " or " : ", ");
    out.append("`").append(texts[i]).append("`");
  }
  return out;
}

// read_tree passes its own limit so that the text names the bound that was actually applied.
Error depth_error(int max_depth = kMaxJsonDepth) {
  return make_error("recursion limit exceeded: more than " + std::to_string(max_depth) +
                    " nested arrays and objects");
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Appends v in compact form, recursing once per container level. depth counts the containers
// around v, so at most kMaxJsonDepth nested containers print. On failure `out` holds a partial
// text, which json_value_text drops.
Result<void> print_value(const nlohmann::json& v, int depth, std::string& out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return {};
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return {};
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case T::number_float:
      // A value that is no finite number has no JSON form; it prints as null, as the JSON printer does.
      out += std::isfinite(v.get<double>()) ? v.dump() : "null";
      return {};
    case T::string: {
      const auto& s = v.get_ref<const std::string&>();
      // A string that is not valid UTF-8 is refused here instead of being repaired.
      if (!is_valid_utf8(s)) return make_error("invalid UTF-8 in a string");
      append_json_string(out, s);
      return {};
    }
    case T::binary:
    case T::discarded:
      return make_error("binary values are not JSON");
    case T::array:
    case T::object:
      break;
  }
  // The root container sits at depth 0, so a container at depth kMaxJsonDepth would be one level
  // too many.
  if (depth >= kMaxJsonDepth) return depth_error();
  out += v.is_array() ? '[' : '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ',';
    first = false;
    if (v.is_object()) {
      if (!is_valid_utf8(it.key())) return make_error("invalid UTF-8 in a key");
      append_json_string(out, it.key());
      out += ':';
    }
    if (Result<void> r = print_value(*it, depth + 1, out); !r) return r;
  }
  out += v.is_array() ? ']' : '}';
  return {};
}

}  // namespace

Error JsonReader::error_here(std::string text) const {
  std::size_t line = 1, column = 1;
  const std::size_t end = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return make_error(text + " at line " + std::to_string(line) + " column " + std::to_string(column));
}

void JsonReader::skip_white_space() {
  while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
}

// Skips white space and classifies the next value by its first byte, without consuming it. A
// literal is checked in full here, so "nul" fails as a bad literal rather than being reported as a
// null. A number is recognised only by its first byte.
Result<Kind> JsonReader::peek() {
  skip_white_space();
  if (at_end()) return error_here("EOF while parsing a value");
  switch (current()) {
    case 'n':
      // make_error carries the text, with its position, from one Result type into another.
      if (Result<void> r = check_literal("null"); !r) return make_error(r.error());
      return Kind::null;
    case 't':
      if (Result<void> r = check_literal("true"); !r) return make_error(r.error());
      return Kind::boolean;
    case 'f':
      if (Result<void> r = check_literal("false"); !r) return make_error(r.error());
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      if (current() == '-' || is_digit(current())) return Kind::number;
      return error_here("expected value");
  }
}

// Leaves the position unchanged whether or not the word matches. On a mismatch it moves to the
// first differing byte only long enough to place the error: "nulx" against "null" reports column
// 4. The bytes after the word are not checked, so in "nullx" the x is left for the next separator
// check or for finish.
Result<void> JsonReader::check_literal(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size() && pos_ + i < text_.size() && text_[pos_ + i] == word[i]) ++i;
  if (i == word.size()) return {};
  // The position is the first byte that differs, or the end of a text that stops inside the word.
  const std::size_t start = pos_;
  pos_ += i;
  Error e = error_here("invalid literal, expected `" + std::string(word) + "`");
  pos_ = start;
  return e;
}

Result<void> JsonReader::skip_literal(std::string_view word) {
  if (Result<void> r = check_literal(word); !r) return r;
  pos_ += word.size();
  return {};
}

// Follows the JSON number grammar: an optional minus, then a lone 0 or digits not starting with 0,
// an optional fraction and an optional exponent, each needing at least one digit. In "012" only
// "0" is taken, and the 1 then fails the caller's separator check. A fraction or exponent makes
// the token non-integral even for whole values such as 1.0 or 1e2.
Result<JsonReader::NumberToken> JsonReader::scan_number() {
  const std::size_t start = pos_;
  NumberToken t;
  t.integral = true;
  if (pos_ < text_.size() && current() == '-') {
    t.negative = true;
    ++pos_;
  }
  if (at_end() || !is_digit(current())) return error_here("invalid number");
  if (current() == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && is_digit(current())) ++pos_;
  }
  if (pos_ < text_.size() && current() == '.') {
    t.integral = false;
    ++pos_;
    if (at_end() || !is_digit(current())) return error_here("invalid number");
    while (pos_ < text_.size() && is_digit(current())) ++pos_;
  }
  if (pos_ < text_.size() && (current() == 'e' || current() == 'E')) {
    t.integral = false;
    ++pos_;
    if (pos_ < text_.size() && (current() == '+' || current() == '-')) ++pos_;
    if (at_end() || !is_digit(current())) return error_here("invalid number");
    while (pos_ < text_.size() && is_digit(current())) ++pos_;
  }
  t.text = text_.substr(start, pos_ - start);
  return t;
}

// Expects the position on the opening quote and leaves it after the closing one. strict refuses a
// lone surrogate, while lossy and skip turn it into U+FFFD. With a null `out`, nothing is built.
Result<void> JsonReader::scan_string(StringMode mode, std::string* out) {
  ++pos_;  // opening quote
  const std::size_t n = text_.size();
  for (;;) {
    // Plain ASCII runs are copied in one piece.
    const std::size_t run = pos_;
    while (pos_ < n) {
      const auto u = static_cast<unsigned char>(text_[pos_]);
      // Stops at the quote, the backslash, control bytes and every non-ASCII byte; each of these
      // is handled one at a time below.
      if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(text_.data() + run, pos_ - run);
    if (pos_ >= n) return error_here("EOF while parsing a string");
    const auto u = static_cast<unsigned char>(text_[pos_]);
    if (u == '"') {
      ++pos_;
      return {};
    }
    if (u < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (u >= 0x80) {
      // A non-ASCII byte must start a whole UTF-8 sequence, which is copied as it stands; a zero
      // length means the sequence is invalid.
      const std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) return error_here("invalid UTF-8 in a string");
      if (out) out->append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // A backslash escape.
    if (pos_ + 1 >= n) return error_here("EOF while parsing a string");
    const char e = text_[pos_ + 1];
    pos_ += 2;
    // A zero result means the letter is not a one-byte escape; that is valid only for 'u', which
    // is decoded below.
    const char plain = json_escaped_char(e);
    if (plain == 0 && e != 'u') {
      // Moves back one byte so that the error points at the bad escape letter rather than past it.
      pos_ -= 1;
      return error_here("invalid escape");
    }
    if (plain) {
      if (out) *out += plain;
      continue;
    }
    // Value of the four hex digits at `at`, or -1 when fewer than four bytes remain or any of them
    // is not a hex digit.
    auto hex4 = [&](std::size_t at) -> int {
      if (at + 4 > n) return -1;
      int v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_digit(text_[at + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
      }
      return v;
    };
    const int unit = hex4(pos_);
    if (unit < 0) return error_here("invalid escape");
    pos_ += 4;
    std::uint32_t code = static_cast<std::uint32_t>(unit);
    if (code >= 0xD800 && code <= 0xDFFF) {
      int low = -1;
      if (code <= 0xDBFF && pos_ + 1 < n && text_[pos_] == '\\' && text_[pos_ + 1] == 'u')
        low = hex4(pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      } else if (mode == StringMode::strict) {
        return error_here("lone surrogate in a string escape");
      } else {
        code = 0xFFFD;
      }
    }
    if (out) append_utf8(*out, static_cast<char32_t>(code));
  }
}

// Expects the position on the first byte of a value that is not a container, and passes over it
// without building anything.
Result<void> JsonReader::skip_scalar() {
  switch (current()) {
    case 'n':
      return skip_literal("null");
    case 't':
      return skip_literal("true");
    case 'f':
      return skip_literal("false");
    case '"':
      return scan_string(StringMode::skip, nullptr);
    default:
      if (current() == '-' || is_digit(current())) {
        Result<NumberToken> t = scan_number();
        if (!t) return make_error(t.error());
        return {};
      }
      return error_here("expected value");
  }
}

// Passes over a key and its colon; any white space before the value is left for the caller.
Result<void> JsonReader::skip_key() {
  skip_white_space();
  if (at_end()) return error_here("EOF while parsing an object");
  if (current() != '"') return error_here("key must be a string");
  if (Result<void> r = scan_string(StringMode::skip, nullptr); !r) return r;
  skip_white_space();
  if (at_end()) return error_here("EOF while parsing an object");
  if (current() != ':') return error_here("expected `:`");
  ++pos_;
  return {};
}

Result<void> JsonReader::skip_value() {
  return skip(nullptr);
}

// Counts the direct elements or members of the container at the position and then restores the
// position. "[1,[2,3],4]" gives 3 and "[]" gives 0, while a scalar gives 0.
Result<std::size_t> JsonReader::count_items() {
  const std::size_t start = pos_;
  std::size_t items = 0;
  if (Result<void> r = skip(&items); !r) return make_error(r.error());
  pos_ = start;
  return items;
}

// On failure the budget is left as it was; on success the bytes are taken from what remains for
// the rest of the reading.
Result<void> JsonReader::charge(std::size_t bytes) {
  if (bytes > budget_)
    return error_here("the JSON text holds too many values: building them would take more than " +
                      std::to_string(budget_) + " further bytes");
  budget_ -= bytes;
  return {};
}

// Works without recursion. The depth check adds depth_, the containers already opened through
// begin_array or begin_object, so nesting is bounded over the whole text. is_object is indexed
// from 1 up to kMaxJsonDepth, which is why the bitset has one extra bit.
Result<void> JsonReader::skip(std::size_t* items) {
  // Containers opened here: whether each is an object, innermost last. Nothing else is kept, so
  // skipping needs no memory whatever the size of the value.
  std::bitset<kMaxJsonDepth + 1> is_object;
  int open = 0;
  for (;;) {
    // An item is counted each time the loop starts a new value directly inside the outermost
    // container opened here.
    if (items && open == 1) ++*items;
    skip_white_space();
    if (at_end()) return error_here("EOF while parsing a value");
    const char c = current();
    bool value_done = true;
    if (c == '[' || c == '{') {
      if (depth_ + open >= kMaxJsonDepth) return error_here(depth_error().text);
      ++pos_;
      ++open;
      is_object[open] = c == '{';
      skip_white_space();
      // An empty container is closed at once and then treated like any finished value by the
      // separator loop below.
      if (pos_ < text_.size() && current() == (c == '{' ? '}' : ']')) {
        ++pos_;
        --open;
      } else {
        if (c == '{') {
          // The first key of a non-empty object is read here, so that the next turn of the loop
          // reads that member's value.
          if (Result<void> r = skip_key(); !r) return r;
        }
        value_done = false;
      }
    } else if (Result<void> r = skip_scalar(); !r) {
      return r;
    }
    if (!value_done) continue;
    // After a value: close finished containers, or move on to the next element or member.
    for (;;) {
      // No container is open, so the value that was started has been passed over completely.
      if (open == 0) return {};
      skip_white_space();
      if (at_end())
        return error_here(is_object[open] ? "EOF while parsing an object" : "EOF while parsing a list");
      const char sep = current();
      if (sep == ',') {
        ++pos_;
        if (is_object[open]) {
          if (Result<void> r = skip_key(); !r) return r;
        }
        break;
      }
      if (sep == (is_object[open] ? '}' : ']')) {
        ++pos_;
        --open;
        continue;
      }
      return error_here(is_object[open] ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }
}

namespace {

// Long tokens are cut so that an error text stays one readable line: a request of 32 MiB must not
// come back as a reply of 32 MiB.
constexpr std::size_t kShown = 64;

// A number token (ASCII) as an error text shows it.
std::string shown_number(std::string_view token) {
  // Number tokens are ASCII, so the cut cannot split a character.
  if (token.size() <= kShown) return std::string(token);
  return std::string(token.substr(0, kShown)) + "...";
}

}  // namespace

// Describes the next value for a type error. For a number or string it scans the value and then
// restores the position, so the error points at the value's start; a literal or container is not
// consumed by peek in the first place.
Result<std::string> JsonReader::describe_next() {
  Result<Kind> kind = peek();
  if (!kind) return make_error(kind.error());
  const std::size_t start = pos_;
  switch (*kind) {
    case Kind::null:
      return std::string("null");
    case Kind::boolean:
      return std::string(current() == 't' ? "boolean `true`" : "boolean `false`");
    case Kind::number: {
      Result<NumberToken> t = scan_number();
      if (!t) return make_error(t.error());
      pos_ = start;
      return (t->integral ? "integer `" : "floating point `") + shown_number(t->text) + "`";
    }
    case Kind::string: {
      std::string s;
      // Lossy mode lets a lone surrogate still be described; a real syntax error is returned as it
      // is.
      if (Result<void> r = scan_string(StringMode::lossy, &s); !r) return make_error(r.error());
      pos_ = start;
      // A cut at 64 bytes can split a multi-byte character, and to_valid_utf8 repairs the broken
      // tail.
      if (s.size() > kShown) return "string \"" + to_valid_utf8(s.substr(0, kShown)) + "...\"";
      return "string \"" + s + "\"";
    }
    case Kind::array:
      return std::string("sequence");
    case Kind::object:
      return std::string("map");
  }
  return std::string("value");
}

Error JsonReader::invalid_type(std::string_view expected) {
  // A value that is not even well formed (`nope`, `-`, an unterminated string) is reported as the
  // syntax error it is, not as a value of some other type.
  Result<std::string> found = describe_next();
  if (!found) return make_error(found.error());
  return error_here("invalid type: " + *found + ", expected " + std::string(expected));
}

Result<bool> JsonReader::read_bool() {
  Result<Kind> kind = peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::boolean) return invalid_type("a boolean");
  const bool value = current() == 't';
  if (Result<void> r = skip_literal(value ? "true" : "false"); !r) return make_error(r.error());
  return value;
}

// Decodes in strict mode and charges the budget only for heap storage: the capacity plus one
// terminator byte, when it exceeds that of an empty string.
Result<std::string> JsonReader::read_string() {
  Result<Kind> kind = peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::string) return invalid_type("a string");
  std::string out;
  if (Result<void> r = scan_string(StringMode::strict, &out); !r) return make_error(r.error());
  // Short texts live inside the string object, which the record or list holding it has paid for.
  if (out.capacity() > std::string().capacity()) {
    if (Result<void> r = charge(out.capacity() + 1); !r) return make_error(r.error());
  }
  return out;
}

// An integer token above `max` is an invalid value with its position reset to the token. For u16,
// 70000 gives "invalid value: integer `70000`, expected u16". Any negative token is refused the
// same way, "-0" included. A fraction or exponent, as in 1e2, is an invalid type.
Result<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view type_name) {
  Result<Kind> kind = peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::number) return invalid_type(type_name);
  const std::size_t start = pos_;
  Result<NumberToken> t = scan_number();
  if (!t) return make_error(t.error());
  if (!t->integral) {
    pos_ = start;
    return invalid_type(type_name);
  }
  std::uint64_t value = 0;
  if (t->negative || !parse_digits(t->text, value) || value > max) {
    pos_ = start;
    return error_here("invalid value: integer `" + shown_number(t->text) + "`, expected " +
                      std::string(type_name));
  }
  return value;
}

Result<std::int64_t> JsonReader::read_signed() {
  Result<Kind> kind = peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::number) return invalid_type("i64");
  const std::size_t start = pos_;
  Result<NumberToken> t = scan_number();
  if (!t) return make_error(t.error());
  if (!t->integral) {
    pos_ = start;
    return invalid_type("i64");
  }
  std::uint64_t magnitude = 0;
  const std::string_view digits = t->negative ? t->text.substr(1) : t->text;
  // A negative token may reach 2^63, one more than the largest positive value.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (t->negative ? 1u : 0u);
  if (!parse_digits(digits, magnitude) || magnitude > limit) {
    pos_ = start;
    return error_here("invalid value: integer `" + shown_number(t->text) + "`, expected i64");
  }
  if (!t->negative) return static_cast<std::int64_t>(magnitude);
  // -2^63 has no positive counterpart; negate in unsigned arithmetic.
  return static_cast<std::int64_t>(~magnitude + 1);
}

// first_ is indexed by the new depth_, starting from 1, and tells next_item or next_key that no
// comma is due yet.
Result<void> JsonReader::open_container() {
  if (depth_ >= kMaxJsonDepth) return error_here(depth_error().text);
  ++pos_;
  ++depth_;
  first_[static_cast<std::size_t>(depth_)] = true;
  return {};
}

Result<void> JsonReader::begin_array(std::string_view expected) {
  Result<Kind> kind = peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::array) return invalid_type(expected);
  return open_container();
}

Result<void> JsonReader::begin_object(std::string_view expected) {
  Result<Kind> kind = peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::object) return invalid_type(expected);
  return open_container();
}

// Call after begin_array. true means that one element is ready and the caller must read or skip
// exactly one value; false means the ']' has been consumed and the depth restored. In "[1,]", the
// comma yields true and the following read fails with "expected value".
Result<bool> JsonReader::next_item() {
  skip_white_space();
  if (at_end()) return error_here("EOF while parsing a list");
  const auto level = static_cast<std::size_t>(depth_);
  if (current() == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[level]) {
    first_[level] = false;
    return true;
  }
  if (current() != ',') return error_here("expected `,` or `]`");
  ++pos_;
  return true;
}

// Works like next_item for objects, and also reads the key and its colon. The key is cleared first
// because scan_string appends, and it is read in lossy mode so that a lone surrogate in an unknown
// key does not fail.
Result<bool> JsonReader::next_key(std::string& key) {
  skip_white_space();
  if (at_end()) return error_here("EOF while parsing an object");
  const auto level = static_cast<std::size_t>(depth_);
  if (current() == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[level]) {
    first_[level] = false;
  } else {
    if (current() != ',') return error_here("expected `,` or `}`");
    ++pos_;
    skip_white_space();
    if (at_end()) return error_here("EOF while parsing an object");
  }
  if (current() != '"') return error_here("key must be a string");
  key.clear();
  if (Result<void> r = scan_string(StringMode::lossy, &key); !r) return make_error(r.error());
  skip_white_space();
  if (at_end()) return error_here("EOF while parsing an object");
  if (current() != ':') return error_here("expected `:`");
  ++pos_;
  return true;
}

Result<void> JsonReader::finish() {
  skip_white_space();
  if (!at_end()) return error_here("trailing characters");
  return {};
}

Result<std::string> json_value_text(const nlohmann::json& v) {
  std::string out;
  if (Result<void> r = print_value(v, 0, out); !r) return make_error(r.error());
  return out;
}

// Builds the tree iteratively and counts each value and each key. For {"a":[1,2]} the count is 5:
// the object, the key, the array and the two numbers. A max_values of 0 refuses even a lone
// scalar.
Result<nlohmann::json> JsonReader::read_tree(int max_depth, std::size_t max_values) {
  using json = nlohmann::json;
  json root;
  // Open containers, innermost last. A container is never moved while it is open: its parent gets no
  // further element until it is closed.
  std::vector<json*> open;
  json* slot = &root;  // where the next value goes
  std::size_t counted = 0;
  std::string key;

  // Every value and every key read counts, a replaced value of a repeated key too: the count bounds
  // the time and memory the tree costs, whatever its shape. A member costs more than an element (a
  // node of the object's search tree and its key), and counts twice.
  auto count = [&]() -> Result<void> {
    if (counted == max_values) return error_here("too many values: more than " + std::to_string(max_values));
    ++counted;
    return {};
  };

  // Reads the next member's key and colon into the open object and points `slot` at its value. Of a
  // repeated key the earlier value is found, and the next value replaces it.
  auto next_member = [&]() -> Result<void> {
    skip_white_space();
    if (at_end()) return error_here("EOF while parsing an object");
    if (current() != '"') return error_here("key must be a string");
    if (Result<void> r = count(); !r) return r;
    key.clear();
    if (Result<void> r = scan_string(StringMode::strict, &key); !r) return r;
    skip_white_space();
    if (at_end()) return error_here("EOF while parsing an object");
    if (current() != ':') return error_here("expected `:`");
    ++pos_;
    // operator[] inserts a null for a new key or finds the earlier value of a repeated key, and
    // the next value overwrites that entry.
    slot = &(*open.back())[key];
    return {};
  };
  auto next_element = [&] {
    json& array = *open.back();
    array.emplace_back(nullptr);
    slot = &array.back();
  };

  for (;;) {
    skip_white_space();
    if (at_end()) return error_here("EOF while parsing a value");
    if (Result<void> r = count(); !r) return make_error(r.error());
    const char c = current();
    if (c == '[' || c == '{') {
      // `open` holds the containers around the one being read, so max_depth bounds their nesting
      // directly.
      if (open.size() >= static_cast<std::size_t>(max_depth)) return error_here(depth_error(max_depth).text);
      ++pos_;
      *slot = json(c == '[' ? json::value_t::array : json::value_t::object);
      open.push_back(slot);
      skip_white_space();
      if (pos_ < text_.size() && current() == (c == '[' ? ']' : '}')) {
        ++pos_;
        open.pop_back();
      } else if (c == '{') {
        if (Result<void> r = next_member(); !r) return make_error(r.error());
        continue;
      } else {
        next_element();
        continue;
      }
    } else if (c == 'n') {
      if (Result<void> r = skip_literal("null"); !r) return make_error(r.error());
      *slot = nullptr;
    } else if (c == 't' || c == 'f') {
      if (Result<void> r = skip_literal(c == 't' ? "true" : "false"); !r) return make_error(r.error());
      *slot = c == 't';
    } else if (c == '"') {
      std::string s;
      if (Result<void> r = scan_string(StringMode::strict, &s); !r) return make_error(r.error());
      *slot = std::move(s);
    } else if (c == '-' || is_digit(c)) {
      const std::size_t start = pos_;
      Result<NumberToken> t = scan_number();
      if (!t) return make_error(t.error());
      // A number that has no value is reported at the start of its token.
      Result<json> number = tree_number(*t);
      if (!number) {
        pos_ = start;
        return error_here(number.error());
      }
      *slot = std::move(number).value();
    } else {
      return error_here("expected value");
    }

    // After a value: close finished containers, or move on to the next element or member.
    for (;;) {
      // The root value is complete; any text that follows is checked by the caller.
      if (open.empty()) return root;
      skip_white_space();
      const bool in_object = open.back()->is_object();
      if (at_end()) return error_here(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
      const char sep = current();
      if (sep == ',') {
        ++pos_;
        if (!in_object) {
          next_element();
        } else if (Result<void> r = next_member(); !r) {
          return make_error(r.error());
        }
        break;
      }
      if (sep != (in_object ? '}' : ']'))
        return error_here(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      open.pop_back();
    }
  }
}

// An integral token that fits in 64 bits becomes an integer, signed only when negative, so "-0"
// becomes the signed 0. 2^64 (18446744073709551616) does not fit and is read as a double. 1e-400
// reads as 0.0, while 1e400 is refused.
Result<nlohmann::json> JsonReader::tree_number(const NumberToken& t) {
  // An integer is unsigned when it is not negative and signed when it is, if it fits in 64 bits.
  if (t.integral) {
    std::uint64_t magnitude = 0;
    if (parse_digits(t.negative ? t.text.substr(1) : t.text, magnitude)) {
      if (!t.negative) return nlohmann::json(magnitude);
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1u)
        return nlohmann::json(static_cast<std::int64_t>(~magnitude + 1));  // -2^63 included
    }
  }
  // Any other number is a double, read the same way whatever the process's locale says about the
  // decimal point. One too small for a double reads as zero; one too large has no value.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // The token is copied so that strtod_l gets a text ending in a NUL byte.
  const std::string token(t.text);
  const double value = ::strtod_l(token.c_str(), nullptr, c_locale);
  if (!std::isfinite(value)) return make_error("number out of range: `" + shown_number(t.text) + "`");
  return nlohmann::json(value);
}

namespace {

// "line L, column C" of the byte at `offset`, both counted from 1.
std::string line_and_column(std::string_view text, std::size_t offset) {
  // Computes the same position as error_here, for an offset outside any reader.
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_start = before.rfind('\n');
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// The NUL check covers the whole text, byte-order mark included. After the mark is removed, later
// error positions count from the byte that follows it.
Result<nlohmann::json> parse_json_tree(std::string_view text, int max_depth, std::size_t max_values) {
  // A NUL is no JSON anywhere (inside a string it must be escaped); it gets its own clear error.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return make_error("parse error at " + line_and_column(text, nul) + ": NUL byte in the JSON text");
  // A network answer may start with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  JsonReader in(text);
  Result<nlohmann::json> tree = in.read_tree(max_depth, max_values);
  if (!tree) return tree;
  if (Result<void> end = in.finish(); !end) return make_error(end.error());
  return tree;
}

// Each read_value overload adapts one typed reader to an output parameter, and leaves `out`
// untouched on failure.
Result<void> read_value(JsonReader& in, std::string& out) {
  Result<std::string> s = in.read_string();
  if (!s) return make_error(s.error());
  out = std::move(s).value();
  return {};
}

Result<void> read_value(JsonReader& in, bool& out) {
  Result<bool> b = in.read_bool();
  if (!b) return make_error(b.error());
  out = *b;
  return {};
}

Result<void> read_value(JsonReader& in, std::uint64_t& out) {
  Result<std::uint64_t> u = in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!u) return make_error(u.error());
  out = *u;
  return {};
}

// The range check in read_unsigned makes this narrowing lossless.
Result<void> read_value(JsonReader& in, std::uint32_t& out) {
  Result<std::uint64_t> u = in.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!u) return make_error(u.error());
  out = static_cast<std::uint32_t>(*u);
  return {};
}

Result<void> read_value(JsonReader& in, std::uint16_t& out) {
  Result<std::uint64_t> u = in.read_unsigned(std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!u) return make_error(u.error());
  out = static_cast<std::uint16_t>(*u);
  return {};
}

Result<void> read_value(JsonReader& in, std::int64_t& out) {
  Result<std::int64_t> i = in.read_signed();
  if (!i) return make_error(i.error());
  out = *i;
  return {};
}

Result<void> read_value(JsonReader& in, std::vector<std::string>& out) {
  Result<std::vector<std::string>> list =
      read_list<std::string>(in, [](JsonReader& r) { return r.read_string(); });
  if (!list) return make_error(list.error());
  out = std::move(list).value();
  return {};
}

// Accepts a variant as a plain string or as an object with exactly one member whose value is null.
// With texts {"proxy","tun"}, both "tun" and {"tun":null} give 1, while {"tun":1} fails with
// "invalid type: integer `1`, expected unit variant" and {} with "map with 0 members".
Result<std::size_t> read_enum_index(JsonReader& in, std::span<const std::string_view> texts) {
  Result<JsonReader::Kind> kind = in.peek();
  if (!kind) return make_error(kind.error());
  std::string name;
  if (*kind == Kind::string) {
    Result<std::string> s = in.read_string();
    if (!s) return make_error(s.error());
    name = std::move(s).value();
  } else if (*kind == Kind::object) {
    if (Result<void> r = in.begin_object(); !r) return make_error(r.error());
    std::size_t members = 0;
    std::string key;
    for (;;) {
      Result<bool> more = in.next_key(key);
      if (!more) return make_error(more.error());
      if (!*more) break;
      if (++members == 1) {
        name = key;
        Result<JsonReader::Kind> value = in.peek();
        if (!value) return make_error(value.error());
        if (*value != Kind::null) return in.invalid_type("unit variant");
      }
      // Members after the first are skipped only so that they can be counted for the error text.
      if (Result<void> r = in.skip_value(); !r) return make_error(r.error());
    }
    if (members != 1)
      return in.error_here("invalid value: map with " + std::to_string(members) +
                           " members, expected an enum variant");
  } else {
    return in.invalid_type("an enum variant");
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (name == texts[i]) return i;
  return in.error_here("unknown variant `" + to_valid_utf8(name) + "`, expected " + quoted_list(texts));
}

namespace detail {

Error text_too_large(std::size_t size, std::size_t max_bytes) {
  return make_error("JSON text of " + std::to_string(size) + " bytes exceeds the limit of " +
                    std::to_string(max_bytes) + " bytes");
}

// Reads one struct either by key from an object or by position from an array. key_of(i) names
// field i, and read_field(i, in) must consume exactly one value. In an object, unknown keys are
// skipped, a repeated known key fails and a missing field fails when `required` is set. In an
// array, extra elements fail: four elements for three fields give "invalid length 4, expected
// struct X with 3 elements".
Result<void> read_record(JsonReader& in, std::string_view struct_name, std::size_t field_count, bool required,
                         const std::function<std::string_view(std::size_t)>& key_of,
                         const std::function<Result<void>(std::size_t, JsonReader&)>& read_field) {
  const std::string expected = "struct " + std::string(struct_name);
  const std::string expected_len = expected + " with " + std::to_string(field_count) + " elements";
  Result<Kind> kind = in.peek();
  if (!kind) return make_error(kind.error());
  if (*kind == Kind::array) {
    if (Result<void> r = in.begin_array(); !r) return r;
    std::size_t count = 0;
    for (;;) {
      Result<bool> more = in.next_item();
      if (!more) return make_error(more.error());
      if (!*more) break;
      // Elements beyond the fields are only counted, for the error text.
      Result<void> r = count < field_count ? read_field(count, in) : in.skip_value();
      if (!r) return r;
      ++count;
    }
    if (count > field_count || (required && count < field_count))
      return in.error_here("invalid length " + std::to_string(count) + ", expected " + expected_len);
    return {};
  }
  if (*kind != Kind::object) return in.invalid_type(expected);
  if (Result<void> r = in.begin_object(); !r) return r;
  std::vector<bool> seen(field_count, false);
  std::string key;
  for (;;) {
    Result<bool> more = in.next_key(key);
    if (!more) return make_error(more.error());
    if (!*more) break;
    std::size_t i = 0;
    while (i < field_count && key_of(i) != key) ++i;
    if (i == field_count) {  // unknown key: skipped, may repeat
      if (Result<void> r = in.skip_value(); !r) return r;
      continue;
    }
    if (seen[i]) return in.error_here("duplicate field `" + key + "`");
    seen[i] = true;
    if (Result<void> r = read_field(i, in); !r) return r;
  }
  // A missing field is reported at the position just after the closing brace.
  if (required)
    for (std::size_t i = 0; i < field_count; ++i)
      if (!seen[i]) return in.error_here("missing field `" + std::string(key_of(i)) + "`");
  return {};
}

}  // namespace detail

}  // namespace rvpn
