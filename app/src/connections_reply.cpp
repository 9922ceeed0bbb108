/*
 * Reads a connections reply into a `ConnectionsReply` in one pass. The whole body is checked as
 * JSON: strings, escapes, UTF-8, numbers and nesting. Only `downloadTotal`, `uploadTotal` and, for
 * each element of `connections`, its `id`, `download`, `upload` and whether `chains` holds
 * "direct" are kept. `Reader` walks containers with an explicit stack of `Level`s whose `Ctx`
 * marks the place in that shape; `key` picks the `Slot` of the next value and
 * `assign`/`assign_text` store it. Elements from an earlier reply are reused in place and the
 * surplus is cut at the end.
 */
#include "connections_reply.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace rvpn {
namespace {

// Multiplying a byte value by kOnes repeats it in all eight byte lanes; kHighs selects the high
// bit of each lane.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Flags (in the high bit of each byte) the bytes of `x` that end the fast path of a string: '"',
// '\\', a control character or a non-ASCII byte. The lowest flag is exact; higher ones may be false.
inline std::uint64_t special_bytes(std::uint64_t x) {
  // XOR with the repeated character leaves a zero lane exactly where a byte equals it.
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t slash = x ^ (kOnes * '\\');
  // A zero lane becomes 0xFF on subtracting one and has a clear high bit before, so its high bit
  // is flagged; a nonzero lane is flagged only through a borrow from a lower lane.
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_slash = (slash - kOnes) & ~slash;
  // Bytes below 0x20 borrow on subtracting 0x20 and have a clear high bit, so they are flagged the
  // same way.
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
  // `x` itself adds the high bit of every non-ASCII byte.
  return (is_quote | is_slash | below_space | x) & kHighs;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// U+00E9 becomes the two bytes C3 A9: 0xC0 | (0xE9 >> 6) and 0x80 | (0xE9 & 0x3F).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Where a value or key goes: the monitor's view of the reply's shape.
enum class Ctx : unsigned char { root, connections, item, chains, other };
// The field the next scalar goes to; chosen by the last key and read by assign in the current Ctx.
enum class Slot : unsigned char { none, down_total, up_total, connections, id, down, up, chains };

class Reader {
 public:
  Reader(std::string_view body, ConnectionsReply& out)
      : p_(body.data()), end_(body.data() + body.size()), out_(out) {}

  bool run() {
    skip_ws();
    if (!value()) return false;
    // Containers are closed iteratively: `value` returns once the outermost value has ended.
    skip_ws();
    // Reached only after a complete value; drops elements left from an earlier, longer reply.
    out_.connections.resize(used_);
    // Anything but whitespace after the value, such as a second value, makes the result false.
    return p_ == end_;
  }

 private:
  // One whole value at the current place, containers included (an explicit stack, no recursion).
  bool value() {
    for (;;) {
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        open(c == '[');
        ++p_;
        skip_ws();
        // An empty container is closed at once and falls through to the separator loop below.
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          close();
        } else if (c == '{') {
          // An object's first key is read here, and `continue` then reads its value at the top of
          // the loop.
          if (!key()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: a separator and the next member or element, or the end of containers.
      for (;;) {
        // The outermost container has closed, or the value was a lone scalar.
        if (stack_.empty()) return true;
        skip_ws();
        if (p_ == end_) return false;
        const bool in_object = stack_.back().object;
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (in_object && !key()) return false;
          // A trailing comma fails next: in "[1,]" the outer loop finds ']', which is no scalar.
          break;
        }
        // Otherwise only the closer of the current container may follow, so ']' inside an object
        // fails.
        if (*p_ != (in_object ? '}' : ']')) return false;
        ++p_;
        close();
      }
    }
  }

  // A member's key and its colon; picks the slot the member's value goes to.
  bool key() {
    if (p_ == end_ || *p_ != '"') return false;
    std::string_view raw;
    bool escaped = false;
    if (!string_token(raw, escaped)) return false;
    std::string decoded;
    std::string_view k = raw;
    const Ctx ctx = stack_.back().ctx;
    if (escaped && (ctx == Ctx::root || ctx == Ctx::item)) {
      decode(raw, decoded);
      k = decoded;
    }
    switch (ctx) {
      case Ctx::root:
        slot_ = k == "downloadTotal" ? Slot::down_total
                : k == "uploadTotal" ? Slot::up_total
                : k == "connections" ? Slot::connections
                                     : Slot::none;
        break;
      case Ctx::item:
        slot_ = k == "id"         ? Slot::id
                : k == "download" ? Slot::down
                : k == "upload"   ? Slot::up
                : k == "chains"   ? Slot::chains
                                  : Slot::none;
        break;
      default:
        slot_ = Slot::none;
    }
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  enum class Kind { other, uint, text };

  bool scalar() {
    const char c = *p_;
    if (c == '"') {
      std::string_view raw;
      bool escaped = false;
      if (!string_token(raw, escaped)) return false;
      assign_text(raw, escaped);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::uint64_t v = 0;
      bool is_uint = false;
      if (!number(v, is_uint)) return false;
      assign(is_uint ? Kind::uint : Kind::other, v);
      return true;
    }
    for (std::string_view lit :
         {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      // Matched by prefix; in "nullx" the 'x' is left over and the separator check fails.
      if (static_cast<std::size_t>(end_ - p_) >= lit.size() && std::memcmp(p_, lit.data(), lit.size()) == 0) {
        p_ += lit.size();
        // A literal is no unsigned number, so a `download` of true stores 0.
        assign(Kind::other, 0);
        return true;
      }
    }
    return false;
  }

  bool number(std::uint64_t& v, bool& is_uint) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    bool overflow = false;
    // A leading zero takes no further digits, so in "01" the '1' is left over and rejected by the
    // separator check.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        // Flagged once v*10+d would pass UINT64_MAX; v may wrap, but assign ignores the number of
        // a non-uint.
        if (v > (UINT64_MAX - d) / 10) overflow = true;
        v = v * 10 + d;
        ++p_;
      }
    }
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      fraction = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      fraction = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    // "-0" is an integer but no unsigned one in a parsed document either.
    is_uint = !negative && !fraction && !overflow;
    if (is_uint) return true;
    // Like the JSON readers elsewhere, a number beyond the range of a double is no JSON value.
    // from_chars: no locale, and a range error for what does not fit.
    double d = 0;
    // 2^64 (18446744073709551616) overflows above but parses as a finite double, so it is valid
    // and stored as 0. "1e400" is out of double range and fails the whole reply.
    const auto [end, ec] = std::from_chars(start, p_, d);
    return ec == std::errc{} && end == p_ && std::isfinite(d);
  }

  // A string token at p_ (on its opening quote): checks escapes and UTF-8 and gives the raw bytes
  // between the quotes.
  bool string_token(std::string_view& raw, bool& escaped) {
    const char* start = ++p_;
    for (;;) {
      // Eight bytes at a time while none is flagged. Since the lowest flag is exact, the byte-wise
      // path resumes exactly at the first quote, backslash, control or non-ASCII byte.
      while (end_ - p_ >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p_, 8);
        const std::uint64_t m = special_bytes(x);
        if (m == 0) {
          p_ += 8;
          continue;
        }
        // The trailing zero count divided by 8 is the lane of the lowest flag.
        p_ += __builtin_ctzll(m) / 8;
        break;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        // Raw control characters must be escaped.
        return false;
      } else if (c >= 0x80) {
        if (!utf8_sequence()) return false;
      } else {
        // Plain ASCII is stepped over one byte at a time only in the last seven bytes, where eight
        // cannot be loaded.
        ++p_;
      }
    }
  }

