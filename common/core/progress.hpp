// Progress reports of the long operations: a percentage from 0 to 100 and a text.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kelo {

using ProgressSink = std::function<void(std::uint32_t percent, std::string_view text)>;

// Reports to the sink, when there is one.
inline void report(const ProgressSink& progress, std::uint32_t percent, std::string_view text) {
  if (progress) progress(percent, text);
}

}  // namespace kelo
