#pragma once
// Rotary-feeder bin: stores every delivery and doses into its sink through a rotary feeder whose
// flow follows a curve of the feeder speed, raised as the bin fills.
#include "base/lib.hpp"
#include "base/value.hpp"
#include "kinds/simnode.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

struct QRBBinOverrides {
  std::optional<std::int64_t> rotary_enable;  // shown only: the step reads the field
  std::optional<double> rotary_speed;
  std::optional<double> rotary_accel_limit;
  std::optional<double> _stuck_amount;
  std::optional<Curve> curve;  // listed, never set by a request
  std::optional<double> speedup_at_max;
  std::optional<std::int64_t> _frequency_changer_malfunction;
};

struct QRBBin {
  // Configuration keys, in info "d" order.
  double pouring_speed = 100.0;  // reported only
  std::int64_t rotary_enable = 0;
  double rotary_speed = 0.0;
  double rotary_accel_limit = 1.0;
  double speedup_at_max = 0.1;
  double pid_maxflow = 24.0;
  std::optional<std::string> sig_rotary_enable;
  std::optional<std::string> sig_rotary_speed;
  std::optional<std::string> sig_frequency_changer_malfunction;
  std::optional<double> level_max;
  std::optional<Curve> curve;
  std::string sink;
  std::optional<std::string> scale;

  // Runtime state without a key.
  Contents contents;
  QRBBinOverrides overrides;

  static std::span<const FieldDesc<QRBBin>> fields();
  static std::span<const SlotDesc<QRBBinOverrides>> slots();

  static QRBBin create(std::string_view name);
  // Entry check (fatal), the patch, then values the step cannot use are set aside with a warning.
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  double get_amount() const { return amount(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // Contents total, raised to the `_stuck_amount` slot while that is larger.
  double amount() const;
  // 1 + speedup × amount ÷ level_max; 1 without a usable (positive) level_max.
  double level_factor() const;

  double get_rotary_speed() const { return overrides.rotary_speed.value_or(rotary_speed); }
  double get_rotary_accel_limit() const { return overrides.rotary_accel_limit.value_or(rotary_accel_limit); }
  double get_speedup_at_max() const { return overrides.speedup_at_max.value_or(speedup_at_max); }
};

}  // namespace msim
