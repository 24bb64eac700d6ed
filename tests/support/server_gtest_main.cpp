// The main of the test programs that run the server's library in their own
// process: the tests' server hooks set from the environment
// (support/server_test_hooks.hpp), then GoogleTest.
#include <gtest/gtest.h>

#include "support/server_test_hooks.hpp"

int main(int argc, char** argv) {
  kelo::test::install_server_test_hooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
