// The subscription download: the link fetched with the device headers, its body turned into servers,
// its quota and title headers into a `SubInfo`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.h"
#include "records.h"
#include "result.h"

namespace rvpn {

// Largest subscription body read (tens of thousands of links); a longer one is a network failure.
inline constexpr std::size_t kMaxSubscriptionBytes = 16u << 20;

// What the device headers say about this computer; read afresh for every download.
struct DeviceInfo {
  std::string machine_id;  // hashed into "x-hwid"
  std::string os_name;     // "x-ver-os"
  std::string computer;    // "x-device-model"
};

// The machine id of /etc/machine-id (else $COMPUTERNAME, else "velto"), the OS's product name and
// the computer's name. Blocking file reads; any thread.
DeviceInfo current_device();

struct Subscription {
  std::vector<Server> servers;  // the real servers, in line order, with unique keys
  SubInfo info;                 // `problem` empty
};

// Downloads `link` (http or https only; redirects followed) on `http` and parses it; `now` is the
// Unix time recorded as `fetched_at`. Fails with the user's text: not a link, a network failure (never
// naming the address), 404, another status, or the subscription errors of its placeholders.
boost::asio::awaitable<Result<Subscription>> fetch_subscription(HttpClient& http, std::string link,
                                                                DeviceInfo device, std::int64_t now);

}  // namespace rvpn
