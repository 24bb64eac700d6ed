// Where the test programs find the build's programs, the source tree and the
// test trust profile. The folders are compiled into one file only
// (paths.cpp), so that every other test file is the same in every checkout
// and its compiled form can be reused from the compiler cache.
#pragma once

namespace kelo::test {

[[nodiscard]] const char* bin_dir();
[[nodiscard]] const char* source_dir();
[[nodiscard]] const char* test_profile_dir();
// A second test profile for the same address, with keys and a certificate of its own.
[[nodiscard]] const char* test_profile_b_dir();

}  // namespace kelo::test

#define KELO_BIN_DIR (::kelo::test::bin_dir())
#define KELO_SOURCE_DIR (::kelo::test::source_dir())
#define KELO_TEST_PROFILE_DIR (::kelo::test::test_profile_dir())
