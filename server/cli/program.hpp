// The kelo-server program's body: what its main runs. A test program runs the
// same after setting its hooks (test_hooks.hpp).
#pragma once

namespace kelo::server {

[[nodiscard]] int run_program(int argc, char** argv);

}  // namespace kelo::server