  bool hex4(const char* at, std::uint32_t& out) const {
    if (end_ - at < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(at[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool escape() {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    if (e != 'u') {
      // The `e == '\0'` test is needed because strchr also finds the terminating null of its set.
      if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return false;
      p_ += 2;
      return true;
    }
    std::uint32_t cp;
    if (!hex4(p_ + 2, cp)) return false;
    p_ += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 ||
          low > 0xDFFF)
        return false;
      p_ += 6;
    }
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms or surrogates).
  bool utf8_sequence() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto left = static_cast<std::size_t>(end_ - p_);
    const unsigned char b0 = s[0];
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      // E0 needs A0 or above, otherwise the sequence would encode a code point under U+0800.
      if (b0 == 0xE0) lo = 0xA0;
      // ED stops at 9F so that U+D800..U+DFFF cannot be encoded.
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      // F0 below 90 would be overlong and F4 above 8F would pass U+10FFFF; C0, C1 and F5..FF start
      // no sequence at all.
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (left < n || s[1] < lo || s[1] > hi) return false;
    for (std::size_t i = 2; i < n; ++i)
      if (s[i] < 0x80 || s[i] > 0xBF) return false;
    p_ += n;
    return true;
  }

  // The text of a checked string token with its escapes resolved.
  static void decode(std::string_view raw, std::string& out) {
    // No bounds or digit checks: string_token has already checked every escape and its hex digits.
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out += raw[i];
        continue;
      }
      const char e = raw[++i];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto h4 = [&](std::size_t at) {
            std::uint32_t v = 0;
            for (std::size_t k = 0; k < 4; ++k)
              v = v * 16 + static_cast<std::uint32_t>(hex_value(raw[at + k]));
            return v;
          };
          std::uint32_t cp = h4(i + 1);
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const std::uint32_t low = h4(i + 3);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // i now rests on the last hex digit of the low half, and the loop's ++i moves past it.
            i += 6;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          out += e;  // '"', '\\', '/'
      }
    }
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // --- the monitor's view ---

  void assign(Kind kind, std::uint64_t number) {
    // A top-level scalar has no container, so nothing is stored.
    if (stack_.empty()) return;
    switch (stack_.back().ctx) {
      case Ctx::root:
        // A non-integer, negative or too large total stores 0; with a repeated key the last one
        // wins.
        if (slot_ == Slot::down_total) out_.download_total = kind == Kind::uint ? number : 0;
        if (slot_ == Slot::up_total) out_.upload_total = kind == Kind::uint ? number : 0;
        // Also reached from open() when `connections` is an array: counting restarts, so a
        // repeated `connections` key replaces the earlier list.
        if (slot_ == Slot::connections) used_ = 0;
        break;
      case Ctx::connections:
        // Every element of `connections`, object or not, takes one entry, whether it arrives
        // through scalar() or open().
        next_connection();
        break;
      case Ctx::item: {
        // used_ is at least 1 here, because the item's entry was taken when its object opened.
        CoreConnection& c = out_.connections[used_ - 1];
        if (slot_ == Slot::id) c.id.clear();
        if (slot_ == Slot::down) c.download = kind == Kind::uint ? number : 0;
        if (slot_ == Slot::up) c.upload = kind == Kind::uint ? number : 0;
        // Also reached from open() before a `chains` array is entered, so direct starts false and
        // only a "direct" string inside sets it.
        if (slot_ == Slot::chains) c.direct = false;
        break;
      }
      case Ctx::chains:
      case Ctx::other:
        break;
    }
  }

  void assign_text(std::string_view raw, bool escaped) {
    if (stack_.empty()) return;
    const Ctx ctx = stack_.back().ctx;
    // Decoded straight into the id's own buffer, reusing its memory.
    if (ctx == Ctx::item && slot_ == Slot::id) {
      CoreConnection& c = out_.connections[used_ - 1];
      if (escaped) {
        decode(raw, c.id);
      } else {
        c.id.assign(raw);
      }
      return;
    }
    if (ctx == Ctx::chains) {
      if (escaped) {
        std::string decoded;
        decode(raw, decoded);
        if (decoded == "direct") out_.connections[used_ - 1].direct = true;
      } else if (raw == "direct") {
        out_.connections[used_ - 1].direct = true;
      }
      return;
    }
    // Any other text counts as a non-number, so a text `download` stores 0.
    assign(Kind::text, 0);
  }

  // The next element of `connections`: an element left from an earlier reply is reset and reused
  // with its id's memory.
  void next_connection() {
    if (used_ < out_.connections.size()) {
      CoreConnection& c = out_.connections[used_];
      c.id.clear();
      c.download = 0;
      c.upload = 0;
      c.direct = false;
    } else {
      out_.connections.emplace_back();
    }
    ++used_;
  }

  void open(bool array) {
    Ctx next = Ctx::other;
    if (stack_.empty()) {
      // A top-level array gets Ctx::other, so nothing in it is kept.
      next = array ? Ctx::other : Ctx::root;
    } else {
      const Ctx top = stack_.back().ctx;
      // The container is itself the value of the current slot, so assign sees it first, taking a
      // connections entry or resetting a field, before the new level is pushed.
      assign(Kind::other, 0);
      if (top == Ctx::root && slot_ == Slot::connections && array) next = Ctx::connections;
      if (top == Ctx::connections && !array) next = Ctx::item;
      if (top == Ctx::item && slot_ == Slot::chains && array) next = Ctx::chains;
    }
    stack_.push_back({next, !array});
  }
  void close() { stack_.pop_back(); }

  struct Level {
    Ctx ctx;
    bool object;
  };

  const char* p_;
  const char* end_;
  ConnectionsReply& out_;
  std::vector<Level> stack_;
  Slot slot_ = Slot::none;
  std::size_t used_ = 0;  // elements of out_.connections that belong to this reply
};

}  // namespace

bool parse_connections_into(std::string_view body, ConnectionsReply& out) {
  // Totals absent from the body must read 0; the connections list is instead trimmed by run.
  out.download_total = 0;
  out.upload_total = 0;
  Reader reader(body, out);
  return reader.run();
}

std::optional<ConnectionsReply> parse_connections(std::string_view body) {
  // A fresh reply each call, so nothing is reused; parse_connections_into keeps memory across
  // calls.
  ConnectionsReply out;
  if (!parse_connections_into(body, out)) return std::nullopt;
  return out;
}

}  // namespace rvpn
