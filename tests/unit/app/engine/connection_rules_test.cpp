/*
 * Table tests for two engine rules: which IPv6 addresses count as global unicast, and which error
 * texts stop a connect as subscription errors.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v6.hpp>

#include "engine/backend_port.h"
#include "engine/engine.h"

namespace rvpn {
namespace {

TEST(Ipv6Route, OnlyGlobalUnicastCounts) {
  struct Case {
    const char* address;
    bool global;
  };
  // Global unicast is the 2000::/3 block: 2001:db8, 2a00 and 3fff fall inside it, while
  // unique-local fd00, link-local fe80, loopback, 4000 just past the block and an IPv4-mapped
  // address do not.
  const Case cases[] = {{"2001:db8::1", true}, {"2a00:1450::1", true},   {"3fff::1", true},
                        {"fd00::1", false},    {"fe80::1", false},       {"::1", false},
                        {"4000::1", false},    {"::ffff:8.8.8.8", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_global_unicast_v6(boost::asio::ip::make_address_v6(c.address).to_bytes()), c.global)
        << c.address;
  }
  (void)ipv6_routable();  // sends nothing and never throws, whatever the machine's routes
}

TEST(SubscriptionVerdict, StopsAConnectOnlyForTheThreeTexts) {
  // Only the three texts match, either exactly or followed by a colon and detail; a trailing
  // period, a leading space, another text or the empty string does not.
  EXPECT_TRUE(is_subscription_error("Достигнут лимит устройств"));
  EXPECT_FALSE(is_subscription_error("Достигнут лимит устройств."));
  EXPECT_TRUE(is_subscription_error("Подписка не найдена"));
  EXPECT_TRUE(is_subscription_error("Подписка не найдена: проверьте ссылку"));
  EXPECT_TRUE(is_subscription_error("В подписке нет серверов"));
  EXPECT_FALSE(is_subscription_error(" В подписке нет серверов"));
  EXPECT_FALSE(is_subscription_error("Нет соединения с сервером. Проверьте интернет."));
  EXPECT_FALSE(is_subscription_error(""));
}

}  // namespace
}  // namespace rvpn
