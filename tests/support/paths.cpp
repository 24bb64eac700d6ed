/*
 * Returns the folder paths that the build passes in as macros, usable wherever a C string is.
 */
#include "support/paths.hpp"

namespace kelo::test {

const char* bin_dir() { return KELO_BUILD_BIN_DIR; }
const char* source_dir() { return KELO_BUILD_SOURCE_DIR; }
const char* test_profile_dir() { return KELO_BUILD_TEST_PROFILE_DIR; }
const char* test_profile_b_dir() { return KELO_BUILD_TEST_PROFILE_B_DIR; }

}  // namespace kelo::test
