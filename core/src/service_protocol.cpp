#include "service_protocol.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "strict_json.h"
#include "text.h"

namespace rvpn {

namespace {

using nlohmann_exception = nlohmann::detail::exception;

constexpr std::array<std::string_view, 4> kCommands = {"start", "stop", "status", "log"};

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string strip_exception_prefix(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string describe_string(std::string_view s) {
  constexpr std::size_t kShown = 64;  // an error text stays one readable line
  if (s.size() > kShown) return "string \"" + to_valid_utf8(s.substr(0, kShown)) + "...\"";
  return "string \"" + to_valid_utf8(s) + "\"";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

// Reads a request line straight from the parser's events into a Request. Only the top-level keys
// "cmd", "config", "rule_sets" and "keep_alive" are kept; every other value is skipped as it streams
// past, so a line costs memory only for what a start request carries. Field errors are collected in
// input order and reported after the whole line has been read, so a syntax fault anywhere wins.
class RequestReader {
 public:
  bool null() { return scalar("null"); }
  bool boolean(bool b) {
    if (skipping() || depth_ != 1 || key_ != Key::keep_alive)
      return scalar(b ? "boolean `true`" : "boolean `false`");
    keep_alive_ = b;
    return true;
  }
  bool number_integer(std::int64_t i) { return scalar("integer `" + std::to_string(i) + "`"); }
  bool number_unsigned(std::uint64_t u) { return scalar("integer `" + std::to_string(u) + "`"); }
  bool number_float(double, const std::string& s) { return scalar("floating point `" + s + "`"); }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }
  bool string(std::string& s) {
    if (skipping()) return true;
    if (depth_ == 1 && key_ == Key::cmd) {
      cmd_ = std::move(s);
      return true;
    }
    if (depth_ == 1 && key_ == Key::config) {
      config_ = std::move(s);
      return true;
    }
    if (depth_ == 3 && in_pair_) {
      if (++pair_len_ == 1) {
        pair_.tag = std::move(s);
      } else if (pair_len_ == 2) {
        pair_.base64 = std::move(s);
      }
      return true;
    }
    return scalar(describe_string(s));
  }
  bool key(std::string& k) {
    if (skipping() || depth_ != 1) return true;
    key_ = Key::other;
    if (k == "cmd") {
      if (++cmd_count_ == 1) key_ = Key::cmd;
    } else if (k == "config") {
      key_ = first_use(Key::config, k);
    } else if (k == "rule_sets") {
      key_ = first_use(Key::rule_sets, k);
    } else if (k == "keep_alive") {
      key_ = first_use(Key::keep_alive, k);
    }
    return true;
  }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann_exception& ex) {
    return fail(strip_exception_prefix(ex.what()));
  }

  const std::string& syntax_error() const { return syntax_error_; }
  Result<Request> finish();

 private:
  enum class Key { other, cmd, config, rule_sets, keep_alive };
  static constexpr int kFieldCount = 5;

  bool skipping() const { return skip_depth_ != 0; }

  Key first_use(Key k, const std::string& name) {
    if (++seen_[static_cast<int>(k)] == 1) return k;
    field_error("duplicate field `" + name + "`");
    return Key::other;
  }

  void field_error(std::string text) {
    if (!field_error_) field_error_ = std::move(text);
  }

  bool fail(std::string text) {
    if (syntax_error_.empty()) syntax_error_ = std::move(text);
    return false;
  }

  // A scalar value anywhere; `found` describes it for an error text.
  bool scalar(const std::string& found) {
    if (skipping()) return true;
    if (depth_ == 0) {
      root_error_ = invalid_type(found, "a request object");
    } else if (depth_ == 1) {
      member_type_error(found);
    } else if (depth_ == 2 && key_ == Key::rule_sets) {
      pair_error(invalid_type(found, "a [tag, data] pair"));
    } else if (depth_ == 3 && in_pair_) {
      ++pair_len_;
      pair_error(invalid_type(found, "a string"));
    }
    return true;
  }

  void member_type_error(const std::string& found) {
    switch (key_) {
      case Key::cmd:
        cmd_error_ = invalid_type(found, "one of `start`, `stop`, `status`, `log`");
        break;
      case Key::config:
        field_error(invalid_type(found, "a string"));
        break;
      case Key::rule_sets:
        field_error(invalid_type(found, "a sequence"));
        break;
      case Key::keep_alive:
        field_error(invalid_type(found, "a boolean"));
        break;
      case Key::other:
        break;
    }
  }

  // A fault inside "rule_sets": reported, and the rest of the list is skipped.
  void pair_error(std::string text) {
    field_error(std::move(text));
    in_pair_ = false;
    skip_depth_ = 2;
  }

  bool open(bool array) {
    if (++depth_ > kMaxJsonDepth)
      return fail("recursion limit exceeded: more than " + std::to_string(kMaxJsonDepth) +
                  " nested arrays and objects");
    if (skipping()) return true;
    const char* found = array ? "sequence" : "map";
    if (depth_ == 1) {
      if (array) {
        root_error_ = invalid_type(found, "a request object");
        skip_depth_ = 1;
      }
    } else if (depth_ == 2) {
      if (key_ == Key::rule_sets && array) return true;
      member_type_error(found);
      skip_depth_ = 2;
    } else if (depth_ == 3 && key_ == Key::rule_sets) {
      if (!array) {
        pair_error(invalid_type(found, "a [tag, data] pair"));
        return true;
      }
      in_pair_ = true;
      pair_len_ = 0;
      pair_ = {};
    } else if (depth_ == 4 && in_pair_) {
      ++pair_len_;
      pair_error(invalid_type(found, "a string"));
    }
    return true;
  }

  bool close() {
    if (skip_depth_ == depth_) {
      skip_depth_ = 0;
    } else if (!skipping() && depth_ == 3 && in_pair_) {
      in_pair_ = false;
      if (pair_len_ != 2) {
        pair_error("invalid length " + std::to_string(pair_len_) + ", expected a [tag, data] pair");
      } else {
        rule_sets_.push_back(std::move(pair_));
      }
    }
    --depth_;
    return true;
  }

  int depth_ = 0;       // containers open now
  int skip_depth_ = 0;  // events are ignored until the container opened at this depth closes
  Key key_ = Key::other;
  std::array<int, kFieldCount> seen_{};
  int cmd_count_ = 0;
  std::optional<std::string> cmd_;
  std::string cmd_error_;
  std::string root_error_;
  std::optional<std::string> field_error_;
  std::string syntax_error_;
  std::optional<std::string> config_;
  std::optional<bool> keep_alive_;
  std::vector<RuleSetPayload> rule_sets_;
  bool in_pair_ = false;
  int pair_len_ = 0;
  RuleSetPayload pair_;
};

Result<Request> RequestReader::finish() {
  if (!root_error_.empty()) return make_error(root_error_);
  if (cmd_count_ == 0) return make_error("missing field `cmd`");
  if (cmd_count_ > 1) return make_error("duplicate field `cmd`");
  if (!cmd_error_.empty()) return make_error(cmd_error_);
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
    default:
      return make_error("unknown variant `" + to_valid_utf8(*cmd_) +
                        "`, expected one of `start`, `stop`, `status`, `log`");
  }
  if (field_error_) return make_error(*field_error_);
  if (!config_) return make_error("missing field `config`");
  if (seen_[static_cast<int>(Key::rule_sets)] == 0) return make_error("missing field `rule_sets`");
  if (!keep_alive_) return make_error("missing field `keep_alive`");
  return Request{Request::Start{std::move(*config_), std::move(rule_sets_), *keep_alive_}};
}

}  // namespace

