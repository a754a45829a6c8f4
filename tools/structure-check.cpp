// structure-check FILE: reads a structure file as the simulator does and prints the structure
// tree as compact JSON on one line, or the error (exit code 101).
#include "config/config.hpp"
#include "base/panic.hpp"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::cout << "usage: structure-check FILE\n";
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: structure-check FILE\n";
    return 2;
  }
  msim::set_thread_name("main");
  try {
    msim::json tree = msim::config::structure_from_hjson(argv[1]);
    std::cout << tree.dump(-1, ' ', false, msim::json::error_handler_t::replace) << '\n';
    return std::cout.good() ? 0 : 1;
  } catch (const msim::PanicError& e) {
    std::cerr << e.what() << '\n';
    return msim::kPanicExitCode;
  }
}
