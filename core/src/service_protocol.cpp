/*
 * Encodes requests and replies as single compact JSON lines and reads them back: requests through
 * a strict pull reader (RequestReader) that builds only the known top-level fields, replies
 * through a table of field readers. A request is read in one pass over the whole line, with field
 * faults held back until its end, so a syntax fault later in the line still wins. The rule-set
 * pairs of a start request go into RuleSetPayloads, which keeps every text in one buffer and only
 * end offsets per text. LineAssembler gathers the bytes of one line up to a byte limit, and
 * finish_line_read turns it into a line or a LineError.
 */
#include "service_protocol.h"

#include <array>
#include <limits>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "strict_json.h"
#include "text.h"

namespace rvpn {

namespace {

constexpr std::array<std::string_view, 4> kCommands = {"start", "stop", "status", "log"};

// Dumps `s` as a JSON string literal: the replace handler turns bytes that are not UTF-8 into
// U+FFFD instead of throwing, and ensure_ascii=false leaves non-ASCII characters unescaped.
std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads a request line with the strict pull reader. Only the top-level keys "cmd", "config",
// "rule_sets" and "keep_alive" are built; every other value is checked and skipped without being
// built. A fault of a field is noted (the first in input order counts) and its value skipped, so that
// a syntax fault anywhere in the line is still found and wins; the field faults are weighed once the
// whole line has been read, in the order the variant needs them.
class RequestReader {
 public:
  explicit RequestReader(std::string_view line) : in_(line) {}

  Result<Request> read();

 private:
  using Kind = JsonReader::Kind;
  // `count` is both the size of seen_ and the "not a known key" marker in read_member.
  enum class Key { cmd, config, rule_sets, keep_alive, count };

  // What the first pass over the rule-set list found.
  struct PairTotals {
    // Well-formed pairs counted so far; with text_bytes it sizes the reservation and the charge of
    // the second pass.
    std::size_t pairs = 0;
    std::size_t text_bytes = 0;
    std::optional<std::string> fault;
  };

  Result<void> read_member(const std::string& key);
  Result<void> read_cmd();
  Result<void> read_config();
  Result<void> read_keep_alive();
  Result<void> read_rule_sets();
  static Result<void> read_pairs(JsonReader& in, RuleSetPayloads* out, PairTotals& totals);
  static Result<void> read_pair(JsonReader& in, RuleSetPayloads* out, PairTotals& totals);

  // Notes `fault` for the field being read and moves past its value.
  Result<void> skip_faulty(Error fault) {
    field_error(std::move(fault.text));
    return in_.skip_value();
  }
  void field_error(std::string text) {
    if (!field_error_) field_error_ = std::move(text);
  }
  // How many times key `k` has appeared so far; read() tells missing (0) from repeated (>1) by it.
  int& seen(Key k) { return seen_[static_cast<std::size_t>(k)]; }

