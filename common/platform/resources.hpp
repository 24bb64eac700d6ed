// What the running process uses of the machine, as a monitoring system asks
// for it: processor time, memory, open handles and when the process started.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/error.hpp"

namespace kelo::platform {

struct ProcessUsage {
  double cpu_seconds = 0;  // user and system time of every thread so far
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  // File descriptors (handles on Windows); nothing where the system does not
  // count them (Wine's handle count is always 0).
  std::optional<std::uint64_t> open_handles;
  std::uint64_t max_handles = 0;  // the soft limit on them
  double start_time = 0;          // seconds since the Unix epoch
};

[[nodiscard]] OsResult<ProcessUsage> process_usage();

}  // namespace kelo::platform
