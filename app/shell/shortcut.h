// Shortcut texts of the settings ("Ctrl+Alt+P") in the accelerator form of the X11 hotkey library
// ("<Control><Alt>p").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rvpn::shell {

// None when the text is empty, has an unknown modifier, no key, or more than one key.
std::optional<std::string> shortcut_to_accelerator(std::string_view text);

}  // namespace rvpn::shell
