// kelo-server-test: the kelo-server program with the tests' hooks set from
// its environment (support/server_test_hooks.hpp). Tests that start a server
// process start this one; those about the shipped program itself (its help,
// version, packages, the operator's commands as the README gives them, the
// production password cost) run kelo-server.
#include "cli/program.hpp"
#include "support/server_test_hooks.hpp"

int main(int argc, char** argv) {
  kelo::test::install_server_test_hooks();
  return kelo::server::run_program(argc, argv);
}
