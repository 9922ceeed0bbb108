// Names of the operating system, the computer and the machine, sent to the back end to tell the
// user's devices apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rvpn {

// PRETTY_NAME of /etc/os-release (or /usr/lib/os-release), e.g. "Debian GNU/Linux 12 (bookworm)";
// "Linux" when neither file gives one. Never fails; any thread may call.
std::string os_product_name();
// The same, from the given os-release files in order (tests pass their own).
std::string os_product_name_from_files(const std::string& first, const std::string& second);
// PRETTY_NAME from the text of an os-release file, none when absent, empty or malformed. The file
// is a list of shell-style assignments: quotes, backslash escapes and "#" comment lines.
std::optional<std::string> pretty_name_from_os_release(std::string_view text);

// The host name from gethostname; none when it cannot be read or is not valid UTF-8 text.
std::optional<std::string> host_name();
// The host name, or "Linux ПК" when there is none. Never fails; any thread may call.
std::string computer_name();
// The host name check on raw bytes: the name, or the fallback text.
std::string computer_name_from_bytes(std::string_view raw);

// The machine id of /etc/machine-id: 32 hexadecimal digits, none when the file is missing,
// unreadable or holds anything else (e.g. "uninitialized" early at boot).
std::optional<std::string> machine_id();
std::optional<std::string> machine_id_from_file(const std::string& path);
std::optional<std::string> machine_id_from_text(std::string_view text);

}  // namespace rvpn
