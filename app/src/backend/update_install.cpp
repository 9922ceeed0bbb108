#include "backend/update_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/backend_api.h"
#include "backend/backend_client.h"
#include "engine/engine.h"
#include "installer_start.h"
#include "keyed_hash.h"
#include "net/http_client.h"
#include "state_files.h"
#include "text.h"

namespace rvpn {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::vector<std::string> kInstallerArgs{"/P", "/UPDATE", "/R"};

std::string system_error_text(int err) {
  return std::string(std::strerror(err));
}

// One address's download, filled on the HTTP client's loop while the request runs.
struct Download {
  App* app = nullptr;
  std::size_t max_bytes = 0;
  bool started = false;
  std::uint64_t total = 0;
  std::string buffer;
  std::optional<std::uint64_t> last_percent;

  bool take(const HttpResponse& head, std::string_view chunk) {
    if (head.status < 200 || head.status > 299) return false;  // the status decides; no body wanted
    if (!started) {
      started = true;
      total = head.content_length().value_or(0);
      if (total > max_bytes) return false;  // a declared length beyond the cap ends this attempt
      try {
        buffer.reserve(static_cast<std::size_t>(total));
      } catch (const std::bad_alloc&) {
        // The buffer grows as data arrives instead.
      }
    }
    if (chunk.size() > max_bytes - buffer.size()) return false;
    try {
      buffer.append(chunk);
    } catch (const std::bad_alloc&) {
      return false;
    }
    const std::uint64_t done = buffer.size();
    const std::uint64_t percent = total == 0 ? 0 : done * 100 / total;
    if (last_percent != percent) {
      last_percent = percent;
      json progress = json::object();
      progress["done"] = done;
      progress["total"] = total;
      if (app->handle) app->handle->emit_event("update-progress", progress);
    }
    return true;
  }
};

struct Attempt {
  std::optional<std::string> body;  // the verified installer
  std::string error;
};

asio::awaitable<Attempt> try_candidate(App& app, const std::string& address, const std::string& digest,
                                       const InstallOptions& options) {
  // Declared before the client, so that it outlives the client: should the task be destroyed
  // while the download runs (the runtime stopping at quit), the client ends its transfer before the
  // buffer its receiver writes to goes away.
  Download d;
  d.app = &app;
  d.max_bytes = options.max_bytes;
  HttpClientOptions client_options;
  client_options.timeout = options.total_timeout;
  client_options.connect_timeout = options.connect_timeout;
  client_options.ca_file = options.ca_file;
  auto client = HttpClient::create(client_options);
  if (!client) co_return Attempt{std::nullopt, client.error()};

  HttpRequest request;
  request.url = address;
  request.max_body = options.max_bytes;
  // Release files often lie behind a redirect; what arrives is checked against the digest anyway,
  // but an address chosen for being https is never left for plain http.
  request.follow_redirects = true;
  request.refuse_https_downgrade = true;
  request.sink = [&d](const HttpResponse& head, std::string_view chunk) { return d.take(head, chunk); };
  auto sending = (*client)->send(std::move(request));
  HttpResult result = co_await std::move(sending);

  std::optional<long> status;
  if (result.ok()) {
    status = result.value().status;
  } else if (result.error().head) {
    status = result.error().head->status;
  }
  // An answer without a head: a head too large to read ends the attempt like a broken download.
  if (!status) {
    const bool too_large = !result.ok() && result.error().kind == HttpErrorKind::too_large;
    co_return Attempt{std::nullopt, std::string(too_large ? kUpdateInterrupted : kUpdateNoConnection)};
  }
  if (*status < 200 || *status > 299)
    co_return Attempt{std::nullopt, "Сервер обновлений ответил " + std::to_string(*status)};
  if (!result.ok()) co_return Attempt{std::nullopt, std::string(kUpdateInterrupted)};
  if (sha256_hex(d.buffer) != digest) co_return Attempt{std::nullopt, std::string(kUpdateCorrupt)};
  co_return Attempt{std::move(d.buffer), {}};
}

// Writes `bytes` as `name` into a new owner-only folder under `root` and makes the file read-only;
// gives the file's path or the system's description of the failure. The folder is removed on failure.
Result<fs::path> save_installer(const fs::path& root, const std::string& name, std::string_view bytes) {
  std::error_code ec;
  const fs::path base = root.empty() ? fs::temp_directory_path(ec) : root;
  if (ec) return Error{ec.message()};
  std::string pattern = (base / "rorevoru-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return Error{system_error_text(errno)};  // 0700, new and unique
  const fs::path dir = pattern;
  const fs::path file = dir / name;
  auto fail = [&](int err) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return Error{system_error_text(err)};
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Nobody, the owner included, may change the file between its check and its start.
  if (::fsync(fd) != 0 || ::fchmod(fd, 0500) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  return file;
}

void remove_installer(const fs::path& file) {
  std::error_code ignored;
  fs::remove_all(file.parent_path(), ignored);
}

bool is_up(ConnState s) {
  return s == ConnState::on || s == ConnState::reconnecting;
}

}  // namespace

bool InstallFlag::try_begin() {
  std::lock_guard lock(mu_);
  if (installing_) return false;
  installing_ = true;
  return true;
}

void InstallFlag::end() {
  std::lock_guard lock(mu_);
  installing_ = false;
}

std::vector<std::string> installer_candidates(const json& answer, std::string_view origin,
                                              std::size_t* probes) {
  std::vector<std::string> out;
  if (!answer.is_object()) return out;
  // The given addresses, "url" first, then "urls" in their order; position i is `given(i)`.
  const json* url = nullptr;
  const json* urls = nullptr;
  if (auto it = answer.find("url"); it != answer.end()) url = &*it;
  if (auto it = answer.find("urls"); it != answer.end() && it->is_array()) urls = &*it;
  const std::size_t count = (url ? 1 : 0) + (urls ? urls->size() : 0);
  auto given = [&](std::size_t i) -> const json& {
    return url ? (i == 0 ? *url : (*urls)[i - 1]) : (*urls)[i];
  };
  // The first occurrence of each usable address stays. An open-addressing table of positions, at
  // most half full, finds earlier ones in linear time; the kept positions are marked, and only
  // then are they copied, into a list of their exact size. Nothing is allocated per address but
  // the kept copies: fresh memory is most of the cost of a long list. The back end chooses the
  // addresses, so the slots come from a hash under a key of this process it cannot know: with a
  // fixed hash it could put every address into one cluster and make the scan quadratic. A slot
  // keeps the top half of its address's hash beside the position, so that the text of another
  // address is hardly ever read.
  std::size_t table_size = 2;
  while (table_size < 2 * count) table_size *= 2;
  std::vector<std::uint64_t> table(table_size, 0);  // hash top half | position + 1; 0 is free
  std::vector<bool> kept(count, false);
  std::size_t kept_count = 0;
  std::size_t looked_at = 0;
  constexpr std::uint64_t kTagBits = 0xffffffff00000000ULL;
  for (std::size_t i = 0; i < count; ++i) {
    const json& u = given(i);
    if (!u.is_string()) continue;
    const std::string& entry = u.get_ref<const std::string&>();
    if (!entry.starts_with("https://") && !entry.starts_with("/")) continue;
    const std::uint64_t hash = keyed_hash(entry);
    const std::uint64_t tag = hash & kTagBits;
    std::size_t slot = static_cast<std::size_t>(hash) & (table_size - 1);
    bool seen = false;
    for (; table[slot] != 0 && !seen; slot = (slot + 1) & (table_size - 1)) {
      ++looked_at;
      seen = (table[slot] & kTagBits) == tag &&
             given((table[slot] & ~kTagBits) - 1).get_ref<const std::string&>() == entry;
    }
    if (seen) continue;
    table[slot] = tag | (i + 1);
    kept[i] = true;
    ++kept_count;
  }
  if (probes != nullptr) *probes = looked_at;
  std::vector<std::uint64_t>().swap(table);
  out.reserve(kept_count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!kept[i]) continue;
    const std::string& entry = given(i).get_ref<const std::string&>();
    if (entry.starts_with("https://")) {
      out.push_back(entry);
    } else {
      out.push_back(std::string(origin).append(entry));
    }
  }
  return out;
}

std::string installer_file_name(const json& answer) {
  std::string version = "new";
  if (answer.is_object()) {
    if (auto it = answer.find("version"); it != answer.end() && it->is_string()) {
      version.clear();
      for (char c : it->get_ref<const std::string&>()) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.';
        if (keep) version.push_back(c);
      }
    }
  }
  return "RorevORU-setup-" + version + ".exe";
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

namespace {

asio::awaitable<Result<json>> install_steps(std::shared_ptr<App> app, BackendEnv env,
                                            InstallOptions options) {
  ApiRequest request;
  request.path = "/app/api/desktop/version";
  auto asking = api_request(*app->http, env.origin, std::move(request));
  Result<json> answer = co_await std::move(asking);
  if (!answer) co_return Error{answer.error()};

  std::string digest;
  if (answer->is_object()) {
    if (auto it = answer->find("sha256"); it != answer->end() && it->is_string())
      digest = it->get<std::string>();
  }
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::vector<std::string> candidates = installer_candidates(*answer, env.origin);
  if (candidates.empty() || digest.size() != 64) co_return Error{std::string(kUpdateIncomplete)};

  std::optional<std::string> installer;
  std::string last_error;
  for (const std::string& address : candidates) {
    auto trying = try_candidate(*app, address, digest, options);
    Attempt attempt = co_await std::move(trying);
    if (attempt.body) {
      installer = std::move(attempt.body);
      break;
    }
    last_error = std::move(attempt.error);
  }
  if (!installer) co_return Error{std::move(last_error)};

  auto saved = save_installer(options.temp_root, installer_file_name(*answer), *installer);
  if (!saved) co_return Error{"Не удалось сохранить обновление: " + saved.error()};
  const fs::path file = std::move(saved).value();
  installer.reset();
  // What starts is what was checked: the saved file is read back and verified once more.
  bool verified = false;
  if (auto on_disk = read_file_bounded(file, options.max_bytes)) verified = sha256_hex(*on_disk) == digest;
  if (!verified) {
    remove_installer(file);
    co_return Error{std::string(kUpdateCorrupt)};
  }

  json installing = json::object();
  installing["done"] = 1;
  installing["installing"] = true;
  installing["total"] = 1;
  if (app->handle) app->handle->emit_event("update-progress", installing);

  bool was_up = false;
  {
    auto conn = co_await app->conn.read();
    was_up = is_up(conn->status);
  }
  co_await app->disconnect();

  const InstallerLauncher launch = options.launch ? options.launch : InstallerLauncher(start_installer);
  if (Result<void> started = launch(file, kInstallerArgs); !started) {
    remove_installer(file);
    if (was_up) {
      auto reconnecting = app->connect();
      const Result<void> dropped = co_await std::move(reconnecting);
    }
    co_return Error{std::string(kUpdateRefused)};
  }

  if (auto* client = dynamic_cast<BackendClient*>(&app->backend())) {
    auto flushing = client->flush_usage(*app);
    co_await std::move(flushing);
  }
  {
    auto traffic = co_await app->traffic.lock();
    save_traffic(app->data_dir, "traffic.json", *traffic);
  }
  if (options.exit_app) options.exit_app();
  co_return json(nullptr);
}

}  // namespace

asio::awaitable<Result<json>> install_update(std::shared_ptr<App> app, InstallFlag& flag, BackendEnv env,
                                             InstallOptions options) {
  if (!flag.try_begin()) co_return json(nullptr);
  Result<json> out = Error{"internal error"};
  try {
    auto steps = install_steps(std::move(app), std::move(env), std::move(options));
    out = co_await std::move(steps);
  } catch (...) {
    flag.end();
    throw;
  }
  flag.end();
  co_return out;
}

}  // namespace rvpn
