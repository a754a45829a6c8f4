/*
 * Declares the scale's calibration configuration, its source list, its runtime curve and weight,
 * and an override set. Source nodes are registered through add_source. tick sums their amounts and
 * writes the computed weight into amount, and get_amount returns it unless overridden.
 */
#pragma once
// Weighing scale: weighs the nodes that name it and reports raw counts.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace msim {

// Present slots replace the matching values. amount bypasses the source sum, and out_raw replaces
// only the published count.
struct ScaleOverrides {
  std::optional<double> tare;
  std::optional<double> amount;
  std::optional<std::int64_t> out_raw;
  std::optional<double> noise_sigma;
  std::optional<double> _amount_offset;
};

struct Scale {
  double tare = 0.0;
  std::int64_t out_raw = 0;
  double noise_sigma = 0.0;
  double _amount_offset = 0.0;
  double offset = 0.0;
  double coefficient = 1.0;
  std::optional<std::string> sig;
  std::optional<std::string> sig_tare;
  std::optional<double> range;
  std::optional<Curve> curve;

  // Runtime state without a key.
  std::vector<std::string> sources;
  // Identity mapping from 0..8191 to itself, used until init_from_dict builds the configured
  // curve.
  Curve _curve{{0.0, 0.0}, {8191.0, 8191.0}};
  double amount = 0.0;  // weight of the last step
  ScaleOverrides overrides;

  static std::span<const FieldDesc<Scale>> fields();
  static std::span<const SlotDesc<ScaleOverrides>> slots();

  static Scale create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  // Returns the override when set, otherwise the weight from the last step.
  double get_amount() const { return overrides.amount.value_or(amount); }
  void add_source(const std::string& name) { sources.push_back(name); }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  double get_tare() const { return overrides.tare.value_or(tare); }
  std::int64_t get_out_raw() const { return overrides.out_raw.value_or(out_raw); }
  double get_noise_sigma() const { return overrides.noise_sigma.value_or(noise_sigma); }
  double get_amount_offset() const { return overrides._amount_offset.value_or(_amount_offset); }
};

}  // namespace msim
