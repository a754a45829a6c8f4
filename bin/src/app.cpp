#include "app.hpp"

#include <cstdio>

namespace msim::app {

int run(int, char**) {
  std::puts("morviksimulator " MORVIK_VERSION);
  return 0;
}

}  // namespace msim::app
