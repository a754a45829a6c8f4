/*
 * Declares the reservoir's configuration, the stored contents and a single override, for open.
 * get_open prefers the override to the latched field.
 */
#pragma once
// Reservoir: stores material and pours it to its sink on command.
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace msim {

// Only open can be overridden.
struct ReservoirOverrides {
  std::optional<std::int64_t> open;
};

struct Reservoir {
  double capacity = 200.0;
  double pouring_speed = 200.0;
  std::int64_t open = 0;
  std::optional<std::string> sig_open;
  std::optional<std::string> sig_is_closed;
  std::string sink;

  // Material held. add_contents fills it only when sig_open is set, and tick drains it by the
  // pour.
  Contents contents;
  ReservoirOverrides overrides;

  static std::span<const FieldDesc<Reservoir>> fields();
  static std::span<const SlotDesc<ReservoirOverrides>> slots();

  static Reservoir create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);
  double get_amount() const { return contents.total(); }
  std::optional<std::string> get_sink() const { return sink; }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  // An override wins even over the value latched from sig_open in tick.
  std::int64_t get_open() const { return overrides.open.value_or(open); }
};

}  // namespace msim
