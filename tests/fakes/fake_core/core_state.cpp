/*
 * Keeps what the running fake core knows and answers from it. Route rules are matched against a
 * host, and the chosen outbound is resolved through selector and urltest groups to a chain, leaf
 * first. Connection records are opened, counted and closed here. These records, together with an
 * optional synthetic connection whose bytes grow with elapsed time, make up the /connections body.
 * The configuration and scenario are held by reference, so both must outlive this object.
 */
#include "core_state.h"

#include <cstdio>
#include <ctime>

#include <boost/asio/ip/address.hpp>

namespace rvpn::fake {

namespace {

bool is_private(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // Private IPv4 ranges: 10/8, 127/8, 172.16/12 (second byte 16 to 31, hence the 0xf0 mask),
    // 192.168/16 and link-local 169.254/16.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return is_private(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  // Loopback, unique-local fc00::/7 and link-local fe80::/10.
  return v6.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool has_suffix(std::string_view host, std::string_view suffix) {
  if (suffix.empty() || host.size() < suffix.size()) return false;
  if (host.substr(host.size() - suffix.size()) != suffix) return false;
  // The match must end on a label boundary. With suffix "ru", "mail.ru" matches (the character
  // before is a dot) but "guru" does not. A suffix starting with a dot, such as ".ru", needs no
  // such check.
  return host.size() == suffix.size() || suffix.front() == '.' ||
         host[host.size() - suffix.size() - 1] == '.';
}

bool rule_matches(const RouteRule& rule, std::string_view host) {
  // Sniff and other non-route actions, and any rule with matchers the fake does not evaluate,
  // never match, so evaluation falls through to later rules.
  if (rule.action != "route" || rule.other_matchers) return false;
  if (rule.ip_is_private) {
    boost::system::error_code ec;
    // A host name that is no IP literal sets ec and fails the rule. The domain suffixes are not
    // consulted for an ip_is_private rule.
    auto addr = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && is_private(addr);
  }
  for (const auto& s : rule.domain_suffix)
    if (has_suffix(host, s)) return true;
  return false;
}

std::string utc_now_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

CoreState::CoreState(const CoreConfig& config, const Scenario& scenario)
    : config_(config), scenario_(scenario), started_(std::chrono::steady_clock::now()) {
  for (const auto& o : config_.outbounds) {
    // Each selector starts at its configured default, or at its first member when none was given.
    if (o.type == "selector")
      selected_.emplace_back(o.tag, o.default_member.empty() ? o.members.front() : o.default_member);
  }
}

std::string CoreState::now_of(std::string_view tag) const {
  for (const auto& [t, member] : selected_)
    if (t == tag) return member;
  const Outbound* o = config_.outbound(tag);
  if (o == nullptr || o->type != "urltest") return {};
  // A scenario may name the current member of the group tagged "auto"; otherwise a urltest reports
  // its first member.
  if (tag == "auto" && scenario_.auto_now) return *scenario_.auto_now;
  return o->members.front();
}

bool CoreState::select(std::string_view tag, std::string_view member) {
  const Outbound* o = config_.outbound(tag);
  // Only selectors can be switched; urltest groups and unknown tags return false and change
  // nothing.
  if (o == nullptr || o->type != "selector" || !check::contains(o->members, member)) return false;
  for (auto& [t, m] : selected_)
    if (t == tag) m = member;
  return true;
}

std::vector<std::string> CoreState::chain_of(const std::string& tag, int depth) const {
  std::string next = now_of(tag);
  // Group members never nest deeper than selector -> urltest -> server in this system's configurations;
  // the bound only guards against a cycle.
  if (next.empty() || depth > 8) return {tag};
  // The recursion puts the leaf first. With "proxy" at "nl-1", the chain is {"nl-1", "proxy"}.
  // With "proxy" at "auto" and "auto" at "nl-1", it is {"nl-1", "auto", "proxy"}.
  auto chain = chain_of(next, depth + 1);
  chain.push_back(tag);
  return chain;
}

std::vector<std::string> CoreState::chains_for(std::string_view host) const {
  for (const auto& rule : config_.rules)
    if (rule_matches(rule, host)) return chain_of(rule.outbound, 0);
  return chain_of(config_.route_final, 0);
}

std::shared_ptr<ConnRecord> CoreState::open_connection(std::string host, std::uint16_t port) {
  auto conn = std::make_shared<ConnRecord>();
  char id[40];
  // The counter fills the last twelve hex digits, so the first connection ends in 000000000001.
  // The counter starts at 1, so it never produces the all-zero suffix used by the synthetic
  // connection.
  std::snprintf(id, sizeof id, "fa6e0000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(next_id_++));
  conn->id = id;
  conn->chains = chains_for(host);
  conn->host = std::move(host);
  conn->port = port;
  conn->start = utc_now_text();
  open_.push_back(conn);
  return conn;
}

void CoreState::close_connection(const std::shared_ptr<ConnRecord>& conn) {
  // std::list::remove compares the shared pointers, so only this exact record is dropped.
  open_.remove(conn);
}

void CoreState::add_upload(ConnRecord& conn, std::size_t n) {
  conn.upload += n;
  upload_total_ += n;
}

void CoreState::add_download(ConnRecord& conn, std::size_t n) {
  conn.download += n;
  download_total_ += n;
}

nlohmann::json CoreState::connections_json() const {
  nlohmann::json list = nlohmann::json::array();
  std::uint64_t down = download_total_, up = upload_total_;
  if (scenario_.has_traffic) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    auto elapsed = static_cast<std::uint64_t>(ms.count());
    // Bytes are the rate times the elapsed milliseconds over 1000: 1000 bytes a second after 2500
    // ms gives 2500. They are added to the reported totals but never stored.
    std::uint64_t d = scenario_.download_per_s * elapsed / 1000, u = scenario_.upload_per_s * elapsed / 1000;
    down += d;
    up += u;
    list.push_back({{"id", "fa6e0000-0000-4000-8000-000000000000"},
                    {"download", d},
                    {"upload", u},
                    {"chains", scenario_.traffic_chains},
                    {"rule", "final"},
                    {"metadata", {{"network", "tcp"}, {"type", "mixed/mixed-in"}, {"host", "example.com"}}}});
  }
  for (const auto& c : open_) {
    list.push_back({{"id", c->id},
                    {"download", c->download},
                    {"upload", c->upload},
                    {"chains", c->chains},
                    {"start", c->start},
                    {"rule", "final"},
                    {"rulePayload", ""},
                    {"metadata",
                     {{"network", "tcp"},
                      {"type", "mixed/mixed-in"},
                      {"host", c->host},
                      {"destinationPort", std::to_string(c->port)}}}});
  }
  // Memory is always reported as 0.
  return {{"downloadTotal", down}, {"uploadTotal", up}, {"connections", list}, {"memory", 0}};
}

}  // namespace rvpn::fake
