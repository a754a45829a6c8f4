/*
 * Declares the thermometer's configuration, its built calibration curve and its override slots.
 * The getters let an override stand in for the configured temperature and randomize switch.
 */
#pragma once
// Thermometer: a temperature drifting at random, reported through a calibration curve.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

struct ThermometerOverrides {
  std::optional<double> value;
  std::optional<std::int64_t> _randomize;
};

struct Thermometer {
  double offset = 0.0;
  double coefficient = 1.0;
  // Bounds for the random walk. init_from_dict warns when _min is not at most _max.
  double _min = 0.0;
  double _max = 40.0;
  // Any non-zero value enables the drift on each tick.
  std::int64_t _randomize = 0;
  double _random_range = 2.0;
  double value = 20.0;
  std::optional<std::string> sig;
  // Passed with offset and coefficient to build_curve_from_config.
  std::optional<double> range;
  std::optional<Curve> curve;

  // The working curve, which starts out mapping the points (0, 0) and (8191, 8191) until
  // init_from_dict replaces it from the configuration.
  Curve _curve{{0.0, 0.0}, {8191.0, 8191.0}};
  ThermometerOverrides overrides;

  static std::span<const FieldDesc<Thermometer>> fields();
  static std::span<const SlotDesc<ThermometerOverrides>> slots();

  static Thermometer create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // Each getter returns the override when one is set and the configured value otherwise.
  double get_value() const { return overrides.value.value_or(value); }
  std::int64_t get_randomize() const { return overrides._randomize.value_or(_randomize); }
};

}  // namespace msim
