// Starting a downloaded installer so that it outlives this program. The Windows form asks the shell
// to "open" the file (the administrator prompt may refuse it); the Linux form starts the file
// itself, detached in a session of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace rvpn {

// Starts `file` (an absolute path) with `args`, detached: a new session, standard streams on
// /dev/null, no descriptor of ours inherited. Fails with the system's message when the file cannot
// be started. The child is reaped by a thread of its own while this program still runs.
Result<void> start_installer(const std::filesystem::path& file, const std::vector<std::string>& args);

}  // namespace rvpn
