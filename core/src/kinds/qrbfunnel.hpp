/*
 * Declares the funnel's configuration: for each side, a position, extend and unextend speeds, two
 * command inputs and two end outputs, plus the sink name and an override set. The inline getters
 * return a present override in place of the field. The tick in qrbfunnel.cpp uses them for speeds
 * and passes positions and end-state overrides directly.
 */
#pragma once
// Two-sided funnel: holds no material (every delivery goes straight on to its sink); its left
// and right sides are extending actuators with their own commands and end outputs.
#include "base/lib.hpp"
#include "base/value.hpp"
#include "kinds/simnode.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

// Each slot, when present, takes over from the matching value. The four _state entries override
// what the end outputs report and have no field counterpart.
struct QRBFunnelOverrides {
  std::optional<double> left_extend;
  std::optional<double> left_extend_speed;
  std::optional<double> left_unextend_speed;
  std::optional<double> right_extend;
  std::optional<double> right_extend_speed;
  std::optional<double> right_unextend_speed;
  std::optional<std::int64_t> sig_is_left_extended_state;
  std::optional<std::int64_t> sig_is_left_unextended_state;
  std::optional<std::int64_t> sig_is_right_extended_state;
  std::optional<std::int64_t> sig_is_right_unextended_state;
};

struct QRBFunnel {
  // Configuration keys, in info "d" order.
  double left_extend = 0.0;
  // Both directions on both sides default to 0.3.
  double left_extend_speed = 0.3;
  double left_unextend_speed = 0.3;
  double right_extend = 0.0;
  double right_extend_speed = 0.3;
  double right_unextend_speed = 0.3;
  // Per side, two command inputs and two end outputs. An absent name goes to step_actuator as an
  // empty optional.
  std::optional<std::string> sig_left_extend;
  std::optional<std::string> sig_left_unextend;
  std::optional<std::string> sig_is_left_extended;
  std::optional<std::string> sig_is_left_unextended;
  std::optional<std::string> sig_right_extend;
  std::optional<std::string> sig_right_unextend;
  std::optional<std::string> sig_is_right_extended;
  std::optional<std::string> sig_is_right_unextended;
  // Node that receives every delivery made through add_contents.
  std::string sink;

  QRBFunnelOverrides overrides;

  static std::span<const FieldDesc<QRBFunnel>> fields();
  static std::span<const SlotDesc<QRBFunnelOverrides>> slots();

  static QRBFunnel create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  // Always engaged, since sink is a plain string.
  std::optional<std::string> get_sink() const { return sink; }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // Position as reported with its override applied. tick does not call this; it passes the field
  // and the override separately.
  double get_left_extend() const { return overrides.left_extend.value_or(left_extend); }
  double get_left_extend_speed() const { return overrides.left_extend_speed.value_or(left_extend_speed); }
  double get_left_unextend_speed() const { return overrides.left_unextend_speed.value_or(left_unextend_speed); }
  double get_right_extend() const { return overrides.right_extend.value_or(right_extend); }
  double get_right_extend_speed() const { return overrides.right_extend_speed.value_or(right_extend_speed); }
  double get_right_unextend_speed() const { return overrides.right_unextend_speed.value_or(right_unextend_speed); }
};

}  // namespace msim
