/*
 * Simulates the compressor each tick in four steps. First, start/stop control updates the stored
 * `is_powered`. Then pressure rises or falls with the effective power state. Next, the pressure
 * and pressurizing states are derived, and finally the five outputs are written as 0 or 1.
 * Overrides are read through getters or directly from `overrides`, so they mask values in steps
 * two to four without changing what control stores in step one. Config goes in through the field
 * table, and overrides through the slot table.
 */
#include "kinds/compressor.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <array>

namespace msim {
namespace {

spdlog::logger& compressor_log() { return logger("morviksimulator_core::compressor"); }

constexpr auto kFields = std::to_array<FieldDesc<Compressor>>({
    field<&Compressor::is_powered>("is_powered"),
    field<&Compressor::is_pressurizing>("is_pressurizing"),
    field<&Compressor::is_temperature_ok>("is_temperature_ok"),
    field<&Compressor::is_pressure_ok>("is_pressure_ok"),
    field<&Compressor::is_malfunction>("is_malfunction"),
    field<&Compressor::pressure>("pressure"),
    field<&Compressor::pressurization_speed>("pressurization_speed"),
    field<&Compressor::sig_start>("sig_start"),
    field<&Compressor::sig_stop>("sig_stop"),
    field<&Compressor::sig_is_powered>("sig_is_powered"),
    field<&Compressor::sig_is_pressurizing>("sig_is_pressurizing"),
    field<&Compressor::sig_is_temperature_ok>("sig_is_temperature_ok"),
    field<&Compressor::sig_is_pressure_ok>("sig_is_pressure_ok"),
    field<&Compressor::sig_is_malfunction>("sig_is_malfunction"),
});

constexpr auto kSlots = std::to_array<SlotDesc<CompressorOverrides>>({
    slot<&CompressorOverrides::is_powered>("is_powered"),
    slot<&CompressorOverrides::is_pressurizing>("is_pressurizing"),
    slot<&CompressorOverrides::is_temperature_ok>("is_temperature_ok"),
    slot<&CompressorOverrides::is_pressure_ok>("is_pressure_ok"),
    slot<&CompressorOverrides::is_malfunction>("is_malfunction"),
    slot<&CompressorOverrides::pressure>("pressure"),
    slot<&CompressorOverrides::pressurization_speed>("pressurization_speed"),
});

// Pressure at or above this counts as OK. From 0 at the default speed of 0.2, that takes 4.5 s of
// powered time.
constexpr double kPressureOk = 0.9;

}  // namespace

std::span<const FieldDesc<Compressor>> Compressor::fields() { return kFields; }
std::span<const SlotDesc<CompressorOverrides>> Compressor::slots() { return kSlots; }

Compressor Compressor::create(std::string_view /*name*/) { return Compressor{}; }

void Compressor::init_from_dict(std::string_view name, const json& entry) { patch_from_json_dict(name, entry); }

void Compressor::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<Compressor>(*this, fields(), name, entry, compressor_log());
}

SignalWrites Compressor::tick(std::string_view name, NodeMap& /*nodes*/, double /*now*/, double dt,
                              const SignalMap& io) {
  // 1. Run control on the field; the slot only changes what the compressor does and reports.
  if (!sig_start) {
    // With no start signal, the compressor runs on every tick and any stop signal is ignored.
    is_powered = 1;
  } else if (io_read_i64(io, *sig_start) != 0 && is_powered == 0) {
    compressor_log().info("{}: got start signal", name);
    is_powered = 1;
  } else if (!sig_stop) {
    // Without a stop signal, start is held rather than latched: the compressor stops on the first
    // tick that start reads 0.
    if (io_read_i64(io, *sig_start) == 0 && is_powered != 0) {
      compressor_log().info("{}: start signal ended", name);
      is_powered = 0;
    }
  } else if (io_read_i64(io, *sig_stop) != 0 && is_powered != 0) {
    compressor_log().info("{}: got stop signal", name);
    is_powered = 0;
  }

  // 2. Pressure rises while powered and falls while not, within [0, 1] (NaN falls back to 0).
  const bool powered = get_is_powered() != 0;
  const double v = get_pressurization_speed();
  // For example, pressure 0.95 with speed 0.2 and dt 0.5 gives 1.05, which is clamped to 1.0.
  pressure = std::min(1.0, std::max(0.0, powered ? pressure + v * dt : pressure - v * dt));

  // 3. States, from the pressure slot when set.
  const double p = overrides.pressure.value_or(pressure);
  is_pressure_ok = p >= kPressureOk ? 1 : 0;
  // Pressurizing stops being reported once the effective pressure reaches 1.0, even though the
  // compressor stays powered.
  is_pressurizing = (powered && p < 1.0) ? 1 : 0;

  // 4. Outputs, each 0 or 1.
  SignalWrites out;
  // Normalizes an override such as 5 to 1.
  const auto flag = [](std::int64_t x) -> std::int64_t { return x != 0 ? 1 : 0; };
  if (sig_is_powered) out.insert_or_assign(*sig_is_powered, powered ? 1 : 0);
  if (sig_is_pressurizing)
    out.insert_or_assign(*sig_is_pressurizing, flag(overrides.is_pressurizing.value_or(is_pressurizing)));
  if (sig_is_temperature_ok) out.insert_or_assign(*sig_is_temperature_ok, flag(get_is_temperature_ok()));
  if (sig_is_pressure_ok)
    out.insert_or_assign(*sig_is_pressure_ok, flag(overrides.is_pressure_ok.value_or(is_pressure_ok)));
  if (sig_is_malfunction) out.insert_or_assign(*sig_is_malfunction, flag(get_is_malfunction()));
  return out;
}

void Compressor::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, compressor_log());
}

json Compressor::get_info_json() const {
  json j = json::object();
  j["d"] = fields_to_json(*this, fields());
  return j;
}

json Compressor::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
