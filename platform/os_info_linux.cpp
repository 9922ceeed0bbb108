#include "os_info.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "text.h"

namespace rvpn {
namespace {

constexpr std::string_view kOsFallback = "Linux";
constexpr std::string_view kComputerFallback = "Linux ПК";
// os-release files are a few hundred bytes; anything far larger is not one.
constexpr std::size_t kOsReleaseCap = 64 * 1024;

// The whole file when it holds at most `cap` bytes; none when it is missing, unreadable or larger.
std::optional<std::string> read_small_file(const std::string& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    data.append(buf, static_cast<std::size_t>(got));
    if (data.size() > cap) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

// Text that may travel in an HTTP header and a JSON value: valid UTF-8, no control characters.
bool is_clean_text(std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  for (const unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

bool is_key_char(char c, bool first) {
  const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return alpha || (!first && c >= '0' && c <= '9');
}

// Characters the shell would act on when they stand outside quotes.
bool is_shell_special(char c) {
  return std::string_view("$`;&|<>()").find(c) != std::string_view::npos;
}

// One shell word: unquoted text, "double" and 'single' quoted parts, backslash escapes; only
// blanks or a comment may follow it. None when the line is not such a word.
std::optional<std::string> parse_shell_word(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size() && !is_blank(s[i])) {
    const char c = s[i++];
    if (c == '\'') {
      const auto end = s.find('\'', i);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i, end - i));
      i = end + 1;
    } else if (c == '"') {
      for (;;) {
        if (i == s.size()) return std::nullopt;
        const char d = s[i++];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;  // expansion: not a plain value
        if (d == '\\' && i < s.size() && std::string_view("$`\"\\").find(s[i]) != std::string_view::npos) {
          out.push_back(s[i++]);
        } else {
          out.push_back(d);
        }
      }
    } else if (c == '\\') {
      if (i == s.size()) return std::nullopt;  // line continuation: not supported
      out.push_back(s[i++]);
    } else if (is_shell_special(c)) {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  while (i < s.size() && is_blank(s[i])) ++i;
  if (i < s.size() && s[i] != '#') return std::nullopt;
  return out;
}

// Splits "KEY=value" off one line; none for blank, comment and malformed lines.
std::optional<std::pair<std::string_view, std::string>> parse_assignment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  const std::size_t key_start = i;
  while (i < line.size() && is_key_char(line[i], i == key_start)) ++i;
  if (i == key_start || i == line.size() || line[i] != '=') return std::nullopt;
  auto value = parse_shell_word(line.substr(i + 1));
  if (!value) return std::nullopt;
  return std::pair{line.substr(key_start, i - key_start), std::move(*value)};
}

}  // namespace

std::optional<std::string> pretty_name_from_os_release(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto kv = parse_assignment(line);
    if (kv && kv->first == "PRETTY_NAME") found = std::move(kv->second);  // the last one wins, as in sh
  }
  if (!found || found->empty() || !is_clean_text(*found)) return std::nullopt;
  return found;
}

std::string os_product_name_from_files(const std::string& first, const std::string& second) {
  // The second file is only a fallback for systems without the first, as os-release(5) says.
  auto text = read_small_file(first, kOsReleaseCap);
  if (!text && ::access(first.c_str(), F_OK) != 0) text = read_small_file(second, kOsReleaseCap);
  if (text) {
    if (auto name = pretty_name_from_os_release(*text)) return *name;
  }
  return std::string(kOsFallback);
}

std::string os_product_name() {
  return os_product_name_from_files("/etc/os-release", "/usr/lib/os-release");
}

std::string computer_name_from_bytes(std::string_view raw) {
  if (!is_clean_text(raw)) return std::string(kComputerFallback);
  return std::string(raw);
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  // The name ends at the first NUL or at the end of the buffer (gethostname may truncate silently).
  const std::string_view raw(buf);
  if (!is_clean_text(raw)) return std::nullopt;
  return std::string(raw);
}

std::string computer_name() {
  return host_name().value_or(std::string(kComputerFallback));
}

std::optional<std::string> machine_id_from_text(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.size() != 32) return std::nullopt;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> machine_id_from_file(const std::string& path) {
  auto text = read_small_file(path, 64);
  if (!text) return std::nullopt;
  return machine_id_from_text(*text);
}

std::optional<std::string> machine_id() {
  return machine_id_from_file("/etc/machine-id");
}

}  // namespace rvpn
