/*
 * Declares the silo's keyed configuration, its runtime state with no key, and the override slots
 * that stand in for configured values while they are set. Tick reads most values through the get_
 * accessors, so a set slot replaces the configured value without changing it, and clearing the
 * slot brings the configured value back. The shared probe helper is declared here so another silo
 * kind can reuse it.
 */
#pragma once
// Silo: an unlimited source of its material, poured through a main and a second gate and a hose.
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

// An empty slot means no override. amount_once is consumed by tick instead of read through a
// getter. The four state slots force the end-position signals to 0 or 1.
struct SiloOverrides {
  std::optional<double> open;
  std::optional<double> open_b;
  std::optional<double> speed;
  std::optional<double> open_speed;
  std::optional<double> close_speed;
  std::optional<double> level;
  std::optional<double> amount_once;
  std::optional<std::int64_t> sig_is_closed_state;
  std::optional<std::int64_t> sig_is_open_state;
  std::optional<std::int64_t> sig_is_closed_b_state;
  std::optional<std::int64_t> sig_is_open_b_state;
  std::optional<double> hose_capacity;
  std::optional<double> hose_backflow_rate;
  std::optional<double> hose_fill;
};

struct Silo {
  // Configuration keys, in info "d" order.
  double open = 0.0;
  // Pour rate per unit of opening per unit of time. create sets it from the material, so a
  // configured value replaces that default only when init_from_dict runs afterwards.
  double speed = 0.0;
  // Opening change per unit of time while a gate signal is on (open_speed) or off (close_speed).
  // With open_speed 0.5, a shut gate needs 2 time units to open fully.
  double open_speed = 0.5;
  double close_speed = 1.0;
  double open_b = 0.0;
  std::optional<std::string> sig_open;
  std::optional<std::string> sig_close;
  std::optional<std::string> sig_is_open;
  std::optional<std::string> sig_is_closed;
  std::optional<std::string> sig_open_b;
  std::optional<std::string> sig_close_b;
  std::optional<std::string> sig_is_open_b;
  std::optional<std::string> sig_is_closed_b;
  std::optional<std::string> sig_fast;
  std::optional<std::string> sig_level;
  // Reported on sig_level after scaling by 8191.
  double level = 0.75;
  std::optional<std::string> scale;
  // Name of the node that receives poured material. The name must be present in the node map
  // whenever material is poured.
  std::string sink;
  std::optional<std::string> moisture_probe;
  // When set together with a probe name, take_under_probes moves the probe into the sink chain and
  // clears this flag.
  bool moisture_probe_is_under = false;
  std::optional<std::string> density_probe;
  bool density_probe_is_under = false;
  std::optional<std::string> thermometer;
  // Remaining material to pour. Empty means unlimited. Tick lowers it by what the sink accepted.
  std::optional<double> amount;
  std::optional<double> time_distance_to_conveyer_end;
  // The hose must fill to this capacity before anything is poured. init_from_dict resets a
  // negative value to 0.
  double hose_capacity = 0.0;
  double hose_backflow_rate = 0.0;
  double hose_fill = 0.0;

  // Runtime state without a key.
  MaterialType material = MaterialType::Aggregate;
  Contents contents;  // what other nodes delivered into the silo; never poured
  SiloOverrides overrides;

  static std::span<const FieldDesc<Silo>> fields();
  static std::span<const SlotDesc<SiloOverrides>> slots();

  static Silo create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  // This returns the total of what other nodes delivered, not the remaining pour amount.
  double get_amount() const { return contents.total(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  std::vector<std::pair<std::string, std::string>> take_under_probes();
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // Each getter returns the override when one is set and the configured value otherwise.
  double get_open() const { return overrides.open.value_or(open); }
  double get_open_b() const { return overrides.open_b.value_or(open_b); }
  double get_speed() const { return overrides.speed.value_or(speed); }
  double get_open_speed() const { return overrides.open_speed.value_or(open_speed); }
  double get_close_speed() const { return overrides.close_speed.value_or(close_speed); }
  double get_level() const { return overrides.level.value_or(level); }
  double get_hose_capacity() const { return overrides.hose_capacity.value_or(hose_capacity); }
  double get_hose_backflow_rate() const { return overrides.hose_backflow_rate.value_or(hose_backflow_rate); }
  double get_hose_fill() const { return overrides.hose_fill.value_or(hose_fill); }
};

// Hands out a silo's under-probes (density probe first) and re-points its sink through them.
// Shared by Silo and FlowSilo.
std::vector<std::pair<std::string, std::string>> take_silo_under_probes(std::string& sink,
                                                                         std::optional<std::string>& density_probe,
                                                                         bool& density_probe_is_under,
                                                                         std::optional<std::string>& moisture_probe,
                                                                         bool& moisture_probe_is_under);

}  // namespace msim
