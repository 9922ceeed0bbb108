// The process's limit on open files.
#pragma once

namespace rvpn {

// Raises the soft limit on open files to the hard limit. A desktop session starts programs with a
// soft limit of 1024, while a latency run holds one socket per server at the same moment; the
// hard limit is what the system allows this user. True when the soft limit now equals the hard one.
bool raise_open_file_limit();

}  // namespace rvpn
