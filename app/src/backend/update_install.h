// The update installation: asks the back end where the newest release's installer lies, downloads it
// from the first offered address that works (reporting progress to the page as "update-progress"),
// verifies its SHA-256 digest, saves it in a new private folder, disconnects and starts it. When it
// has started, the usage report is flushed, the traffic counters saved and the client exits with
// code 0; when the start is refused, the connection comes back if it was up.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/backend_env.h"
#include "result.h"

namespace rvpn {

class App;

inline constexpr std::string_view kUpdateIncomplete = "Сервер дал неполные данные обновления";
inline constexpr std::string_view kUpdateNoConnection = "Нет связи с сервером обновлений";
inline constexpr std::string_view kUpdateInterrupted = "Скачивание прервалось, попробуйте ещё раз";
inline constexpr std::string_view kUpdateCorrupt = "Файл обновления повреждён, попробуйте позже";
inline constexpr std::string_view kUpdateRefused =
    "Установка отменена: без разрешения администратора обновить нельзя";

// Starts the saved installer with its parameters; an error when the system refuses to start it.
using InstallerLauncher =
    std::function<Result<void>(const std::filesystem::path& file, const std::vector<std::string>& args)>;

struct InstallOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{900000};
  // Trust anchors of the download client instead of the system's store (tests).
  std::string ca_file;
  // Where the private folder of the installer is made; empty: the system's temporary folder.
  std::filesystem::path temp_root;
  // The largest installer accepted, declared or received; a bigger one ends that address's attempt.
  std::size_t max_bytes = std::size_t{512} << 20;
  InstallerLauncher launch;  // empty: start_installer
  // Asks the program to exit with code 0.
  std::function<void()> exit_app;
};

// Makes the installation single-flight: a second request while one runs is answered at once.
class InstallFlag {
 public:
  bool try_begin();
  void end();

 private:
  std::mutex mu_;
  bool installing_ = false;
};

// The download addresses of a version answer: `url`, then the texts of `urls` not seen yet; only
// those beginning with "https://" or "/" (the latter on `origin`) stay. The work is linear in the
// answer whatever addresses the back end chooses; `probes`, when given, receives how many taken
// slots of its table the de-duplication looked at (a measure of that work for tests and benchmarks).
std::vector<std::string> installer_candidates(const nlohmann::json& answer, std::string_view origin,
                                              std::size_t* probes = nullptr);
// "RorevORU-setup-{version}.exe" with only ASCII letters, digits, "-" and "." of the answer's
// `version` kept; "new" when it has no text `version`.
std::string installer_file_name(const nlohmann::json& answer);
// 64 lower-case hex digits of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The body of the `install_update` command: null when the installer started (the program then
// exits) or when an installation is already running; otherwise one error text.
boost::asio::awaitable<Result<nlohmann::json>> install_update(std::shared_ptr<App> app, InstallFlag& flag,
                                                              BackendEnv env, InstallOptions options);

}  // namespace rvpn
