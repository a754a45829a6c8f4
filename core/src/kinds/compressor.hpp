/*
 * Declares the compressor and its override set. Most configurable values have an optional mirror
 * in `CompressorOverrides`, and the getters prefer a set mirror over the field. Overrides for
 * which no getter exists are read directly by `tick`.
 */
#pragma once
// Air compressor: started and stopped by the control system, builds pressure while it runs and
// loses it while it stands, and reports five states. Holds no material and refuses deliveries.
#include "base/value.hpp"
#include "kinds/simnode.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

// An unset member leaves the matching field in effect. The members are set through the slot keys
// listed in the source.
struct CompressorOverrides {
  std::optional<std::int64_t> is_powered;
  std::optional<std::int64_t> is_pressurizing;
  std::optional<std::int64_t> is_temperature_ok;
  std::optional<std::int64_t> is_pressure_ok;
  std::optional<std::int64_t> is_malfunction;
  std::optional<double> pressure;
  std::optional<double> pressurization_speed;
};

struct Compressor {
  // Configuration keys, in info "d" order.
  std::int64_t is_powered = 0;
  // This and `is_pressure_ok` are recomputed on every tick, so any configured value lasts only
  // until the first tick.
  std::int64_t is_pressurizing = 0;
  // `tick` never changes this, so it reports what was configured or overridden.
  std::int64_t is_temperature_ok = 1;
  std::int64_t is_pressure_ok = 0;
  // `tick` never changes this either.
  std::int64_t is_malfunction = 0;
  // `tick` keeps this within [0, 1].
  double pressure = 0.0;
  double pressurization_speed = 0.2;
  // When unset, the compressor runs on every tick.
  std::optional<std::string> sig_start;
  std::optional<std::string> sig_stop;
  std::optional<std::string> sig_is_powered;
  std::optional<std::string> sig_is_pressurizing;
  std::optional<std::string> sig_is_temperature_ok;
  std::optional<std::string> sig_is_pressure_ok;
  std::optional<std::string> sig_is_malfunction;

  CompressorOverrides overrides;

  static std::span<const FieldDesc<Compressor>> fields();
  static std::span<const SlotDesc<CompressorOverrides>> slots();

  static Compressor create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);

  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // There are no getters for `is_pressurizing`, `is_pressure_ok` or `pressure`. `tick` reads those
  // overrides itself.
  std::int64_t get_is_powered() const { return overrides.is_powered.value_or(is_powered); }
  std::int64_t get_is_temperature_ok() const { return overrides.is_temperature_ok.value_or(is_temperature_ok); }
  std::int64_t get_is_malfunction() const { return overrides.is_malfunction.value_or(is_malfunction); }
  double get_pressurization_speed() const { return overrides.pressurization_speed.value_or(pressurization_speed); }
};

}  // namespace msim
