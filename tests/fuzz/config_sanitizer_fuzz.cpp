// libFuzzer target: the configuration sanitiser. Whatever it accepts must print, and sanitising its
// own output again must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config_sanitizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kRules = "/var/lib/RorevORU/rules", kLog = "/var/lib/RorevORU/core.log",
                             kCache = "/var/lib/RorevORU/cache.db";
  rvpn::Result<nlohmann::json> out = rvpn::sanitize_config(text, kRules, kLog, kCache);
  if (!out.ok()) {
    if (out.error().empty()) std::abort();
    return 0;
  }
  const std::string printed = out->dump(2);
  rvpn::Result<nlohmann::json> again = rvpn::sanitize_config(printed, kRules, kLog, kCache);
  if (!again.ok() || *again != *out) std::abort();
  return 0;
}
