/*
 * Models a signal light that reads its green state, and optionally its red state, from the I/O map
 * on each tick and writes no signals back. When no red signal is configured, red is derived from
 * green. Configuration is patched from JSON through the field table, and the info JSON reports
 * only the two last-read states.
 */
#include "kinds/semaphore.hpp"

#include "base/log.hpp"

namespace msim {

namespace {
spdlog::logger& log() { return logger("morviksimulator_core::semaphore"); }
// Keys accepted by init_from_dict. The info JSON does not use this table and is built by hand in
// get_info_json.
constexpr FieldDesc<Semaphore> kFields[] = {
    field<&Semaphore::sig_green>("sig_green"),
    field<&Semaphore::sig_red>("sig_red"),
    field<&Semaphore::_green>("_green"),
    field<&Semaphore::_red>("_red"),
};
}  // namespace

std::span<const FieldDesc<Semaphore>> Semaphore::fields() { return kFields; }

Semaphore Semaphore::create(std::string_view) { return Semaphore{}; }

void Semaphore::init_from_dict(std::string_view name, const json& entry) {
  patch_from_json_dict<Semaphore>(*this, fields(), name, entry, log());
}

SignalWrites Semaphore::tick(std::string_view, NodeMap&, double, double, const SignalMap& io) {
  _green = io_read_i64(io, sig_green);
  // Without a red signal, red is the inverse of green: green 0 gives red 1, and any other green,
  // such as 3, gives red 0.
  if (sig_red)
    _red = io_read_i64(io, *sig_red);
  else
    _red = _green == 0 ? 1 : 0;
  // The light only observes, so the tick never asks for any signal writes.
  return {};
}

void Semaphore::set_override(std::string_view key, const Value&) {
  // The light has no override slots, so every key is logged as unknown and its value is dropped.
  log().warn("set_override called with unknown key: {}", key);
}

json Semaphore::get_info_json() const {
  json out = json::object();
  out["_green"] = _green;
  out["_red"] = _red;
  return out;
}

}  // namespace msim
