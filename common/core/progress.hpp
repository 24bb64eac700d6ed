// Progress reports of the long operations: a percentage from 0 to 100 and a text.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kelo {

using ProgressSink = std::function<void(std::uint32_t percent, std::string_view text)>;

}  // namespace kelo
