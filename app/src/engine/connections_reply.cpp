#include "engine/connections_reply.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "text.h"

namespace rvpn {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Flags (in the high bit of each byte) the bytes of `x` that end the fast path of a string: '"',
// '\\', a control character or a non-ASCII byte. The lowest flag is exact; higher ones may be false.
inline std::uint64_t special_bytes(std::uint64_t x) {
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t slash = x ^ (kOnes * '\\');
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_slash = (slash - kOnes) & ~slash;
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
  return (is_quote | is_slash | below_space | x) & kHighs;
}

inline bool plain_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
}

// The end of the run of plain string bytes (printable ASCII other than '"' and '\\') at `p`.
inline const char* plain_run(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t m = special_bytes(x);
    if (m != 0) return p + __builtin_ctzll(m) / 8;
    p += 8;
  }
  while (p != end && plain_byte(*p)) ++p;
  return p;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the UTF-8 form of `cp` into `out` and gives its length.
std::size_t utf8_of(std::uint32_t cp, char (&out)[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Where a value or key goes: the monitor's view of the reply's shape.
enum class Ctx : unsigned char { root, connections, item, chains, other };
enum class Slot : unsigned char { none, down_total, up_total, connections, id, down, up, chains };
// What the grammar allows at the next byte that is not white space.
enum class Expect : unsigned char { value, value_or_close, key, key_or_close, colon, comma_or_close, end };
// The token a piece may end inside.
enum class Token : unsigned char { none, key, text, number, literal };
// Inside a string: what the next byte continues.
enum class Str : unsigned char { plain, escape, hex, low_backslash, low_u, low_hex, utf8 };
// Inside a number: the part read last.
enum class Num : unsigned char { start, sign, zero, integer, dot, fraction, exp, exp_sign, exp_digits };
enum class Step : unsigned char { done, more, error };
enum class Kind : unsigned char { other, uint, text };

// The longest key the monitor reads ("downloadTotal"): a longer key is none of them.
constexpr std::size_t kLongestKey = 13;
constexpr std::string_view kDirect = "direct";

}  // namespace

class ConnectionsReader::Impl {
 public:
  void start(ConnectionsSink& sink) {
    sink_ = &sink;
    totals_ = {};
    stack_.clear();
    slot_ = Slot::none;
    expect_ = Expect::value;
    token_ = Token::none;
    failed_ = false;
    sink.restart();
  }

  bool feed(std::string_view piece) {
    if (failed_ || sink_ == nullptr) return false;
    p_ = piece.data();
    end_ = p_ + piece.size();
    if (!run()) failed_ = true;
    return !failed_;
  }

  bool finish() {
    if (failed_ || sink_ == nullptr) return false;
    // A number at the very end of the body ends with it; its text so far was kept by the last piece.
    p_ = end_ = token_start_ = nullptr;
    bool ok = token_ == Token::none;
    if (token_ == Token::number) {
      ok = number_end() && after_value();
      token_ = Token::none;
    }
    ok = ok && expect_ == Expect::end;
    sink_ = nullptr;
    return ok;
  }

  ConnectionsTotals totals() const { return totals_; }

 private:
  // Reads the piece p_..end_ to its end; false when the body is no JSON value.
  bool run() {
    if (token_ != Token::none) {
      token_start_ = p_;
      if (!token()) return false;
    }
    for (;;) {
      if (token_ != Token::none) return true;  // the piece ended inside a token
      skip_ws();
      if (p_ == end_) return true;
      if (!step()) return false;
    }
  }

  // One structural byte at p_, or the start of a token (read as far as the piece goes).
  bool step() {
    const char c = *p_;
    switch (expect_) {
      case Expect::value_or_close:
        if (c == ']') return close();
        [[fallthrough]];
      case Expect::value:
        return value(c);
      case Expect::key_or_close:
        if (c == '}') return close();
        [[fallthrough]];
      case Expect::key: {
        if (c != '"') return false;
        std::string_view raw;
        if (!quick_string(raw)) {
          key_begin();
          return token();
        }
        const Ctx ctx = stack_.back().ctx;
        key_is(ctx == Ctx::root || ctx == Ctx::item ? raw : std::string_view());
        // The colon and the value usually follow at once: read on without a turn of the loop.
        skip_ws();
        if (p_ == end_ || *p_ != ':') return true;
        ++p_;
        expect_ = Expect::value;
        skip_ws();
        return p_ == end_ || value(*p_);
      }
      case Expect::colon:
        if (c != ':') return false;
        ++p_;
        expect_ = Expect::value;
        return true;
      case Expect::comma_or_close: {
        const bool object = stack_.back().object;
        if (c == ',') {
          ++p_;
          expect_ = object ? Expect::key : Expect::value;
          return true;
        }
        if (c != (object ? '}' : ']')) return false;
        return close();
      }
      case Expect::end:
        break;
    }
    return false;
  }

  bool value(char c) {
    if (c == '{' || c == '[') return open(c == '[');
    token_start_ = p_;
    tokens_before_ = 0;
    if (c == '"') {
      std::string_view raw;
      if (quick_string(raw)) {
        text_is(raw);
        return after_value();
      }
      text_begin();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      token_ = Token::number;
      num_ = Num::start;
      negative_ = false;
      fraction_ = false;
      overflow_ = false;
      number_ = 0;
      num_text_.clear();
    } else if (c == 't' || c == 'f' || c == 'n') {
      token_ = Token::literal;
      literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
      literal_at_ = 0;
    } else {
      return false;
    }
    return token();
  }

  // Continues the token at p_: false when it is malformed or too long. When it ends within the
  // piece it takes effect and token_ is none; otherwise the piece has been read to its end.
  bool token() {
    Step s = Step::error;
    switch (token_) {
      case Token::key:
      case Token::text:
        s = string_rest();
        break;
      case Token::number:
        s = number_rest();
        break;
      case Token::literal:
        s = literal_rest();
        break;
      case Token::none:
        return true;
    }
    if (s == Step::error) return false;
    const auto here = static_cast<std::size_t>(p_ - token_start_);
    if (here > kMaxConnectionsToken - tokens_before_) return false;
    if (s == Step::more) {
      tokens_before_ += here;
      if (token_ == Token::number && here != 0) num_text_.append(token_start_, here);
      return true;
    }
    const Token ended = std::exchange(token_, Token::none);
    switch (ended) {
      case Token::key:
        key_end();
        return true;
      case Token::text:
        text_end();
        break;
      case Token::number:
        if (!number_end()) return false;
        break;
      case Token::literal:
        assign(Kind::other, 0);
        break;
      case Token::none:
        break;
    }
    return after_value();
  }

  // --- strings ---

  Step string_rest() {
    for (;;) {
      if (str_ == Str::plain) {
        const char* run = p_;
        p_ = plain_run(p_, end_);
        capture(run, p_);
        if (p_ == end_) return Step::more;
        const auto c = static_cast<unsigned char>(*p_++);
        if (c == '"') return Step::done;
        if (c == '\\') {
          str_ = Str::escape;
        } else if (c < 0x20 || !utf8_lead(c)) {
          return Step::error;
        }
        continue;
      }
      if (p_ == end_) return Step::more;
      const auto c = static_cast<unsigned char>(*p_++);
      if (!string_byte(c)) return Step::error;
    }
  }

  // A byte of a string outside its plain runs: escapes and UTF-8 sequences.
  bool string_byte(unsigned char c) {
    switch (str_) {
      case Str::utf8:
        if (c < utf8_low_ || c > utf8_high_) return false;
        capture_byte(static_cast<char>(c));
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (--utf8_left_ == 0) str_ = Str::plain;
        return true;
      case Str::escape:
        return escape(c);
      case Str::hex:
      case Str::low_hex:
        return hex_digit(c);
      case Str::low_backslash:
        str_ = Str::low_u;
        return c == '\\';
      case Str::low_u:
        str_ = Str::low_hex;
        hex_ = 0;
        hex_digits_ = 0;
        return c == 'u';
      case Str::plain:
        break;
    }
    return false;
  }

  bool escape(unsigned char c) {
    if (c == 'u') {
      str_ = Str::hex;
      hex_ = 0;
      hex_digits_ = 0;
      return true;
    }
    const char plain = json_escaped_char(static_cast<char>(c));
    if (plain == 0) return false;
    capture_byte(plain);
    str_ = Str::plain;
    return true;
  }

  // A digit of \uXXXX; a high surrogate must be followed by an escaped low one.
  bool hex_digit(unsigned char c) {
    const int h = hex_value(c);
    if (h < 0) return false;
    hex_ = hex_ * 16 + static_cast<std::uint32_t>(h);
    if (++hex_digits_ < 4) return true;
    const bool low = hex_ >= 0xDC00 && hex_ <= 0xDFFF;
    if (str_ == Str::hex) {
      if (low) return false;  // a low surrogate alone
      if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
        high_ = hex_;
        str_ = Str::low_backslash;
        return true;
      }
      capture_code_point(hex_);
    } else {
      if (!low) return false;
      capture_code_point(0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
    }
    str_ = Str::plain;
    return true;
  }

  // The first byte of a well-formed UTF-8 sequence of two to four bytes (no overlong forms or
  // surrogates): sets the range its next byte must fall in.
  bool utf8_lead(unsigned char b0) {
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      utf8_left_ = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      utf8_left_ = 2;
      if (b0 == 0xE0) utf8_low_ = 0xA0;
      if (b0 == 0xED) utf8_high_ = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      utf8_left_ = 3;
      if (b0 == 0xF0) utf8_low_ = 0x90;
      if (b0 == 0xF4) utf8_high_ = 0x8F;
    } else {
      return false;
    }
    capture_byte(static_cast<char>(b0));
    str_ = Str::utf8;
    return true;
  }

  // The decoded text of the string goes to capture_ when it matters; `room_` bytes at most, beyond
  // which it can match nothing the monitor looks for.
  void capture(const char* from, const char* to) {
    if (capture_ == nullptr || from == to) return;
    const auto n = static_cast<std::size_t>(to - from);
    if (n > room_) {
      capture_ = nullptr;
      beyond_room_ = true;
      return;
    }
    room_ -= n;
    capture_->append(from, n);
  }
  void capture_byte(char c) { capture(&c, &c + 1); }
  void capture_code_point(std::uint32_t cp) {
    char bytes[4];
    const std::size_t n = utf8_of(cp, bytes);
    capture(bytes, bytes + n);
  }

  // A string at p_ without escapes or bytes beyond ASCII that ends within the piece, the common case:
  // read at once without the token machinery. False leaves p_ for the general reading.
  bool quick_string(std::string_view& raw) {
    const char* close = plain_run(p_ + 1, end_);
    if (close == end_ || *close != '"' || static_cast<std::size_t>(close - p_) >= kMaxConnectionsToken)
      return false;
    raw = std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1));
    p_ = close + 1;
    return true;
  }

  void string_begin(std::string* into, std::size_t room) {
    ++p_;  // the opening quote
    str_ = Str::plain;
    capture_ = into;
    room_ = room;
    beyond_room_ = false;
    if (into != nullptr) into->clear();
  }

  void key_begin() {
    token_start_ = p_;
    tokens_before_ = 0;
    token_ = Token::key;
    const Ctx ctx = stack_.back().ctx;
    string_begin(ctx == Ctx::root || ctx == Ctx::item ? &key_ : nullptr, kLongestKey);
  }

  void key_end() { key_is(beyond_room_ ? std::string_view() : std::string_view(key_)); }

  // A member's key (empty for keys the monitor never reads) picks the slot its value goes to.
  void key_is(std::string_view k) {
    const Ctx ctx = stack_.back().ctx;
    slot_ = Slot::none;
    if (ctx == Ctx::root) {
      slot_ = k == "downloadTotal" ? Slot::down_total
              : k == "uploadTotal" ? Slot::up_total
              : k == "connections" ? Slot::connections
                                   : Slot::none;
    } else if (ctx == Ctx::item) {
      slot_ = k == "id"         ? Slot::id
              : k == "download" ? Slot::down
              : k == "upload"   ? Slot::up
              : k == "chains"   ? Slot::chains
                                : Slot::none;
    }
    expect_ = Expect::colon;
  }

  // A text value: an id is read straight into its connection, a tag of `chains` only as far as it
  // can still be "direct"; any other text only counts as a value of its slot.
  void text_begin() {
    token_ = Token::text;
    const Ctx ctx = stack_.empty() ? Ctx::other : stack_.back().ctx;
    if (ctx == Ctx::item && slot_ == Slot::id) {
      string_begin(&current().id, std::numeric_limits<std::size_t>::max());
      return;
    }
    if (ctx == Ctx::chains) {
      string_begin(&tag_, kDirect.size());
      return;
    }
    string_begin(nullptr, 0);
    assign(Kind::text, 0);
  }

  // A whole text value read at once.
  void text_is(std::string_view text) {
    const Ctx ctx = stack_.empty() ? Ctx::other : stack_.back().ctx;
    if (ctx == Ctx::item && slot_ == Slot::id) {
      current().id.assign(text);
    } else if (ctx == Ctx::chains) {
      if (text == kDirect) current().direct = true;
    } else {
      assign(Kind::text, 0);
    }
  }

  void text_end() {
    if (!stack_.empty() && stack_.back().ctx == Ctx::chains && !beyond_room_ && tag_ == kDirect)
      current().direct = true;
  }

  // --- numbers and literals ---

  Step number_rest() {
    for (; p_ != end_; ++p_) {
      const char c = *p_;
      const bool digit = c >= '0' && c <= '9';
      switch (num_) {
        case Num::start:
          if (c == '-') {
            negative_ = true;
            num_ = Num::sign;
            break;
          }
          [[fallthrough]];
        case Num::sign:
          if (!digit) return Step::error;
          num_ = c == '0' ? Num::zero : Num::integer;
          number_ = static_cast<std::uint64_t>(c - '0');
          break;
        case Num::integer:
          if (digit) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (number_ > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow_ = true;
            number_ = number_ * 10 + d;
            break;
          }
          [[fallthrough]];
        case Num::zero:
          if (c == '.') {
            num_ = Num::dot;
          } else if (c == 'e' || c == 'E') {
            num_ = Num::exp;
          } else {
            return Step::done;
          }
          fraction_ = true;
          break;
        case Num::dot:
          if (!digit) return Step::error;
          num_ = Num::fraction;
          break;
        case Num::fraction:
          if (c == 'e' || c == 'E') {
            num_ = Num::exp;
          } else if (!digit) {
            return Step::done;
          }
          break;
        case Num::exp:
          if (c == '+' || c == '-') {
            num_ = Num::exp_sign;
            break;
          }
          [[fallthrough]];
        case Num::exp_sign:
          if (!digit) return Step::error;
          num_ = Num::exp_digits;
          break;
        case Num::exp_digits:
          if (!digit) return Step::done;
          break;
      }
    }
    return Step::more;
  }

  // The number has ended before p_ (or with the body).
  bool number_end() {
    if (num_ != Num::zero && num_ != Num::integer && num_ != Num::fraction && num_ != Num::exp_digits)
      return false;
    // "-0" is an integer but no unsigned one in a parsed document either.
    const bool is_uint = !negative_ && !fraction_ && !overflow_;
    if (!is_uint) {
      // Like the JSON readers elsewhere, a number too large for a double is no JSON value, and one
      // too small for it reads as 0 (which counts as 0 like any other fraction). from_chars: no
      // locale, and a range error for either.
      std::string_view text(token_start_, static_cast<std::size_t>(p_ - token_start_));
      if (!num_text_.empty()) {
        num_text_.append(text);
        text = num_text_;
      }
      double d = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (end != text.data() + text.size()) return false;
      if (ec == std::errc::result_out_of_range) {
        // Which of the two: strtod gives 0 or the smallest value for the one, infinity for the
        // other, in the C locale whatever the process's says about the decimal point.
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
        if (text.data() != num_text_.data()) num_text_.assign(text);
        d = ::strtod_l(num_text_.c_str(), nullptr, c_locale);
      } else if (ec != std::errc{}) {
        return false;
      }
      if (!std::isfinite(d)) return false;
    }
    assign(is_uint ? Kind::uint : Kind::other, number_);
    return true;
  }

  Step literal_rest() {
    for (; p_ != end_ && literal_at_ < literal_.size(); ++p_, ++literal_at_)
      if (*p_ != literal_[literal_at_]) return Step::error;
    return literal_at_ == literal_.size() ? Step::done : Step::more;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // --- containers ---

  bool open(bool array) {
    if (stack_.size() == kMaxConnectionsDepth) return false;
    Ctx next = Ctx::other;
    if (stack_.empty()) {
      next = array ? Ctx::other : Ctx::root;
    } else {
      const Ctx top = stack_.back().ctx;
      assign(Kind::other, 0);
      if (top == Ctx::root && slot_ == Slot::connections && array) next = Ctx::connections;
      if (top == Ctx::connections && !array) next = Ctx::item;
      if (top == Ctx::item && slot_ == Slot::chains && array) next = Ctx::chains;
    }
    stack_.push_back({next, !array});
    ++p_;
    expect_ = array ? Expect::value_or_close : Expect::key_or_close;
    return true;
  }

  bool close() {
    ++p_;
    stack_.pop_back();
    return after_value();
  }

  // A value has been read whole. When it was an element of `connections`, the element goes to the
  // sink; false when the sink refuses it.
  bool after_value() {
    if (stack_.empty()) {
      expect_ = Expect::end;
      return true;
    }
    expect_ = Expect::comma_or_close;
    return stack_.back().ctx != Ctx::connections || sink_->add(element_);
  }

  // --- the monitor's view ---

  CoreConnection& current() { return element_; }

  // A value of the current slot begins (a container, a text other than an id or tag) or has been
  // read (a number or literal).
  void assign(Kind kind, std::uint64_t number) {
    if (stack_.empty()) return;
    switch (stack_.back().ctx) {
      case Ctx::root:
        if (slot_ == Slot::down_total) totals_.download_total = kind == Kind::uint ? number : 0;
        if (slot_ == Slot::up_total) totals_.upload_total = kind == Kind::uint ? number : 0;
        if (slot_ == Slot::connections) sink_->restart();
        break;
      case Ctx::connections:
        // The next element: it starts empty and keeps the memory of the id before it.
        element_.id.clear();
        element_.download = 0;
        element_.upload = 0;
        element_.direct = false;
        break;
      case Ctx::item: {
        CoreConnection& c = current();
        if (slot_ == Slot::id) c.id.clear();
        if (slot_ == Slot::down) c.download = kind == Kind::uint ? number : 0;
        if (slot_ == Slot::up) c.upload = kind == Kind::uint ? number : 0;
        if (slot_ == Slot::chains) c.direct = false;
        break;
      }
      case Ctx::chains:
      case Ctx::other:
        break;
    }
  }

  struct Level {
    Ctx ctx;
    bool object;
  };

  // The piece being read.
  const char* p_ = nullptr;
  const char* end_ = nullptr;

  ConnectionsSink* sink_ = nullptr;
  ConnectionsTotals totals_;
  CoreConnection element_;  // the element of `connections` being read
  std::vector<Level> stack_;
  Slot slot_ = Slot::none;
  Expect expect_ = Expect::value;
  bool failed_ = false;

  // The token in progress: where it began in this piece, and its bytes in earlier pieces.
  Token token_ = Token::none;
  const char* token_start_ = nullptr;
  std::size_t tokens_before_ = 0;

  Str str_ = Str::plain;
  std::string* capture_ = nullptr;
  std::size_t room_ = 0;
  bool beyond_room_ = false;
  std::uint32_t hex_ = 0;
  std::uint32_t high_ = 0;
  int hex_digits_ = 0;
  int utf8_left_ = 0;
  unsigned char utf8_low_ = 0x80;
  unsigned char utf8_high_ = 0xBF;
  std::string key_;
  std::string tag_;

  Num num_ = Num::start;
  bool negative_ = false;
  bool fraction_ = false;
  bool overflow_ = false;  // beyond 64 bits
  std::uint64_t number_ = 0;
  std::string num_text_;  // a number's text from earlier pieces

  std::string_view literal_;
  std::size_t literal_at_ = 0;
};

ConnectionsReader::ConnectionsReader() : impl_(std::make_unique<Impl>()) {}
ConnectionsReader::~ConnectionsReader() = default;
ConnectionsReader::ConnectionsReader(ConnectionsReader&&) noexcept = default;
ConnectionsReader& ConnectionsReader::operator=(ConnectionsReader&&) noexcept = default;

void ConnectionsReader::start(ConnectionsSink& sink) {
  impl_->start(sink);
}
bool ConnectionsReader::feed(std::string_view piece) {
  return impl_->feed(piece);
}
bool ConnectionsReader::finish() {
  return impl_->finish();
}
ConnectionsTotals ConnectionsReader::totals() const {
  return impl_->totals();
}

std::optional<ConnectionsTotals> read_connections(std::string_view body, ConnectionsSink& sink) {
  ConnectionsReader reader;
  reader.start(sink);
  const bool fed = reader.feed(body);
  if (!reader.finish() || !fed) return std::nullopt;
  return reader.totals();
}

}  // namespace rvpn
