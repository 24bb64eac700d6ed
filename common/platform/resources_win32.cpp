// Windows: the processor time and the start from GetProcessTimes, the working
// set as resident memory, the address space in use as virtual memory, the
// handle count; there is no soft limit on handles, so the limit is the most a
// process may hold.
#include "platform/resources.hpp"
#include "platform/win32_internal.hpp"
// after windows.h
#include <psapi.h>

namespace kelo::platform {
namespace {

// Windows' handle tables hold at most 2^24 handles per process.
constexpr std::uint64_t MOST_HANDLES = 1U << 24;
// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t UNIX_EPOCH_TICKS = 116444736000000000ULL;

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

OsResult<ProcessUsage> process_usage() {
  ProcessUsage usage;
  HANDLE self = ::GetCurrentProcess();
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(self, &created, &exited, &kernel, &user))
    return std::unexpected(win32::os_error(::GetLastError()));
  usage.cpu_seconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
  usage.start_time = static_cast<double>(ticks(created) - UNIX_EPOCH_TICKS) / 1e7;
  PROCESS_MEMORY_COUNTERS_EX memory{};
  memory.cb = sizeof memory;
  if (!::K32GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
    return std::unexpected(win32::os_error(::GetLastError()));
  }
  usage.resident_bytes = memory.WorkingSetSize;
  // The address space in use: what the process's own space holds less what is free in it.
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::unexpected(win32::os_error(::GetLastError()));
  usage.virtual_bytes = status.ullTotalVirtual - status.ullAvailVirtual;
  // A process always holds some handles: none counted means none are counted.
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) && handles > 0) usage.open_handles = handles;
  usage.max_handles = MOST_HANDLES;
  return usage;
}

}  // namespace kelo::platform
