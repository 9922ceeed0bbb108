// The device identifier the client sends to subscription servers so they can count a user's devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rvpn {

// The client's fixed prefix of the hashed machine id: the same in every build and on every machine.
inline constexpr std::string_view kDeviceIdPrefix = "rorevoru:";

// The first 16 bytes of SHA-256(prefix + machine id) as 32 lower-case hexadecimal digits.
std::string device_hwid(std::string_view machine_id);

// The machine id to hash: the system's machine id when there is one, else the computer name from
// the environment (`env_computer_name`, when valid UTF-8), else "velto".
std::string choose_machine_id(const std::optional<std::string>& system_id,
                              const std::optional<std::string>& env_computer_name);

}  // namespace rvpn
