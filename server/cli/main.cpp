// kelo-server: the reference account server and its operator commands.
#include "cli/program.hpp"

int main(int argc, char** argv) { return kelo::server::run_program(argc, argv); }
