/*
 * Derives the device identifier by hashing a machine id, and picks which id to hash from what the
 * system and the environment provide.
 */
#include "device_id.h"

#include <openssl/sha.h>

#include "text.h"

namespace rvpn {

std::string device_hwid(std::string_view machine_id) {
  std::string input(kDeviceIdPrefix);
  input.append(machine_id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Only the first 16 of the 32 digest bytes are encoded, giving 32 hex digits.
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

std::string choose_machine_id(const std::optional<std::string>& system_id,
                              const std::optional<std::string>& env_computer_name) {
  if (system_id) return *system_id;
  if (env_computer_name && is_valid_utf8(*env_computer_name)) return *env_computer_name;
  return "velto";
}

}  // namespace rvpn
