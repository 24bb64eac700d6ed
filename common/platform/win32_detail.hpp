// Pieces of the Win32 platform layer that are pure functions of their inputs,
// declared apart so the Windows tests can reach them (a reparse point cannot
// be made under every Windows-compatible system the tests run on).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace kelo::platform::win32 {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD and clears *valid.
[[nodiscard]] std::string utf8_from_wide(std::wstring_view text, bool* valid = nullptr);
[[nodiscard]] std::wstring wide_from_utf8(std::string_view text);

// The kind of a file from its attributes and reparse tag: a reparse point is a
// Link only when its tag has the name-surrogate bit (symbolic links,
// junctions); other reparse points are regular files or folders.
[[nodiscard]] FileKind kind_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag);

// One argument quoted for a command line the way CommandLineToArgvW and the
// C runtime split it.
[[nodiscard]] std::wstring quote_argument(std::wstring_view arg);

}  // namespace kelo::platform::win32
