#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "text.h"

namespace rvpn {

namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json text_value(const std::string& s) {
  return to_valid_utf8(s);
}

nlohmann::ordered_json ordered_text_list(const std::vector<std::string>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& s : list) out.push_back(to_valid_utf8(s));
  return out;
}

// The system's error text: the message for the error code, then the code itself.
Error os_error(int code) {
  return make_error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

// One mutex per target path, alive while some save of that path holds or waits for it. Entries are
// removed when their last user leaves, so the registry stays as small as the set of files being saved.
class FileLocks {
  struct Entry {
    std::mutex mutex;
    int users = 0;
  };

 public:
  static FileLocks& instance() {
    static FileLocks locks;
    return locks;
  }

  class Guard {
   public:
    Guard(FileLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      entry_ = &owner_.enter(key_);
      entry_->mutex.lock();
    }
    ~Guard() {
      entry_->mutex.unlock();
      owner_.leave(key_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    FileLocks& owner_;
    std::string key_;
    Entry* entry_;
  };

 private:
  Entry& enter(const std::string& key) {
    std::lock_guard lock(registry_mutex_);
    Entry& e = entries_[key];  // std::map nodes do not move, so the reference stays valid
    ++e.users;
    return e;
  }

  void leave(const std::string& key) {
    std::lock_guard lock(registry_mutex_);
    auto it = entries_.find(key);
    if (--it->second.users == 0) entries_.erase(it);
  }

  std::mutex registry_mutex_;
  std::map<std::string, Entry> entries_;
};

std::string lock_key(const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  return (ec ? target : abs).lexically_normal().string();
}

// Writes `data` to `path` (created or truncated, owner-only) and flushes it to the disk, so that the
// rename that follows cannot publish a file whose content was never written.
Result<void> write_synced(const fs::path& path, std::string_view data) {
  // Without blocking and only into a regular file: a FIFO in its place must not hold the save (and
  // every later save of the file) until some reader comes, and a link must not lead elsewhere.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  auto fail = [&] {
    int code = errno;
    ::close(fd);
    return os_error(code);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail();
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return os_error(ENXIO);
  }
  // A stale temporary file may have been created with other rights.
  if (::fchmod(fd, 0600) != 0) return fail();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) return os_error(errno);
  return {};
}

template <typename T>
T load_or(const fs::path& dir, std::string_view name, Result<T> (*read)(std::string_view), T fallback) {
  Result<std::string> text = read_file_bounded(dir / name, kMaxStateFileBytes);
  if (!text) return fallback;
  Result<T> record = read(*text);
  if (!record) return fallback;
  return std::move(record).value();
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const AppFilter& f) {
  nlohmann::ordered_json j;
  j["mode"] = std::string(to_text(f.mode));
  j["apps"] = ordered_text_list(f.apps);
  return j;
}

nlohmann::ordered_json to_ordered_json(const Settings& s) {
  nlohmann::ordered_json j;
  j["mode"] = std::string(to_text(s.mode));
  j["server"] = text_value(s.server);
  j["kill_switch"] = s.kill_switch;
  j["auto_reconnect"] = s.auto_reconnect;
  j["notifications"] = s.notifications;
  j["autostart"] = s.autostart;
  j["auto_connect"] = s.auto_connect;
  j["theme"] = text_value(s.theme);
  j["filters"] = s.filters;
  j["app_filter"] = to_ordered_json(s.app_filter);
  j["ru_direct"] = s.ru_direct;
  j["always_proxy"] = ordered_text_list(s.always_proxy);
  j["always_direct"] = ordered_text_list(s.always_direct);
  j["hotkey"] = text_value(s.hotkey);
  return j;
}

nlohmann::ordered_json to_ordered_json(const Server& s) {
  nlohmann::ordered_json j;
  j["key"] = text_value(s.key);
  j["name"] = text_value(s.name);
  j["country"] = text_value(s.country);
  j["host"] = text_value(s.host);
  j["port"] = s.port;
  j["uuid"] = text_value(s.uuid);
  j["flow"] = text_value(s.flow);
  j["security"] = text_value(s.security);
  j["sni"] = text_value(s.sni);
  j["fingerprint"] = text_value(s.fingerprint);
  j["public_key"] = text_value(s.public_key);
  j["short_id"] = text_value(s.short_id);
  j["network"] = text_value(s.network);
  j["path"] = text_value(s.path);
  j["http_host"] = text_value(s.http_host);
  j["mode"] = text_value(s.mode);
  return j;
}

nlohmann::ordered_json to_ordered_json(const std::vector<Server>& servers) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const Server& s : servers) j.push_back(to_ordered_json(s));
  return j;
}

nlohmann::ordered_json to_ordered_json(const Account& a) {
  nlohmann::ordered_json j;
  j["token"] = text_value(a.token);
  j["sub_url"] = text_value(a.sub_url);
  j["name"] = text_value(a.name);
  j["via"] = text_value(a.via);
  return j;
}

nlohmann::ordered_json to_ordered_json(const UserInfo& u) {
  nlohmann::ordered_json j;
  j["upload"] = u.upload;
  j["download"] = u.download;
  j["total"] = u.total;
  j["expire"] = u.expire;
  return j;
}

