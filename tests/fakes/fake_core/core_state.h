// What the running fake core knows: the selector's choice, the open and closed connections of the
// mixed inbound and the byte totals. Owned by main; used only on the one event-loop thread, so it
// takes no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_config.h"
#include "scenario.h"

namespace rvpn::fake {

struct ConnRecord {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t upload = 0;    // client to target
  std::uint64_t download = 0;  // target to client
  std::vector<std::string> chains;
  std::string start;
};

class CoreState {
 public:
  CoreState(const CoreConfig& config, const Scenario& scenario);

  const CoreConfig& config() const { return config_; }
  const Scenario& scenario() const { return scenario_; }

  // `now` of a selector or urltest group; empty for other outbounds.
  std::string now_of(std::string_view tag) const;
  // Switches the selector `tag` to `member`; false when that is no member of it.
  bool select(std::string_view tag, std::string_view member);

  // The outbound chain a connection to `host` takes, last hop first, as the core reports it.
  std::vector<std::string> chains_for(std::string_view host) const;

  std::shared_ptr<ConnRecord> open_connection(std::string host, std::uint16_t port);
  void close_connection(const std::shared_ptr<ConnRecord>& conn);
  void add_upload(ConnRecord& conn, std::size_t n);
  void add_download(ConnRecord& conn, std::size_t n);

  // Body of GET /connections.
  nlohmann::json connections_json() const;

 private:
  std::vector<std::string> chain_of(const std::string& tag, int depth) const;

  const CoreConfig& config_;
  const Scenario& scenario_;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::pair<std::string, std::string>> selected_;  // selector tag -> member
  std::list<std::shared_ptr<ConnRecord>> open_;
  std::uint64_t upload_total_ = 0;
  std::uint64_t download_total_ = 0;
  std::uint64_t next_id_ = 1;
};

}  // namespace rvpn::fake