  JsonReader in_;
  std::array<int, static_cast<std::size_t>(Key::count)> seen_{};
  std::optional<std::string> cmd_;
  // A type fault of "cmd", kept apart from field_error_ so it is reported for every command and
  // ahead of every field fault.
  std::string cmd_error_;
  std::optional<std::string> field_error_;
  std::optional<std::string> config_;
  std::optional<bool> keep_alive_;
  RuleSetPayloads rule_sets_;
};

Result<Request> RequestReader::read() {
  Result<Kind> kind = in_.peek();
  if (!kind) return make_error(kind.error());
  // The error is built before skipping so that its position is where the value starts; the rest of
  // the line is still read so that a later syntax fault replaces it.
  if (*kind != Kind::object) {
    Error wrong = in_.invalid_type("a request object");
    if (Result<void> r = in_.skip_value(); !r) return make_error(r.error());
    if (Result<void> r = in_.finish(); !r) return make_error(r.error());
    return wrong;
  }
  if (Result<void> r = in_.begin_object(); !r) return make_error(r.error());
  std::string key;
  for (;;) {
    Result<bool> more = in_.next_key(key);
    if (!more) return make_error(more.error());
    if (!*more) break;
    if (Result<void> r = read_member(key); !r) return make_error(r.error());
  }
  if (Result<void> r = in_.finish(); !r) return make_error(r.error());

  // Fault order: missing cmd, duplicate cmd, wrong type of cmd, unknown command; only a start then
  // weighs field faults, followed by each missing field.
  if (seen(Key::cmd) == 0) return make_error("missing field `cmd`");
  if (seen(Key::cmd) > 1) return make_error("duplicate field `cmd`");
  if (!cmd_error_.empty()) return make_error(cmd_error_);
  // Stays kCommands.size() when no name matches and so lands in `default`; a match gives the
  // index, e.g. "status" gives 2.
  std::size_t variant = kCommands.size();
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    if (*cmd_ == kCommands[i]) variant = i;
  switch (variant) {
    case 1:
      return Request{Request::Stop{}};
    case 2:
      return Request{Request::Status{}};
    case 3:
      return Request{Request::Log{}};
    case 0:
      break;
    default: {
      constexpr std::size_t kShown = 64;  // an error text stays one readable line
      std::string shown = to_valid_utf8(std::string_view(*cmd_).substr(0, kShown));
      if (cmd_->size() > kShown) shown += "...";
      return make_error("unknown variant `" + shown + "`, expected one of `start`, `stop`, `status`, `log`");
    }
  }
  // Reached only for "start"; stop/status/log ignore every other key, faults included.
  if (field_error_) return make_error(*field_error_);
  if (!config_) return make_error("missing field `config`");
  // Checked by count rather than content, because an empty list is a valid rule_sets value.
  if (seen(Key::rule_sets) == 0) return make_error("missing field `rule_sets`");
  if (!keep_alive_) return make_error("missing field `keep_alive`");
  return Request{Request::Start{std::move(*config_), std::move(rule_sets_), *keep_alive_}};
}

Result<void> RequestReader::read_member(const std::string& key) {
  Key k = Key::count;
  if (key == "cmd") {
    k = Key::cmd;
  } else if (key == "config") {
    k = Key::config;
  } else if (key == "rule_sets") {
    k = Key::rule_sets;
  } else if (key == "keep_alive") {
    k = Key::keep_alive;
  }
  // Unknown keys are still syntax-checked by skip_value, but nothing is built.
  if (k == Key::count) return in_.skip_value();
  if (++seen(k) > 1) {
    // A repeated "cmd" is weighed before any other fault; a repeated field only for a start.
    if (k == Key::cmd) return in_.skip_value();
    return skip_faulty(make_error("duplicate field `" + key + "`"));
  }
  switch (k) {
    case Key::cmd:
      return read_cmd();
    case Key::config:
      return read_config();
    case Key::rule_sets:
      return read_rule_sets();
    default:
      return read_keep_alive();
  }
}

Result<void> RequestReader::read_cmd() {
  Result<Kind> kind = in_.peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::string) {
    // cmd_ stays empty, so read() stops at this error before ever dereferencing it.
    cmd_error_ = in_.invalid_type("one of `start`, `stop`, `status`, `log`").text;
    return in_.skip_value();
  }
  Result<std::string> text = in_.read_string();
  if (!text) return make_error(text.error());
  cmd_ = std::move(*text);
  return {};
}

Result<void> RequestReader::read_config() {
  Result<Kind> kind = in_.peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::string) return skip_faulty(in_.invalid_type("a string"));
  Result<std::string> text = in_.read_string();
  if (!text) return make_error(text.error());
  config_ = std::move(*text);
  return {};
}

Result<void> RequestReader::read_keep_alive() {
  Result<Kind> kind = in_.peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::boolean) return skip_faulty(in_.invalid_type("a boolean"));
  Result<bool> value = in_.read_bool();
  if (!value) return make_error(value.error());
  keep_alive_ = *value;
  return {};
}

Result<void> RequestReader::read_rule_sets() {
  Result<Kind> kind = in_.peek();
  if (!kind) return make_error(kind.error());
  // A wrong type is only noted; if other fields are faulty too, the first in input order is
  // reported.
  if (*kind != Kind::array) return skip_faulty(in_.invalid_type("a sequence"));
  // A first pass over a copy of the reader sizes the list, so that it is allocated once: growing it
  // pair by pair would hold up to three times its size while it moves.
  JsonReader ahead = in_;
  PairTotals totals;
  // A syntax fault found by the look-ahead is returned directly, before any field fault.
  if (Result<void> r = read_pairs(ahead, nullptr, totals); !r) return r;
  // A faulty pair leaves rule_sets_ empty; the real reader skips the whole list so it stays at the
  // same place as after a normal read.
  if (totals.fault) return skip_faulty(make_error(*totals.fault));
  rule_sets_.reserve(totals.pairs, totals.text_bytes);
  // Charges the bytes the list will hold: texts plus two 32-bit ends per pair, e.g. 3 pairs of 30
  // text bytes charge 30 + 24 = 54.
  if (Result<void> r = in_.charge(totals.text_bytes + totals.pairs * 2 * sizeof(std::uint32_t)); !r) return r;
  // A fresh tally: the second pass re-reads the same pairs and must not count them twice.
  PairTotals again;
  return read_pairs(in_, &rule_sets_, again);
}

