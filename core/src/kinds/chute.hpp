#pragma once
// Chute: material passes straight through to its sink; an actuator extends and unextends it on
// two outputs and reports both end positions; a flush output sends water into the sink.
// The actuator rule is shared with the two-sided funnel.
#include "base/lib.hpp"
#include "base/value.hpp"
#include "kinds/simnode.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace msim {

// One extending actuator's signals and forced end-position values.
struct ActuatorSignals {
  const std::optional<std::string>& sig_extend;
  const std::optional<std::string>& sig_unextend;
  const std::optional<std::string>& sig_is_extended;
  const std::optional<std::string>& sig_is_unextended;
  const std::optional<std::int64_t>& is_extended_state;
  const std::optional<std::int64_t>& is_unextended_state;
};

// Moves `position` by its commands (a missing command is the opposite of the other one, with
// neither it extends, extend wins, both off holds), keeps it within [0, 1] (NaN falls back to 0)
// and writes the end outputs from `position_slot` when set, else from the new position.
void step_actuator(double& position, std::optional<double> position_slot, double extend_speed, double unextend_speed,
                   const ActuatorSignals& s, double dt, const SignalMap& io, SignalWrites& out);

struct ChuteOverrides {
  std::optional<double> extend;
  std::optional<double> extend_speed;
  std::optional<double> unextend_speed;
  std::optional<std::int64_t> sig_is_extended_state;
  std::optional<std::int64_t> sig_is_unextended_state;
  std::optional<double> flush_speed;
};

struct Chute {
  // Configuration keys, in info "d" order.
  double extend = 0.0;
  double extend_speed = 0.3;
  double unextend_speed = 0.3;
  double flush_speed = 1.0;
  std::optional<std::string> sig_extend;
  std::optional<std::string> sig_unextend;
  std::optional<std::string> sig_flush;
  std::optional<std::string> sig_is_extended;
  std::optional<std::string> sig_is_unextended;
  std::string sink;
  std::optional<std::string> scale;

  // Runtime state without a key.
  std::vector<std::string> sources;
  ChuteOverrides overrides;

  static std::span<const FieldDesc<Chute>> fields();
  static std::span<const SlotDesc<ChuteOverrides>> slots();

  static Chute create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void add_source(const std::string& source) { sources.push_back(source); }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  double get_extend() const { return overrides.extend.value_or(extend); }
  double get_extend_speed() const { return overrides.extend_speed.value_or(extend_speed); }
  double get_unextend_speed() const { return overrides.unextend_speed.value_or(unextend_speed); }
  double get_flush_speed() const { return overrides.flush_speed.value_or(flush_speed); }
};

}  // namespace msim
