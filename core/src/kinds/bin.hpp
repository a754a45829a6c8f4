#pragma once
// Weighed storage bin with a discharge gate, optional flush water, pump, overflow and grant.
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

struct BinOverrides {
  std::optional<double> open;
  std::optional<double> open_speed;
  std::optional<double> close_speed;
  std::optional<double> flush_speed;
  std::optional<double> pouring_speed;
  std::optional<std::int64_t> sig_is_open;
  std::optional<std::int64_t> sig_is_closed;
  std::optional<double> pump_open;
  std::optional<std::int64_t> pump_is_flooded;
  std::optional<std::string> overflows_to;
  std::optional<double> _stuck_amount;
  std::optional<std::int64_t> is_granted;
};

struct Bin {
  // Configuration keys, in info "d" order.
  double open = 0.0;
  double pouring_speed = 0.0;
  double open_speed = 0.5;
  double close_speed = 1.0;
  double flush_speed = 1.0;
  double pump_open = 0.0;
  double pump_open_speed = 0.5;
  double pump_close_speed = 1.0;
  std::int64_t pump_is_flooded = 0;
  std::optional<std::int64_t> is_granted;
  std::optional<std::string> sig_open;
  std::optional<std::string> sig_close;
  std::optional<std::int64_t> sig_open_state;
  std::optional<std::int64_t> sig_close_state;
  std::optional<std::string> sig_flush;
  std::optional<std::string> sig_requirement;
  std::optional<std::string> sig_is_open;
  std::optional<std::string> sig_is_closed;
  std::optional<std::string> sig_pump_open;
  std::optional<std::string> sig_pump_close;
  std::optional<std::string> sig_pump_is_running;
  std::optional<std::string> sig_pump_is_flooded;
  std::optional<std::string> sig_is_granted;
  std::optional<double> capacity;
  std::optional<std::string> overflows_to;
  std::string sink;
  std::optional<std::string> scale;

  // Runtime state without a key.
  std::string name;  // own node name, to tell an overflow override that points back at the bin
  MaterialType material = MaterialType::Aggregate;
  Contents contents;
  std::vector<std::string> sources;
  BinOverrides overrides;
  // An overridden overflow target that a delivery found out of the node map: the node delivering
  // into the bin, so overflowing into it would loop. The bin's next step refuses the override.
  std::optional<std::string> overflow_loop;

  static std::span<const FieldDesc<Bin>> fields();
  static std::span<const SlotDesc<BinOverrides>> slots();

  static Bin create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  double get_amount() const { return amount(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void add_source(const std::string& source) { sources.push_back(source); }
  void set_override(std::string_view key, const Value& v);
  // Whether an override request must be refused because it would point the overflow at a name
  // that is no other node (logged as a warning); called where the node map is at hand.
  static bool override_refused(std::string_view self, const NodeMap& nodes, std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // Contents total, raised to the `_stuck_amount` slot while that is larger.
  double amount() const;

  double get_open() const { return overrides.open.value_or(open); }
  double get_open_speed() const { return overrides.open_speed.value_or(open_speed); }
  double get_close_speed() const { return overrides.close_speed.value_or(close_speed); }
  double get_flush_speed() const { return overrides.flush_speed.value_or(flush_speed); }
  double get_pouring_speed() const { return overrides.pouring_speed.value_or(pouring_speed); }
  // None without `sig_pump_open`.
  std::optional<double> get_pump_open() const;
  std::optional<std::string> get_overflows_to() const;
  std::optional<std::int64_t> get_is_granted() const;

 private:
  bool gateless() const { return !sig_open && !sig_close; }
  // The overflow target while it is in use: an overflow target exists, `capacity` is set and the
  // amount has reached it. An overridden target that is not in `nodes` at that moment is skipped
  // for the configured one and noted in `overflow_loop`.
  std::optional<std::string> active_overflow(const NodeMap& nodes);
  // Refuses (empties, with a warning) an `overflows_to` override naming no other node, or one that
  // a delivery since the last step found to loop back.
  void check_overflow_override(std::string_view self, const NodeMap& nodes);
};

}  // namespace msim