// Reads the list (the reader standing at its "["); pairs go to `out` when it is given. The first
// fault of a pair is noted in `totals` and the rest of the list is only checked.
Result<void> RequestReader::read_pairs(JsonReader& in, RuleSetPayloads* out, PairTotals& totals) {
  if (Result<void> r = in.begin_array(); !r) return r;
  for (;;) {
    Result<bool> more = in.next_item();
    if (!more) return make_error(more.error());
    if (!*more) return {};
    // After the first fault, later items are not built, but skip_value still checks their syntax.
    if (totals.fault) {
      if (Result<void> r = in.skip_value(); !r) return r;
      continue;
    }
    if (Result<void> r = read_pair(in, out, totals); !r) return r;
  }
}

Result<void> RequestReader::read_pair(JsonReader& in, RuleSetPayloads* out, PairTotals& totals) {
  Result<Kind> kind = in.peek();
  if (!kind) return make_error(kind.error());
  if (*kind != Kind::array) {
    totals.fault = in.invalid_type("a [tag, data] pair").text;
    return in.skip_value();
  }
  if (Result<void> r = in.begin_array(); !r) return r;
  std::size_t count = 0;
  // Holds tag then data; elements past the second are counted but never stored.
  std::string texts[2];
  for (;;) {
    Result<bool> more = in.next_item();
    if (!more) return make_error(more.error());
    if (!*more) break;
    if (!totals.fault) {
      Result<Kind> element = in.peek();
      if (!element) return make_error(element.error());
      // Once set, later elements of this pair skip the type check and are only skipped.
      if (*element != Kind::string) totals.fault = in.invalid_type("a string").text;
    }
    if (totals.fault || count >= 2) {
      // Extra elements are still counted so the length error shows the real count, e.g.
      // ["a","b","c"] gives "invalid length 3".
      ++count;
      if (Result<void> r = in.skip_value(); !r) return r;
      continue;
    }
    Result<std::string> text = in.read_string();
    if (!text) return make_error(text.error());
    texts[count++] = std::move(*text);
  }
  if (totals.fault) return {};
  if (count != 2) {
    // The position is after the closing "]", since the length is known only then; [] and ["a"]
    // give lengths 0 and 1.
    totals.fault =
        in.error_here("invalid length " + std::to_string(count) + ", expected a [tag, data] pair").text;
    return {};
  }
  ++totals.pairs;
  totals.text_bytes += texts[0].size() + texts[1].size();
  // With `out` null (the sizing pass) only the totals grow.
  if (out) out->push_back(texts[0], texts[1]);
  return {};
}

}  // namespace

RuleSetPayloads::RuleSetPayloads(std::initializer_list<RuleSetPayload> pairs) {
  // Unlike the vector form, no reservation: the list grows pair by pair.
  for (const RuleSetPayload& p : pairs) push_back(p);
}

RuleSetPayloads::RuleSetPayloads(const std::vector<RuleSetPayload>& pairs) {
  std::size_t bytes = 0;
  // Sums every text first so that reserve allocates the buffer once.
  for (const RuleSetPayload& p : pairs) bytes += p.tag.size() + p.base64.size();
  reserve(pairs.size(), bytes);
  for (const RuleSetPayload& p : pairs) push_back(p);
}

void RuleSetPayloads::reserve(std::size_t pairs, std::size_t text_bytes) {
  ends_.reserve(2 * pairs);
  text_.reserve(text_bytes);
}

