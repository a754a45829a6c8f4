#pragma once
// Flow silo: a silo whose outflow follows a flow curve over the gate opening; the opening comes
// from two digital outputs or from an analog set point.
#include "base/lib.hpp"
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msim {

struct FlowSiloOverrides {
  std::optional<double> open;
  std::optional<double> flow;
  std::optional<std::int64_t> sig_is_open_state;
  std::optional<std::int64_t> sig_is_closed_state;
  std::optional<Curve> curve;  // listed, never set by a request
  std::optional<double> level;
  std::optional<double> amount;  // applied once at the next step
  std::optional<std::int64_t> _fuse_malfunction;
  std::optional<std::int64_t> _frequency_changer_malfunction;
};

struct FlowSilo {
  // Configuration keys, in info order.
  double open = 0.0;
  double flow = 0.0;
  double open_speed = 0.5;
  double close_speed = 1.0;
  double level = 0.75;
  std::optional<double> amount;
  std::optional<std::string> sig_open;
  std::optional<std::string> sig_close;
  std::optional<std::string> sig_is_open;
  std::optional<std::string> sig_is_closed;
  std::optional<std::string> sig_level;
  std::optional<std::string> sig_flow_out;
  std::optional<std::string> sig_flow_out_enable;
  std::optional<std::string> sig_fuse_malfunction;
  std::optional<std::string> sig_frequency_changer_malfunction;
  std::optional<std::string> moisture_probe;
  bool moisture_probe_is_under = false;
  std::optional<std::string> density_probe;
  bool density_probe_is_under = false;
  std::optional<double> tolerance;
  std::optional<double> tolerance_percent;
  std::optional<double> level_min_raw;
  std::optional<double> level_max_raw;
  Curve curve;
  std::string sink;
  std::optional<std::string> scale;

  // Runtime state without a key.
  MaterialType material = MaterialType::Aggregate;
  Contents contents;  // what other nodes delivered into the silo; never poured
  FlowSiloOverrides overrides;

  static std::span<const FieldDesc<FlowSilo>> fields();
  static std::span<const SlotDesc<FlowSiloOverrides>> slots();

  static FlowSilo create(std::string_view name);
  // Entry checks (fatal), then the patch.
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  double get_amount() const { return contents.total(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  std::vector<std::pair<std::string, std::string>> take_under_probes();
  void set_override(std::string_view key, const Value& v);
  // The keyed fields directly, without a "d" wrapper.
  json get_info_json() const;
  json get_overrides_json() const;

  double get_open() const { return overrides.open.value_or(open); }
  double get_flow() const { return overrides.flow.value_or(flow); }
  double get_level() const { return overrides.level.value_or(level); }
};

}  // namespace msim
