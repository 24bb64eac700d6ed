// Helpers shared by the POSIX files of the platform layer.
#pragma once

#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/error.hpp"
#include "platform/file.hpp"

namespace kelo::platform::posix {

inline OsError os_error(int err) {
  OsError e;
  e.text = std::system_category().message(err);
  e.code = static_cast<std::uint32_t>(err);
  e.not_found = err == ENOENT;
  e.already_exists = err == EEXIST;
  e.would_block = err == EWOULDBLOCK || err == EAGAIN;
  e.disk_full = err == ENOSPC || err == EDQUOT;
  e.in_use = err == EBUSY || err == ETXTBSY;
  return e;
}

inline OsError os_error(const std::error_code& ec) { return os_error(ec.value()); }

inline FileInfo info_from_stat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = FileKind::Link;
  } else {
    info.kind = FileKind::Other;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  // The status change time: every write moves it, and no call sets it back.
  info.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return info;
}

// The creation mask, read without changing it (umask() would change it for
// every thread for a moment).
inline mode_t creation_mask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 022;
}

}  // namespace kelo::platform::posix
