// What the back-end client's operations take from outside besides `App`: the back end's origin, the
// device description and the sign-in poll's pace. Production uses the defaults; tests pass their own.
// The operations take it (and their other arguments but `App`) by value: a task made now may be
// awaited later, after the caller's copies are gone.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "backend/subscription_fetch.h"
#include "version.h"

namespace rvpn {

struct BackendEnv {
  std::string origin = std::string(kServiceOrigin);
  std::function<DeviceInfo()> device = current_device;
  // Pause before each poll of a messenger sign-in, and the number of polls before it gives up.
  std::chrono::milliseconds login_poll_period{2000};
  int login_poll_limit = 150;
};

}  // namespace rvpn
