// The program file dialog of the application picker: GtkFileChooserNative (the desktop portal's
// dialog where there is one), one file, executable programs only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace rvpn::shell {

// Opens the dialog without an owner window and returns at once (main thread only). `done` is
// called once on the main thread with the chosen file's local path, or none when the dialog was
// cancelled or the choice is no local file.
void open_program_dialog(std::function<void(std::optional<std::string>)> done);

}  // namespace rvpn::shell
