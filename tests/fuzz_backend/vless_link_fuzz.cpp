// The link grammar on arbitrary text: never a crash, and what it accepts keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "subscription.h"
#include "text.h"
#include "vless_link.h"

#define FUZZ_CHECK(cond) \
  if (!(cond)) std::abort()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto one = rvpn::parse_vless_link(text); one.ok()) {
    FUZZ_CHECK(one->key.empty());
    FUZZ_CHECK(!one->uuid.empty() && !one->host.empty() && !one->name.empty());
    FUZZ_CHECK(one->network == "tcp" || one->network == "xhttp");
    // Decoded parts are repaired; the host is kept as written, so it is text when the line was.
    FUZZ_CHECK(rvpn::is_valid_utf8(one->uuid));
    if (rvpn::is_valid_utf8(text))
      FUZZ_CHECK(rvpn::is_valid_utf8(one->name) && rvpn::is_valid_utf8(one->host));
  } else {
    FUZZ_CHECK(!one.error().empty());
  }
  std::set<std::string> keys;
  for (const auto& s : rvpn::parse_subscription_body(text)) {
    FUZZ_CHECK(!s.key.empty() && rvpn::is_valid_utf8(s.key) && rvpn::is_valid_utf8(s.name));
    FUZZ_CHECK(s.key != "auto" && s.key != "proxy" && s.key != "direct");
    FUZZ_CHECK(keys.insert(s.key).second);
  }
  return 0;
}
