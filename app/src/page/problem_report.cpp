#include "page/problem_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backend/backend_api.h"
#include "engine/engine.h"
#include "engine/service_client.h"
#include "os_info.h"
#include "text.h"
#include "version.h"

namespace rvpn {

namespace asio = boost::asio;

namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the sequence a lead byte begins; 0 for a byte that begins none.
std::size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Where the bytes of `buf` stop forming complete sequences: a lead byte in the last three bytes
// whose sequence runs past the end starts a character the next read completes.
std::size_t complete_prefix(std::string_view buf) {
  const std::size_t n = buf.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(buf[n - back]);
    if (is_continuation(c)) continue;
    const std::size_t len = sequence_length(c);
    return len > back ? n - back : n;
  }
  return n;
}

// Bytes of the log kept while reading: enough for kReportLogChars characters of four bytes.
constexpr std::size_t kTailBytesPerChar = 4;
constexpr std::size_t kReadPiece = 64 * 1024;

}  // namespace

std::string last_code_points(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  std::size_t pos = text.size();
  while (pos > 0 && chars < count) {
    --pos;
    if (!is_continuation(static_cast<unsigned char>(text[pos]))) ++chars;
  }
  // `pos` stands on the lead byte of the oldest character kept.
  return std::string(text.substr(pos));
}

std::string core_log_tail(const std::filesystem::path& path, std::size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  const std::size_t keep = count * kTailBytesPerChar;
  std::string tail;
  std::string carry;
  std::string buf(kReadPiece, '\0');
  bool valid = true;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      valid = false;
      break;
    }
    if (got == 0) break;
    std::string piece = carry + buf.substr(0, static_cast<std::size_t>(got));
    const std::size_t cut = complete_prefix(piece);
    carry = piece.substr(cut);
    piece.resize(cut);
    if (!is_valid_utf8(piece)) {
      valid = false;
      break;
    }
    tail += piece;
    // Only the last `keep` bytes can hold the characters sent; the cut may split a character at
    // the front, which the count from the end never reaches.
    if (tail.size() > 2 * keep) tail.erase(0, tail.size() - keep);
  }
  ::close(fd);
  if (!valid || !carry.empty()) return {};
  return last_code_points(tail, count);
}

nlohmann::json report_settings_summary(const Settings& settings) {
  nlohmann::json out = nlohmann::json::object();
  out["app_filter"] = filter_mode_to_json(settings.app_filter.mode);
  out["apps"] = settings.app_filter.apps.size();
  out["kill_switch"] = settings.kill_switch;
  out["mode"] = mode_to_json(settings.mode);
  out["ru_direct"] = settings.ru_direct;
  out["server"] = json_text(settings.server);
  return out;
}

asio::awaitable<Result<nlohmann::json>> send_report(App& app, nlohmann::json diag, std::string origin) {
  Account account;
  {
    auto guard = co_await app.account.read();
    account = *guard;
  }
  Settings settings;
  {
    auto guard = co_await app.settings.read();
    settings = *guard;
  }
  Mode log_mode = Mode::proxy;
  {
    auto conn = co_await app.conn.read();
    auto current = co_await app.settings.read();
    log_mode = conn->mode ? *conn->mode : current->mode;
  }

  std::string log;
  if (log_mode == Mode::tun) {
    Request request{Request::Log{}};
    auto calling = service_call(app.engine.service, request);
    Result<Response> reply = co_await std::move(calling);
    if (reply) log = last_code_points(to_valid_utf8(reply->log), kReportLogChars);
  } else {
    log = core_log_tail(app.data_dir / "core.log");
  }

  nlohmann::json body = nlohmann::json::object();
  body["diag"] = std::move(diag);
  body["core_log"] = std::move(log);
  body["version"] = kAppVersion;
  body["os"] = json_text(os_product_name());
  body["settings"] = report_settings_summary(settings);
  {
    auto conn = co_await app.conn.read();
    body["conn"] = ConnStatus::to_json(*conn);
  }
  body["sub_url"] = json_text(account.token.empty() ? account.sub_url : std::string());

  ApiRequest request;
  request.method = "POST";
  request.path = "/app/api/desktop/report";
  request.token = account.token;
  request.body = std::move(body);
  auto sending = api_request(*app.http, std::move(origin), std::move(request));
  Result<nlohmann::json> answer = co_await std::move(sending);
  co_return answer;
}

}  // namespace rvpn
