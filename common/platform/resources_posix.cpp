// Linux: the processor time from getrusage, memory and the start from
// /proc/self (the start in clock ticks after the boot time of /proc/stat),
// open descriptors by listing /proc/self/fd, the limit from getrlimit.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/posix_detail.hpp"
#include "platform/resources.hpp"

namespace kelo::platform {
namespace {

OsError read_error(const char* what) {
  OsError e;
  e.text = std::string("cannot read ") + what;
  return e;
}

// The whole of a small /proc file.
std::optional<std::string> proc_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

OsResult<ProcessUsage> process_usage() {
  ProcessUsage usage;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return std::unexpected(posix::os_error(errno));
  usage.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;

  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // statm: sizes in pages, the first the whole mapping, the second resident.
  const auto statm = proc_text("/proc/self/statm");
  if (!statm) return std::unexpected(read_error("/proc/self/statm"));
  std::istringstream pages(*statm);
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(pages >> size >> resident)) return std::unexpected(read_error("/proc/self/statm"));
  usage.virtual_bytes = size * static_cast<std::uint64_t>(page);
  usage.resident_bytes = resident * static_cast<std::uint64_t>(page);

  // stat: the command name (field 2, in parentheses) may hold spaces; field
  // 22, the 20th after it, is the start in clock ticks after boot.
  const auto stat = proc_text("/proc/self/stat");
  if (!stat) return std::unexpected(read_error("/proc/self/stat"));
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::unexpected(read_error("/proc/self/stat"));
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  std::uint64_t start_ticks = 0;
  if (!(fields >> start_ticks)) return std::unexpected(read_error("/proc/self/stat"));
  const auto system = proc_text("/proc/stat");
  const std::size_t btime = system ? system->find("\nbtime ") : std::string::npos;
  if (btime == std::string::npos) return std::unexpected(read_error("/proc/stat"));
  const char* digits = system->data() + btime + 7;
  std::uint64_t boot = 0;
  if (std::from_chars(digits, system->data() + system->size(), boot).ec != std::errc()) {
    return std::unexpected(read_error("/proc/stat"));
  }
  usage.start_time = static_cast<double>(boot) + static_cast<double>(start_ticks) / static_cast<double>(ticks);

  std::error_code ec;
  std::uint64_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  if (ec) return std::unexpected(posix::os_error(ec));
  // The listing's own descriptor was open while it was counted.
  usage.open_handles = open > 0 ? open - 1 : 0;

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(posix::os_error(errno));
  usage.max_handles = static_cast<std::uint64_t>(limit.rlim_cur);
  return usage;
}

}  // namespace kelo::platform
