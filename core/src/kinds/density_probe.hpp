#pragma once
// Density probe: reports the density of what passes it, drifting within a band for material and
// one for none, and flushes water downstream on command. It holds no material.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

struct DensityProbeOverrides {
  std::optional<double> value;
  std::optional<double> value_material;
  std::optional<double> value_no_material;
  std::optional<std::int64_t> _randomize;
  std::optional<double> flush_speed;
  std::optional<std::int64_t> _do_flush;  // no field: flushes while non-zero
};

struct DensityProbe {
  // Configuration keys, in info "d" order.
  double offset = 0.0;
  double coefficient = 1.0;
  double _min_material = 1.05;
  double _max_material = 1.3;
  double _min_no_material = 1.0;
  double _max_no_material = 1.001;
  std::int64_t _randomize = 1;
  double _random_range = 0.1;
  double value = 0.0;
  double value_material = 1.175;
  double value_no_material = 1.0005;
  double flush_speed = 1.0;
  std::optional<std::string> sig;
  std::optional<std::string> sig_flush;
  std::optional<std::string> sink;
  std::optional<double> range;
  std::optional<Curve> curve;

  // Runtime state without a key.
  Curve _curve{{0.0, 0.0}, {8191.0, 8191.0}};
  bool _has_material = false;  // material passed since the last step
  DensityProbeOverrides overrides;

  static std::span<const FieldDesc<DensityProbe>> fields();
  static std::span<const SlotDesc<DensityProbeOverrides>> slots();

  static DensityProbe create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  std::optional<std::string> get_sink() const { return sink; }
  void set_sink(const std::string& name) { sink = name; }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  double get_value() const { return overrides.value.value_or(value); }
  double get_value_material() const { return overrides.value_material.value_or(value_material); }
  double get_value_no_material() const { return overrides.value_no_material.value_or(value_no_material); }
  std::int64_t get_randomize() const { return overrides._randomize.value_or(_randomize); }
  double get_flush_speed() const { return overrides.flush_speed.value_or(flush_speed); }
};

}  // namespace msim