nlohmann::ordered_json to_ordered_json(const SubInfo& s) {
  nlohmann::ordered_json j;
  j["info"] = to_ordered_json(s.info);
  j["title"] = text_value(s.title);
  j["fetched_at"] = s.fetched_at;
  j["problem"] = text_value(s.problem);
  return j;
}

nlohmann::ordered_json to_ordered_json(const Traffic& t) {
  nlohmann::ordered_json j;
  j["date"] = text_value(t.date);
  j["proxy"] = t.proxy;
  j["direct"] = t.direct;
  j["month"] = text_value(t.month);
  j["month_proxy"] = t.month_proxy;
  j["month_direct"] = t.month_direct;
  return j;
}

nlohmann::ordered_json to_ordered_json(const RuleSetRef& r) {
  nlohmann::ordered_json j;
  j["tag"] = text_value(r.tag);
  j["url"] = text_value(r.url);
  return j;
}

nlohmann::ordered_json to_ordered_json(const RoutingRules& r) {
  nlohmann::ordered_json j;
  j["version"] = r.version;
  j["direct_domain_suffix"] = ordered_text_list(r.direct_domain_suffix);
  j["direct_ip_cidr"] = ordered_text_list(r.direct_ip_cidr);
  nlohmann::ordered_json sets = nlohmann::ordered_json::array();
  for (const RuleSetRef& ref : r.direct_rule_sets) sets.push_back(to_ordered_json(ref));
  j["direct_rule_sets"] = std::move(sets);
  j["dns_direct"] = text_value(r.dns_direct);
  j["dns_remote"] = text_value(r.dns_remote);
  return j;
}

std::string pretty_text(const nlohmann::ordered_json& record) {
  return record.dump(2);
}

std::string compact_text(const RoutingRules& rules) {
  return to_ordered_json(rules).dump();
}

Result<void> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return make_error("create directory: " + ec.message());
  if (created) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return make_error("chmod directory: " + ec.message());
  }
  return {};
}

Result<void> write_text_atomic(const fs::path& dir, std::string_view file_name, std::string_view text) {
  const fs::path target = dir / file_name;
  const fs::path tmp = dir / (std::string(file_name) + ".tmp");
  FileLocks::Guard guard(FileLocks::instance(), lock_key(target));
  Result<void> written = write_synced(tmp, text);
  // A temporary file left by a failure would hold its share of a full disk until the next save.
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // rename() replaces an existing target in one step.
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return os_error(code);
  }
  return {};
}

void write_json_atomic(const fs::path& dir, std::string_view file_name,
                       const nlohmann::ordered_json& record) {
  (void)ensure_private_dir(dir);  // a failure shows up in the write that follows
  (void)write_text_atomic(dir, file_name, pretty_text(record));
}

void save_settings(const fs::path& dir, const Settings& s) {
  write_json_atomic(dir, "settings.json", to_ordered_json(s));
}
void save_account(const fs::path& dir, const Account& a) {
  write_json_atomic(dir, "account.json", to_ordered_json(a));
}
void save_servers(const fs::path& dir, const std::vector<Server>& servers) {
  write_json_atomic(dir, "servers.json", to_ordered_json(servers));
}
std::size_t servers_file_size(const std::vector<Server>& servers) {
  return pretty_text(to_ordered_json(servers)).size();
}
void save_sub_info(const fs::path& dir, const SubInfo& s) {
  write_json_atomic(dir, "sub.json", to_ordered_json(s));
}
void save_traffic(const fs::path& dir, std::string_view file_name, const Traffic& t) {
  write_json_atomic(dir, file_name, to_ordered_json(t));
}
void write_routing_json(const fs::path& dir, const RoutingRules& rules) {
  (void)write_text_atomic(dir, "routing.json", compact_text(rules));
}

Result<std::string> read_file_bounded(const fs::path& path, std::size_t max_bytes) {
  const std::string name = path.filename().string();
  // O_NONBLOCK keeps a FIFO or a device from blocking the open; symbolic links are still followed.
  // Anything but a regular file is refused before a single byte is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return make_error("cannot open " + name);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error("cannot open " + name);
  if (!S_ISREG(st.st_mode)) return make_error(name + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return make_error(name + " is larger than " + std::to_string(max_bytes) + " bytes");
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error("cannot read " + name);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > max_bytes)
      return make_error(name + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

Settings load_settings(const fs::path& dir) {
  return load_or<Settings>(dir, "settings.json", Settings::from_json_text, Settings::default_value());
}
Account load_account(const fs::path& dir) {
  return load_or<Account>(dir, "account.json", Account::from_json_text, Account{});
}
std::vector<Server> load_servers(const fs::path& dir) {
  return load_or<std::vector<Server>>(dir, "servers.json", Server::list_from_json_text, {});
}
SubInfo load_sub_info(const fs::path& dir) {
  return load_or<SubInfo>(dir, "sub.json", SubInfo::from_json_text, SubInfo{});
}
RoutingRules load_routing(const fs::path& dir) {
  return load_or<RoutingRules>(dir, "routing.json", RoutingRules::from_json_text,
                               RoutingRules::default_value());
}
Traffic load_traffic(const fs::path& dir) {
  return load_or<Traffic>(dir, "traffic.json", Traffic::from_json_text, Traffic{});
}

}  // namespace rvpn
