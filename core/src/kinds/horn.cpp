/*
 * Copies the value of its sig_out signal into _on on each tick and reports it in the info JSON; it
 * writes no signals and takes no overrides.
 */
#include "kinds/horn.hpp"

#include "base/log.hpp"

namespace msim {

namespace {
spdlog::logger& log() { return logger("morviksimulator_core::horn"); }
constexpr FieldDesc<Horn> kFields[] = {
    field<&Horn::sig_out>("sig_out"),
    field<&Horn::_on>("_on"),
};
}  // namespace

std::span<const FieldDesc<Horn>> Horn::fields() { return kFields; }

Horn Horn::create(std::string_view) { return Horn{}; }

void Horn::init_from_dict(std::string_view name, const json& entry) {
  patch_from_json_dict<Horn>(*this, fields(), name, entry, log());
}

SignalWrites Horn::tick(std::string_view, NodeMap&, double, double, const SignalMap& io) {
  // Overwritten on every tick, so a configured _on lasts only until the first step.
  _on = io_read_i64(io, sig_out);
  return {};
}

void Horn::set_override(std::string_view key, const Value&) {
  // Every key is unknown here and is only warned about.
  log().warn("set_override called with unknown key: {}", key);
}

json Horn::get_info_json() const {
  json out = json::object();
  out["_on"] = _on;
  return out;
}

}  // namespace msim