bool line_is_utf8(std::string_view line) {
  return is_valid_utf8(line);
}

std::size_t LineAssembler::feed(std::string_view chunk) {
  if (done_ || too_long_) return 0;
  std::size_t nl = chunk.find('\n');
  std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
  if (line_.size() + take > max_) {
    too_long_ = true;
    line_.clear();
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
  return std::visit(Encoder{}, request.cmd) + "\n";
}

Result<Request> parse_request(std::string_view line) {
  // nlohmann skips a byte-order mark silently and stops at a NUL byte; valid JSON holds neither.
  if (line.starts_with("\xEF\xBB\xBF")) return make_error("byte-order mark before the JSON text");
  if (auto nul = line.find('\0'); nul != std::string_view::npos)
    return make_error("NUL byte at offset " + std::to_string(nul) + " of the JSON text");
  RequestReader reader;
  bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) return make_error(reader.syntax_error().empty() ? "invalid JSON text" : reader.syntax_error());
  return reader.finish();
}

std::string encode_response(const Response& r) {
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
    Result<JsonReader::Kind> kind = in.peek();
    if (!kind) return make_error(kind.error());
    Response out;
    if (Result<void> r = read_record<Response>(in, "Response", fields, /*required=*/false, out); !r)
      return make_error(r.error());
    // The array form fills fields in order: `ok` and `running` are its first two elements.
    if (*kind == JsonReader::Kind::array && !seen_running) {
      const std::size_t count = seen_ok ? 1 : 0;
      return in.error_here("invalid length " + std::to_string(count) +
                           ", expected struct Response with 5 elements");
    }
    if (!seen_ok) return in.error_here("missing field `ok`");
    if (!seen_running) return in.error_here("missing field `running`");
    return out;
  };
  return read_json_text<Response>(line, read);
}

}  // namespace rvpn