void RuleSetPayloads::push_back(std::string_view tag, std::string_view base64) {
  // Written as a subtraction so the sum cannot wrap; text_.size() never passes the 32-bit limit,
  // so the subtraction stays non-negative. The throw comes before appending, leaving the list
  // unchanged.
  if (tag.size() + base64.size() > std::numeric_limits<std::uint32_t>::max() - text_.size())
    throw std::length_error("rule-set texts over 4 GiB");
  text_.append(tag);
  // ends_ gets two offsets per pair: where the tag ends, then where the base64 text ends.
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  text_.append(base64);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

RuleSetPayloads::Pair RuleSetPayloads::operator[](std::size_t i) const {
  // The tag starts where the previous pair's base64 ended. With ("a","xyz"),("bc","d"): text_
  // "axyzbcd", ends_ {1,4,6,7}; i=1 gives begin 4, tag "bc" (4..6), base64 "d" (6..7).
  const std::size_t begin = i == 0 ? 0 : ends_[2 * i - 1];
  const std::string_view all(text_);
  return Pair{all.substr(begin, ends_[2 * i] - begin),
              all.substr(ends_[2 * i], ends_[2 * i + 1] - ends_[2 * i])};
}

bool line_is_utf8(std::string_view line) {
  return is_valid_utf8(line);
}

LineRead finish_line_read(LineAssembler& assembler) {
  LineRead out;
  // A too-long line was already cleared by feed, so no line is returned.
  if (assembler.too_long()) {
    out.error = LineError::too_long;
    return out;
  }
  out.line = assembler.take();
  if (!line_is_utf8(out.line)) {
    // A line that is not UTF-8 is never handed on, even in part.
    out.line.clear();
    out.error = LineError::not_utf8;
  }
  return out;
}

std::size_t LineAssembler::feed(std::string_view chunk) {
  // Returns 0 after the line is complete or over its limit; everything past the newline is left to
  // the caller.
  if (done_ || too_long_) return 0;
  std::size_t nl = chunk.find('\n');
  std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
  // E.g. max 10, 8 bytes held, chunk "abc\nxyz": take is 4 and 8 + 4 > 10, so the line is dropped;
  // the 4 is still returned as taken.
  if (line_.size() + take > max_) {
    too_long_ = true;
    line_.clear();
    // Releases the memory of the dropped line, which may be close to the limit.
    line_.shrink_to_fit();
    return take;
  }
  line_.append(chunk.substr(0, take));
  if (nl != std::string_view::npos) done_ = true;
  return take;
}

std::string encode_request(const Request& request) {
  struct Encoder {
    std::string operator()(const Request::Start& s) const {
      // Written by hand so the keys always come in this order; json_string escapes and repairs
      // each text.
      std::string out = "{\"cmd\":\"start\",\"config\":" + json_string(s.config) + ",\"rule_sets\":[";
      for (std::size_t i = 0; i < s.rule_sets.size(); ++i) {
        if (i) out += ',';
        out += '[' + json_string(s.rule_sets[i].tag) + ',' + json_string(s.rule_sets[i].base64) + ']';
      }
      out += "],\"keep_alive\":";
      out += s.keep_alive ? "true}" : "false}";
      return out;
    }
    std::string operator()(const Request::Stop&) const { return "{\"cmd\":\"stop\"}"; }
    std::string operator()(const Request::Status&) const { return "{\"cmd\":\"status\"}"; }
    std::string operator()(const Request::Log&) const { return "{\"cmd\":\"log\"}"; }
  };
  // Every command shares the newline that ends the line.
  return std::visit(Encoder{}, request.cmd) + "\n";
}

Result<Request> parse_request(std::string_view line) {
  // nlohmann skips a byte-order mark silently and stops at a NUL byte; valid JSON holds neither.
  if (line.starts_with("\xEF\xBB\xBF")) return make_error("byte-order mark before the JSON text");
  // The offset counts bytes from 0 in `line`.
  if (auto nul = line.find('\0'); nul != std::string_view::npos)
    return make_error("NUL byte at offset " + std::to_string(nul) + " of the JSON text");
  // The reader owns a view of `line`, so `line` must outlive the call; the Request it returns owns
  // its texts.
  return RequestReader(line).read();
}

std::string encode_response(const Response& r) {
  // Keys are written in the fixed order ok, running, error, restarts, log; restarts as a decimal
  // number.
  std::string out = "{\"ok\":";
  out += r.ok ? "true" : "false";
  out += ",\"running\":";
  out += r.running ? "true" : "false";
  out += ",\"error\":" + json_string(r.error);
  out += ",\"restarts\":" + std::to_string(r.restarts);
  out += ",\"log\":" + json_string(r.log) + "}\n";
  return out;
}

Result<Response> parse_response(std::string_view line) {
  // `ok` and `running` default to false, so these flags, set by their field readers, are the only
  // way to tell a missing key from false.
  bool seen_ok = false;
  bool seen_running = false;
  const std::array<JsonField<Response>, 5> fields = {{
      {"ok",
       [&](JsonReader& in, Response& r) {
         seen_ok = true;
         return read_value(in, r.ok);
       }},
      {"running",
       [&](JsonReader& in, Response& r) {
         seen_running = true;
         return read_value(in, r.running);
       }},
      json_field("error", &Response::error),
      json_field("restarts", &Response::restarts),
      json_field("log", &Response::log),
  }};
  const std::function<Result<Response>(JsonReader&)> read = [&](JsonReader& in) -> Result<Response> {
    // The kind is taken before read_record consumes the value, so that afterwards object and array
    // forms can be told apart.
    Result<JsonReader::Kind> kind = in.peek();
    if (!kind) return make_error(kind.error());
    Response out;
    if (Result<void> r = read_record<Response>(in, "Response", fields, /*required=*/false, out); !r)
      return make_error(r.error());
    // The array form fills fields in order: `ok` and `running` are its first two elements.
    if (*kind == JsonReader::Kind::array && !seen_running) {
      // An array that stops early reports how many elements came: [true] gives "invalid length 1",
      // [] gives 0.
      const std::size_t count = seen_ok ? 1 : 0;
      return in.error_here("invalid length " + std::to_string(count) +
                           ", expected struct Response with 5 elements");
    }
    // `ok` is checked before `running`, so with both missing only `ok` is reported.
    if (!seen_ok) return in.error_here("missing field `ok`");
    if (!seen_running) return in.error_here("missing field `running`");
    return out;
  };
  return read_json_text<Response>(line, read);
}

}  // namespace rvpn
