// Random text for secrets and identifiers.
#pragma once

#include <cstddef>
#include <string>

namespace rvpn {

// `n` lower-case hexadecimal digits, each drawn uniformly from the kernel's cryptographically
// secure generator (seeded by the operating system). Any thread may call. Never fails: a system
// whose kernel cannot give random bytes ends the process rather than hand out a weak secret.
std::string random_hex(std::size_t n);

}  // namespace rvpn
