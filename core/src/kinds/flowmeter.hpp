#pragma once
// Flowmeter: passes everything on to its sink and measures what the sink accepted: the flow, the
// amount since its last reset, and a pulse per `pulse_coefficient` of that amount.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace msim {

struct FlowmeterOverrides {
  std::optional<double> flow;
  std::optional<std::int64_t> out_raw;
  std::optional<std::int64_t> out_accum_raw;
};

struct Flowmeter {
  // Configuration keys, in info "d" order.
  double pulse_coefficient = 1.0;
  double offset = 0.0;
  double coefficient = 1.0;
  double flow = 0.0;
  std::optional<std::string> sig;
  std::optional<std::string> sig_accum;
  std::optional<std::string> sig_pulse;
  std::optional<std::string> sig_reset;
  std::string sink;
  std::optional<std::string> scale;
  std::optional<double> range;
  std::optional<Curve> curve;
  double amount_since_reset = 0.0;
  std::int64_t out_raw = 0;
  std::int64_t out_accum_raw = 0;

  // Runtime state without a key.
  Curve _curve{{0.0, 0.0}, {8191.0, 8191.0}};
  Contents contents_this_tick;    // accepted by the sink since the last step
  Contents contents_since_reset;  // accepted by the sink since the last reset
  std::vector<std::string> sources;
  FlowmeterOverrides overrides;

  static std::span<const FieldDesc<Flowmeter>> fields();
  static std::span<const SlotDesc<FlowmeterOverrides>> slots();

  static Flowmeter create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void add_source(const std::string& name) { sources.push_back(name); }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  double get_flow() const { return overrides.flow.value_or(flow); }
  std::int64_t get_out_raw() const { return overrides.out_raw.value_or(out_raw); }
  std::int64_t get_out_accum_raw() const { return overrides.out_accum_raw.value_or(out_accum_raw); }
  // The raw counts of the effective flow and of the amount since the last reset.
  std::int64_t get_out_flow_raw() const;
  std::int64_t get_out_contents_raw() const;
  // 0 in the first half of every `pulse_coefficient` of the amount since reset, 1 in the second.
  std::int64_t pulse() const;
};

}  // namespace msim
