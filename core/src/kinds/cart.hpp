#pragma once
// Cart: travels between numbered positions on a track, takes every delivery whole and empties
// itself through a door into its sink; in automatic mode it unloads on arrival and returns home.
#include "base/lib.hpp"
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

struct CartOverrides {
  std::optional<std::int64_t> automat;
  std::optional<double> up_speed;
  std::optional<double> down_speed;
  std::optional<double> pouring_speed;
  std::optional<double> position;  // for the position switches only
  std::optional<double> go_to_position_once;  // one-shot target, emptied by the next step
  std::optional<double> open;
  std::optional<double> open_speed;
  std::optional<std::int64_t> sig_is_closed;
  std::optional<std::int64_t> sig_is_open;
  std::optional<double> close_speed;
  std::optional<std::int64_t> is_empty;
};

struct Cart {
  // Configuration keys, in info "d" order.
  std::int64_t automat = 1;
  double up_speed = 0.3;
  double down_speed = 0.3;
  double pouring_speed = 1000.0;
  double position = 0.0;  // in position indexes; set to the home position at load
  double open = 0.0;
  double open_speed = 0.3;
  double close_speed = 0.3;
  OptTextList sigs_position;
  std::int64_t is_empty = 1;
  std::optional<std::string> sig_open;
  std::optional<std::string> sig_close;
  std::optional<std::string> sig_is_open;
  std::optional<std::string> sig_is_closed;
  std::optional<std::string> sig_is_empty;
  std::optional<std::string> sig_is_nonempty;
  std::optional<std::string> sig_go_up;
  std::optional<std::string> sig_go_down;
  std::optional<std::string> sig_is_going_up;
  std::optional<std::string> sig_is_going_down;
  std::optional<std::string> sig_is_going_home;
  std::optional<std::string> sig_filling_hint;
  std::optional<std::string> sig_is_automat;
  std::optional<std::int64_t> is_automat;
  OptTextList sigs_go_to_position;
  std::optional<double> pos_home;
  std::string sink;
  std::optional<std::string> scale;

  // Runtime state without a key.
  Contents contents;
  std::optional<double> target_position;
  // 1 while the door opens and the cart pours, 2 while it closes after the cart ran empty.
  std::optional<std::int64_t> unloading_phase;
  std::optional<std::string> travel_direction;  // "up" or "down" in the last step
  CartOverrides overrides;

  static std::span<const FieldDesc<Cart>> fields();
  static std::span<const SlotDesc<CartOverrides>> slots();

  static Cart create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  double get_amount() const { return contents.total(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  std::int64_t get_automat() const { return overrides.automat.value_or(automat); }
  double get_up_speed() const { return overrides.up_speed.value_or(up_speed); }
  double get_down_speed() const { return overrides.down_speed.value_or(down_speed); }
  double get_pouring_speed() const { return overrides.pouring_speed.value_or(pouring_speed); }
  double get_position() const { return overrides.position.value_or(position); }
  double get_open() const { return overrides.open.value_or(open); }
  double get_open_speed() const { return overrides.open_speed.value_or(open_speed); }
  double get_close_speed() const { return overrides.close_speed.value_or(close_speed); }
  std::int64_t get_is_empty() const { return overrides.is_empty.value_or(is_empty); }
};

}  // namespace msim
