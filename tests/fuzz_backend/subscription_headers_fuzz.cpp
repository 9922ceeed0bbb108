// The quota and title headers of a subscription answer, and the body decoder: never a crash, and
// always valid UTF-8 out.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "subscription.h"
#include "text.h"

#define FUZZ_CHECK(cond) \
  if (!(cond)) std::abort()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const rvpn::UserInfo info = rvpn::parse_subscription_userinfo(value);
  if (value.find('=') == std::string_view::npos) FUZZ_CHECK(info == rvpn::UserInfo{});
  FUZZ_CHECK(rvpn::is_valid_utf8(rvpn::parse_profile_title(value)));
  FUZZ_CHECK(rvpn::is_valid_utf8(rvpn::subscription_link_text(value)));
  return 0;
}
