/*
 * Decodes strict base64, creates owner-only folders, and replaces files whole through a temporary
 * sibling and a rename, turning errno values into error text. `write_file_atomic` relies on
 * `TempFile` to close its descriptor and remove the temporary file on every early return.
 */
#include "data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace rvpn {

namespace fs = std::filesystem;

namespace {

// Maps one character of the standard alphabet to 0–63; anything else, "=" included, gives -1, so
// padding is handled by the caller.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Closes the descriptor and removes the temporary file unless the rename went through.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Every quartet must be complete; an empty text decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last quartet's third or fourth place; elsewhere "=" fails as an
      // invalid character.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 1 && text[i + 3] != '=') return std::nullopt;
    // Canonical form: the bits that carry no data are zero.
    if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

Result<void> create_private_dirs(const fs::path& dir, const fs::path& owner_only) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(os_error_text(ec.value()));
  // Folders that already existed get mode 0700 too, whatever mode they had before.
  for (const fs::path& p : {owner_only, dir}) {
    if (::chmod(p.c_str(), 0700) != 0) return make_error(os_error_text(errno));
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  TempFile tmp;
  std::string templ = target.native() + ".tmp-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  tmp.fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (tmp.fd < 0) return make_error(os_error_text(errno));
  tmp.path = name.data();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (mode != 0600 && ::fchmod(tmp.fd, static_cast<mode_t>(mode)) != 0)
    return make_error(os_error_text(errno));
  // If the rename fails, `keep` stays false and the destructor removes the temporary file.
  if (::rename(tmp.path.c_str(), target.c_str()) != 0) return make_error(os_error_text(errno));
  tmp.keep = true;
  return {};
}

}  // namespace rvpn
