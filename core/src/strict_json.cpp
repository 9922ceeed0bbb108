#include "strict_json.h"

#include <limits>

#include "text.h"

namespace rvpn {

namespace {

using Kind = JsonValue::Kind;
using nlohmann_exception = nlohmann::detail::exception;

// Builds a JsonValue tree from nlohmann's SAX events. The stack holds pointers to the open containers;
// each points into its parent's vector, which does not grow while the child is open.
class TreeBuilder {
 public:
  bool null() { return add(JsonValue{}); }
  bool boolean(bool b) { return add(JsonValue::make_bool(b)); }
  bool number_integer(std::int64_t i) { return add(JsonValue::make_int(i)); }
  bool number_unsigned(std::uint64_t u) { return add(JsonValue::make_uint(u)); }
  bool number_float(double d, const std::string& s) { return add(JsonValue::make_float(d, s)); }
  bool string(std::string& s) { return add(JsonValue::make_string(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonValue::make_object()); }
  bool start_array(std::size_t) { return open(JsonValue::make_array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann_exception& ex) {
    return fail(strip_exception_prefix(ex.what()));
  }

  JsonValue& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  static std::string strip_exception_prefix(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!what.empty() && what.front() == '[') {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  JsonValue* add_value(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    JsonValue* top = stack_.back();
    if (top->kind() == Kind::array) {
      top->items().push_back(std::move(v));
      return &top->items().back();
    }
    top->members().emplace_back(std::move(key_), std::move(v));
    key_.clear();
    return &top->members().back().second;
  }

  bool add(JsonValue v) {
    add_value(std::move(v));
    return true;
  }

  bool open(JsonValue container) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth))
      return fail("recursion limit exceeded: more than " + std::to_string(kMaxJsonDepth) +
                  " nested arrays and objects");
    stack_.push_back(add_value(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string key_;
  std::string error_;
};

Result<JsonValue> convert(const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      return JsonValue{};
    case T::boolean:
      return JsonValue::make_bool(v.get<bool>());
    case T::number_integer:
      return JsonValue::make_int(v.get<std::int64_t>());
    case T::number_unsigned:
      return JsonValue::make_uint(v.get<std::uint64_t>());
    case T::number_float:
      return JsonValue::make_float(v.get<double>(), v.dump());
    case T::string:
      return JsonValue::make_string(v.get<std::string>());
    case T::binary:
    case T::discarded:
      return make_error("binary values are not JSON");
    case T::array:
    case T::object:
      break;
  }
  if (depth >= kMaxJsonDepth)
    return make_error("recursion limit exceeded: more than " + std::to_string(kMaxJsonDepth) +
                      " nested arrays and objects");
  JsonValue out = v.is_array() ? JsonValue::make_array() : JsonValue::make_object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    Result<JsonValue> child = convert(*it, depth + 1);
    if (!child) return child;
    if (v.is_array())
      out.items().push_back(std::move(child).value());
    else
      out.members().emplace_back(it.key(), std::move(child).value());
  }
  return out;
}

std::string quoted_list(std::span<const std::string_view> texts) {
  std::string out = texts.size() == 2 ? "" : "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.append(texts.size() == 2 ? " or " : ", ");
    out.append("`").append(texts[i]).append("`");
  }
  return out;
}

Error invalid_type(const JsonValue& v, std::string_view expected) {
  return make_error("invalid type: " + v.describe() + ", expected " + std::string(expected));
}

// Reads a non-negative integer no larger than `max`; `name` is the expected type in errors.
Result<void> read_unsigned(const JsonValue& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  std::uint64_t u = 0;
  if (v.kind() == Kind::unsigned_integer) {
    u = v.as_uint();
  } else if (v.kind() == Kind::integer) {
    if (v.as_int() < 0)
      return make_error("invalid value: integer `" + std::to_string(v.as_int()) + "`, expected " +
                        std::string(name));
    u = static_cast<std::uint64_t>(v.as_int());
  } else {
    return invalid_type(v, name);
  }
  if (u > max)
    return make_error("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name));
  out = u;
  return {};
}

}  // namespace

JsonValue JsonValue::make_bool(bool b) {
  JsonValue v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::make_int(std::int64_t i) {
  JsonValue v;
  v.kind_ = Kind::integer;
  v.int_ = i;
  return v;
}

JsonValue JsonValue::make_uint(std::uint64_t u) {
  JsonValue v;
  v.kind_ = Kind::unsigned_integer;
  v.uint_ = u;
  return v;
}

JsonValue JsonValue::make_float(double d, std::string text) {
  JsonValue v;
  v.kind_ = Kind::floating;
  v.float_ = d;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::make_string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::make_array() {
  JsonValue v;
  v.kind_ = Kind::array;
  return v;
}

JsonValue JsonValue::make_object() {
  JsonValue v;
  v.kind_ = Kind::object;
  return v;
}

std::string JsonValue::describe() const {
  // Long strings are cut so that an error text stays one readable line.
  constexpr std::size_t kShown = 64;
  switch (kind_) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::integer:
      return "integer `" + std::to_string(int_) + "`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(uint_) + "`";
    case Kind::floating:
      return "floating point `" + text_ + "`";
    case Kind::string:
      if (text_.size() > kShown) return "string \"" + to_valid_utf8(text_.substr(0, kShown)) + "...\"";
      return "string \"" + to_valid_utf8(text_) + "\"";
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

Result<JsonValue> parse_strict(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes)
    return make_error("JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                      std::to_string(max_bytes) + " bytes");
  // nlohmann skips a byte-order mark silently; here it is not white space, so the text is refused.
  if (text.starts_with("\xEF\xBB\xBF")) return make_error("byte-order mark before the JSON text");
  // nlohmann takes a NUL byte for the end of the input. Valid JSON never holds one (inside strings it
  // must be escaped), so any NUL makes the text invalid instead of cutting it short.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return make_error("NUL byte at offset " + std::to_string(nul) + " of the JSON text");
  TreeBuilder builder;
  bool ok =
      nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  if (!ok) return make_error(builder.error().empty() ? "invalid JSON text" : builder.error());
  return std::move(builder.root());
}

Result<JsonValue> from_nlohmann(const nlohmann::json& v) {
  return convert(v, 0);
}

Result<void> read_value(const JsonValue& v, std::string& out) {
  if (v.kind() != Kind::string) return invalid_type(v, "a string");
  out = v.text();
  return {};
}

Result<void> read_value(const JsonValue& v, bool& out) {
  if (v.kind() != Kind::boolean) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

Result<void> read_value(const JsonValue& v, std::uint64_t& out) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Result<void> read_value(const JsonValue& v, std::uint32_t& out) {
  std::uint64_t u = 0;
  Result<void> r = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", u);
  if (r) out = static_cast<std::uint32_t>(u);
  return r;
}

Result<void> read_value(const JsonValue& v, std::uint16_t& out) {
  std::uint64_t u = 0;
  Result<void> r = read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16", u);
  if (r) out = static_cast<std::uint16_t>(u);
  return r;
}

Result<void> read_value(const JsonValue& v, std::int64_t& out) {
  if (v.kind() == Kind::integer) {
    out = v.as_int();
    return {};
  }
  if (v.kind() == Kind::unsigned_integer) {
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return make_error("invalid value: integer `" + std::to_string(v.as_uint()) + "`, expected i64");
    out = static_cast<std::int64_t>(v.as_uint());
    return {};
  }
  return invalid_type(v, "i64");
}

Result<void> read_value(const JsonValue& v, std::vector<std::string>& out) {
  Result<std::vector<std::string>> list = read_list<std::string>(v, [](const JsonValue& item) {
    std::string s;
    Result<void> r = read_value(item, s);
    if (!r) return Result<std::string>(make_error(r.error()));
    return Result<std::string>(std::move(s));
  });
  if (!list) return make_error(list.error());
  out = std::move(list).value();
  return {};
}

Result<std::size_t> read_enum_index(const JsonValue& v, std::span<const std::string_view> texts) {
  const std::string* name = nullptr;
  if (v.kind() == Kind::string) {
    name = &v.text();
  } else if (v.kind() == Kind::object) {
    if (v.members().size() != 1)
      return make_error("invalid value: map with " + std::to_string(v.members().size()) +
                        " members, expected an enum variant");
    if (v.members()[0].second.kind() != Kind::null)
      return invalid_type(v.members()[0].second, "unit variant");
    name = &v.members()[0].first;
  } else {
    return invalid_type(v, "an enum variant");
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (*name == texts[i]) return i;
  return make_error("unknown variant `" + to_valid_utf8(*name) + "`, expected " + quoted_list(texts));
}

namespace detail {

Result<void> read_record(const JsonValue& v, std::string_view struct_name, std::size_t field_count,
                         bool required, const std::function<std::string_view(std::size_t)>& key_of,
                         const std::function<Result<void>(std::size_t, const JsonValue&)>& read_field) {
  const std::string expected_len =
      "struct " + std::string(struct_name) + " with " + std::to_string(field_count) + " elements";
  if (v.kind() == Kind::array) {
    const auto& items = v.items();
    if (items.size() > field_count)
      return make_error("invalid length " + std::to_string(items.size()) + ", expected " + expected_len);
    for (std::size_t i = 0; i < items.size(); ++i) {
      Result<void> r = read_field(i, items[i]);
      if (!r) return r;
    }
    if (required && items.size() < field_count)
      return make_error("invalid length " + std::to_string(items.size()) + ", expected " + expected_len);
    return {};
  }
  if (v.kind() != Kind::object) return invalid_type(v, "struct " + std::string(struct_name));
  std::vector<bool> seen(field_count, false);
  for (const auto& [key, value] : v.members()) {
    std::size_t i = 0;
    while (i < field_count && key_of(i) != key) ++i;
    if (i == field_count) continue;  // unknown key: skipped, may repeat
    if (seen[i]) return make_error("duplicate field `" + key + "`");
    seen[i] = true;
    Result<void> r = read_field(i, value);
    if (!r) return r;
  }
  if (required)
    for (std::size_t i = 0; i < field_count; ++i)
      if (!seen[i]) return make_error("missing field `" + std::string(key_of(i)) + "`");
  return {};
}

}  // namespace detail

}  // namespace rvpn
