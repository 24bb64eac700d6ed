// Size limits shared by manifests, download tickets and downloads.
#pragma once

#include <cstdint>

namespace kelo {

inline constexpr std::uint64_t MAX_FILE_SIZE = 536'870'912;  // 512 MiB

[[nodiscard]] constexpr bool is_valid_file_size(std::uint64_t size) { return size >= 1 && size <= MAX_FILE_SIZE; }

}  // namespace kelo
