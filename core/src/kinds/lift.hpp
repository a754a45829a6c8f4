#pragma once
// Skip hoist: a bucket travelling an inclined track from the bottom, where it is filled and
// weighed, to the top, where it tips its load into the sink. Positions are fractions of the
// track (0 bottom, 1 top); windows are closed [min, max] intervals.
//
// The record is also one half of a lifted mixer: the tick works on `contents` as the vessel, and
// the field/slot tables, the "d" object and the amount are reachable on their own.
#include "base/lib.hpp"
#include "base/value.hpp"
#include "kinds/simnode.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

struct LiftOverrides {
  std::optional<double> open;
  std::optional<double> up_speed;
  std::optional<double> down_speed;
  std::optional<double> freefall_speed;
  std::optional<double> pouring_speed;
  std::optional<double> position;
  std::optional<double> self_weight;
  std::optional<std::int64_t> _is_down;
  std::optional<std::int64_t> _is_waiting;
  std::optional<std::int64_t> _is_up_semi;
  std::optional<std::int64_t> _is_up;
  std::optional<std::int64_t> _is_total;
  std::optional<std::int64_t> _is_open;
  std::optional<std::int64_t> _is_closed;
  std::optional<std::int64_t> _is_door_open;
  std::optional<std::int64_t> _is_rope_loose;
  std::optional<std::int64_t> _fuse_malfunction;
  std::optional<std::int64_t> wait_with_top;
  std::optional<double> _stuck_amount;
};

struct Lift {
  // Configuration keys, in info "d" order.
  double open = 0.0;  // set from the position windows by every step
  double up_speed = 0.05;
  double down_speed = 0.05;
  double freefall_speed = 0.2;
  Pair pos_up{0.95, 1.0};
  Pair pos_up_semi{0.9, 1.0};
  Pair pos_down{0.0, 0.1};
  Pair pos_waiting{0.7, 1.0};  // replaced by every step
  double pouring_speed = 1000.0;
  double self_weight = 260.0;
  double position = 0.0;
  // The three fixed names are read and written as they stand, the empty text included: two
  // hoists that leave them empty talk to each other through the signal named "". Kept so on
  // purpose (the control system's plants rely on the fixed names); the load logs such hoists.
  std::string sig_go_up;
  std::optional<std::string> sig_go_down;
  std::optional<std::string> sig_go_wait;
  std::optional<std::string> sig_unbrake;
  std::string sig_is_down;
  std::optional<std::string> sig_is_waiting;
  std::optional<std::string> sig_is_in_empty_semi;
  std::string sig_is_up;
  std::optional<std::string> sig_is_total;
  std::optional<std::string> sig_is_door_open;
  std::optional<std::string> sig_is_not_door_open;
  std::optional<std::string> sig_is_rope_loose;
  std::optional<std::string> sig_fuse_malfunction;
  std::optional<std::string> sig_is_open;
  std::optional<std::string> sig_is_closed;
  std::string sink;
  std::optional<std::string> scale;

  // Runtime state without a key.
  Contents contents;  // the bucket's load
  LiftOverrides overrides;

  static std::span<const FieldDesc<Lift>> fields();
  static std::span<const SlotDesc<LiftOverrides>> slots();

  static Lift create(std::string_view name);
  // The entry patch, then the note on empty fixed signal names.
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  // One DEBUG line when any of the three fixed signal names is empty.
  void log_empty_fixed_names(std::string_view name) const;
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  double get_amount() const { return amount(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  // The info "d" object alone: the fields themselves, not the slots.
  json info_d_json() const;
  json get_overrides_json() const;

  // The weighed amount: the bucket's total (raised to `_stuck_amount` while that is larger) in
  // the bottom window, minus the empty bucket's weight anywhere else.
  double amount() const;

  double get_open() const { return overrides.open.value_or(open); }
  double get_up_speed() const { return overrides.up_speed.value_or(up_speed); }
  double get_down_speed() const { return overrides.down_speed.value_or(down_speed); }
  double get_freefall_speed() const { return overrides.freefall_speed.value_or(freefall_speed); }
  double get_pouring_speed() const { return overrides.pouring_speed.value_or(pouring_speed); }
  double get_position() const { return overrides.position.value_or(position); }
  double get_self_weight() const { return overrides.self_weight.value_or(self_weight); }
};

}  // namespace msim
