// Files the service writes into its data folder: strict base64 of rule-set payloads, owner-only
// folders, and whole-file replacement through a temporary file and a rename, so that the core (which
// the supervisor may relaunch at any moment) never reads a half-written file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace rvpn {

// Standard base64 (RFC 4648 alphabet) with "=" padding required in canonical form and the unused low
// bits of the last character zero; none for anything else.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Creates `dir` with its missing parents, then makes `dir` and `owner_only` (one of its ancestors or
// itself) mode 0700. The error is the system's text.
Result<void> create_private_dirs(const std::filesystem::path& dir, const std::filesystem::path& owner_only);

// Replaces `target` with `bytes`: a temporary file of the given mode beside it, written and renamed
// over the target, so a reader sees the old file or the new one, never a part. It is not flushed to
// disk: every start request sends all of it again, and after a reboot no core runs until one does,
// while an fsync would hold up every start on a busy disk. On failure the target is untouched and the
// temporary file removed. The error is the system's text.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               unsigned mode = 0600);

// "<message> (os error N)" for an errno value.
std::string os_error_text(int code);

}  // namespace rvpn
