/*
 * Builds, writes and removes the XDG start-at-login entry. autostart_entry_path picks the file
 * under the config home, and autostart_entry_text composes the entry's keys, passing the program
 * path through quote_exec_arg. enable_autostart stores the entry in a private folder and
 * disable_autostart deletes it.
 */
#include "autostart.h"

#include <cstdlib>
#include <system_error>

#include "state_files.h"

namespace rvpn::shell {

std::filesystem::path autostart_entry_path(std::string_view app_id) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts. A relative or empty value falls back to HOME, and
  // with no absolute HOME either the base becomes "/.config".
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && home[0] == '/' ? home : "/") / ".config";
  }
  return base / "autostart" / (std::string(app_id) + ".desktop");
}

std::string quote_exec_arg(std::string_view arg) {
  // Inside double quotes, `"`, `` ` ``, `$` and `\` are escaped with a backslash; in the key's
  // value each backslash is then doubled again by the string escaping of the file format.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  // Second pass: a path containing `$` becomes `\$` after the first pass and `\\$` after this
  // doubling, which the file's string unescaping turns back into `\$`.
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  // `%` introduces field codes and is written as `%%`.
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string autostart_entry_text(const std::filesystem::path& program, std::string_view name) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  // Line breaks are dropped so a name cannot end the Name key early and start keys of its own.
  for (char c : name) {
    if (c == '\n' || c == '\r') continue;
    text += c;
  }
  text += "\nExec=" + quote_exec_arg(program.string()) + " --autostart\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<void> enable_autostart(const std::filesystem::path& entry, const std::filesystem::path& program,
                              std::string_view name) {
  const auto dir = entry.parent_path();
  if (auto r = ensure_private_dir(dir); !r) return r;
  return write_text_atomic(dir, entry.filename().string(), autostart_entry_text(program, name));
}

Result<void> disable_autostart(const std::filesystem::path& entry) {
  std::error_code ec;
  // remove reports no error for a missing file, so disabling an entry that is already gone
  // succeeds.
  std::filesystem::remove(entry, ec);
  if (ec) return Error{"автозапуск: " + ec.message()};
  return {};
}

}  // namespace rvpn::shell
