#include "kinds/final_.hpp"

#include "base/log.hpp"

namespace msim {

Final Final::create(std::string_view) { return Final{}; }

// Material delivered here leaves the plant.
Contents Final::add_contents(NodeMap&, const Contents& c) { return c; }

void Final::set_override(std::string_view key, const Value&) {
  logger("morviksimulator_core::final_").warn("Final: unknown override key {}", key);
}

}  // namespace msim
