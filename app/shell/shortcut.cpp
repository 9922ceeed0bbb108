/*
 * Turns a settings shortcut text into an accelerator string. The text is split on '+' and each
 * part trimmed of spaces. Every part but the last goes through the modifier table and the last
 * through the key table. One unknown word makes the whole result empty. Modifiers are appended in
 * the order written, without checks for repeats. Worked example: "Ctrl + Alt + P" becomes
 * "<Control><Alt>p".
 */
#include "shortcut.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace rvpn::shell {

namespace {

// Casts to unsigned char before std::tolower, because passing a negative char value is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces; tabs and other whitespace stay and make the word unknown.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Expects an already lowered word; the caller passes lower(part).
std::optional<std::string_view> modifier(const std::string& word) {
  static const std::array<std::pair<std::string_view, std::string_view>, 12> kMods{{
      {"ctrl", "<Control>"},
      {"control", "<Control>"},
      {"commandorcontrol", "<Control>"},
      {"cmdorctrl", "<Control>"},
      {"cmdorcontrol", "<Control>"},
      {"commandorctrl", "<Control>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
      {"shift", "<Shift>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
      {"cmd", "<Super>"},
  }};
  for (const auto& [name, acc] : kMods) {
    if (word == name) return acc;
  }
  return std::nullopt;
}

std::optional<std::string> key_name(std::string_view key) {
  // A single letter or digit is lowered ("P" gives "p"), and any single punctuation character is
  // rejected.
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    return std::nullopt;
  }
  const std::string k = lower(key);
  // Function keys are "f1" to "f24". The size limit keeps at most two digits, so std::stoi cannot
  // overflow, and "f05" gives "F5". "f0" and "f25" give none. k is never empty here because the
  // caller rejects an empty last part.
  if (k.size() <= 3 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    const int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 14> kKeys{{
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
  }};
  for (const auto& [name, sym] : kKeys) {
    if (k == name) return std::string(sym);
  }
  // These three sit outside the table but map the same way.
  if (k == "down") return "Down";
  if (k == "left") return "Left";
  if (k == "right") return "Right";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> shortcut_to_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Each pass pushes one part, so there is always one more part than there are '+' signs. "Ctrl+"
  // ends in an empty part, and "Ctrl++P" has an empty middle part.
  for (;;) {
    const auto plus = text.find('+', start);
    parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // parts is never empty after the loop. An empty text gives one empty part, which the second test
  // rejects.
  if (parts.empty() || parts.back().empty()) return std::nullopt;
  std::string acc;
  // An empty middle part lowers to "", which no modifier matches, so it gives none.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = modifier(lower(parts[i]));
    if (!m) return std::nullopt;
    acc += *m;
  }
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  return acc + *key;
}

}  // namespace rvpn::shell
