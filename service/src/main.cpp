// velto_service: installs, removes or runs the core-runner service.
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "service_control.h"

int main(int argc, char** argv) {
  // The core inherits this: its log and cache stay readable by root only.
  ::umask(077);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return rvpn::service_cli_main(args, rvpn::EntryEnv{}, std::cerr);
}
