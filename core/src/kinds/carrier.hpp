#pragma once
// Belt and screw conveyors ("Conveyer", "Screw"): run control, speed, output flaps, status
// outputs, and a belt that carries material along its length in time.
#include "base/lib.hpp"
#include "base/value.hpp"
#include "kinds/simnode.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msim {

struct CarrierOverrides {
  std::optional<std::int64_t> is_running;
  std::optional<std::int64_t> is_empty;
  std::optional<double> speed;
  std::optional<double> speed_min;
  std::optional<std::int64_t> rotation_ok;
  std::optional<double> output_flap;
  std::optional<double> output_flap2;
  std::optional<double> output_flap_close_speed;
  std::optional<double> output_flap_open_speed;
  std::optional<std::int64_t> is_granted;
  std::optional<std::int64_t> fuse_malfunction;
  std::optional<std::int64_t> fuse_or_thermal_protection_malfunction;
  std::optional<std::int64_t> frequency_changer_malfunction;
  std::optional<std::int64_t> safety_rope_ok;
  std::optional<std::int64_t> off_track;
  std::optional<double> amount;
  std::optional<double> capacity;
};

// Material on the belt that falls off once the belt clock reaches `t`.
struct Portion {
  double t = 0.0;
  Contents contents;
};

// First-in first-out queue of portions. Popped portions stay in the storage until half of it is
// spent, so a belt that takes one portion on and hands one over per step allocates nothing once
// its storage has grown to the belt's load.
class PortionQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  Portion& front() { return items_[head_]; }
  const Portion& front() const { return items_[head_]; }
  Portion& back() { return items_.back(); }
  const Portion& back() const { return items_.back(); }
  const Portion& operator[](std::size_t i) const { return items_[head_ + i]; }

  void push_back(Portion p) {
    if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(p));
  }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }

 private:
  static constexpr std::size_t kCompactAfter = 64;
  std::vector<Portion> items_;
  std::size_t head_ = 0;
};

struct Carrier {
  // An intake over this total is cut down to it while the `capacity` slot holds any value.
  static constexpr double kCappedIntake = 999.0;

  // Configuration keys, in info "d" order.
  std::string name;
  std::optional<std::string> sig_start;
  std::optional<std::string> sig_stop;
  std::optional<std::string> sig_speed;
  std::optional<std::string> sig_slow;
  std::optional<std::string> sig_fast;
  std::optional<std::string> sig_output_flap;
  std::optional<std::string> sig_output_flap2;
  std::optional<std::string> sig_is_running;
  std::optional<std::string> sig_is_not_running;
  std::optional<std::string> sig_rotation_ok;
  std::optional<std::string> sig_rotation_not_ok;
  std::optional<std::string> sig_speed_in;
  std::optional<std::string> sig_output_flap_is_open;
  std::optional<std::string> sig_output_flap2_is_open;
  std::optional<std::string> sig_is_empty;
  std::optional<std::string> sig_is_granted;
  std::optional<std::string> sig_fuse_malfunction;
  std::optional<std::string> sig_fuse_ok;
  std::optional<std::string> sig_fuse_or_thermal_protection_malfunction;
  std::optional<std::string> sig_frequency_changer_malfunction;
  std::optional<std::string> sig_safety_rope_ok;
  std::optional<std::string> sig_safety_rope_not_ok;
  std::optional<std::string> sig_off_track;
  bool is_running = false;
  bool is_empty = true;
  double speed = 0.0;
  double speed_min = 0.01;
  bool rotation_ok = false;
  double output_flap = 0.0;
  double output_flap2 = 0.0;
  double output_flap_close_speed = 1.0;
  double output_flap_open_speed = 1.0;
  std::optional<std::string> sig_requirement;
  bool is_granted = false;
  double length_sec = 0.0;
  std::optional<std::string> scale;
  std::string sink;
  TextList sources;
  double amount = 0.0;
  double t_falloff = 0.0;

  // Runtime state without a key.
  PortionQueue portions;  // oldest at the front
  // `amount` as it stood when the belt last took material on while empty: the running total
  // returns to it exactly when the last portion leaves, whatever rounding the sums gathered.
  double unloaded_amount = 0.0;
  CarrierOverrides overrides;

  static std::span<const FieldDesc<Carrier>> fields();
  static std::span<const SlotDesc<CarrierOverrides>> slots();

  static Carrier create(std::string_view node_name);
  void init_from_dict(std::string_view node_name, const json& entry) { patch_from_json_dict(node_name, entry); }
  void patch_from_json_dict(std::string_view node_name, const json& entry);
  SignalWrites tick(std::string_view node_name, NodeMap& nodes, double now, double dt, const SignalMap& io);

  // The belt's intake: stamps the material with its fall-off time and returns what it kept.
  Contents add_contents(const Contents& c);
  Contents add_contents(NodeMap& /*nodes*/, const Contents& c) { return add_contents(c); }
  // A screw takes nothing while it does not (effectively) run; a belt always takes material.
  Contents add_contents_as(std::string_view type_name, NodeMap& nodes, const Contents& c);

  double get_amount() const { return overrides.amount.value_or(amount); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void add_source(const std::string& source) { sources.push_back(source); }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  bool get_is_running() const { return overrides.is_running ? *overrides.is_running != 0 : is_running; }
  bool get_is_empty() const { return overrides.is_empty ? *overrides.is_empty != 0 : is_empty; }
  double get_speed() const { return overrides.speed.value_or(speed); }
  double get_speed_min() const { return overrides.speed_min.value_or(speed_min); }
  bool get_rotation_ok() const { return overrides.rotation_ok ? *overrides.rotation_ok != 0 : rotation_ok; }
  double get_output_flap() const { return overrides.output_flap.value_or(output_flap); }
  double get_output_flap2() const { return overrides.output_flap2.value_or(output_flap2); }
  double get_output_flap_close_speed() const {
    return overrides.output_flap_close_speed.value_or(output_flap_close_speed);
  }
  double get_output_flap_open_speed() const { return overrides.output_flap_open_speed.value_or(output_flap_open_speed); }
  bool get_is_granted() const { return overrides.is_granted ? *overrides.is_granted != 0 : is_granted; }

 private:
  void run_control(std::string_view node_name, const SignalMap& io);
  void compute_speed(const SignalMap& io);
  void move_flaps(double dt, const SignalMap& io);
  void write_outputs(SignalWrites& out);
  // Hands the due portions to the sink.
  void deliver(NodeMap& nodes);
};

}  // namespace msim
