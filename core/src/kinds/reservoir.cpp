/*
 * Runs a reservoir that stores delivered material and pours it to its sink at pouring_speed while
 * open. When sig_open is configured, each step latches the open field from that input. The open
 * override then wins through get_open, for both the closed output and the pour. Without sig_open,
 * deliveries skip storage and go straight on to the sink.
 */
#include "kinds/reservoir.hpp"

#include "base/log.hpp"
#include "kinds/node_enum.hpp"

#include <cmath>

namespace msim {

namespace {
spdlog::logger& log() { return logger("morviksimulator_core::reservoir"); }
constexpr FieldDesc<Reservoir> kFields[] = {
    field<&Reservoir::capacity>("capacity"),
    field<&Reservoir::pouring_speed>("pouring_speed"),
    field<&Reservoir::open>("open"),
    field<&Reservoir::sig_open>("sig_open"),
    field<&Reservoir::sig_is_closed>("sig_is_closed"),
    field<&Reservoir::sink>("sink"),
};
constexpr SlotDesc<ReservoirOverrides> kSlots[] = {
    slot<&ReservoirOverrides::open>("open"),
};
// JSON has no NaN or infinity, so non-finite totals are reported as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
}  // namespace

std::span<const FieldDesc<Reservoir>> Reservoir::fields() { return kFields; }
std::span<const SlotDesc<ReservoirOverrides>> Reservoir::slots() { return kSlots; }

Reservoir Reservoir::create(std::string_view) { return Reservoir{}; }

void Reservoir::init_from_dict(std::string_view name, const json& entry) {
  patch_from_json_dict<Reservoir>(*this, fields(), name, entry, log());
}

SignalWrites Reservoir::tick(std::string_view name, NodeMap& nodes, double, double dt, const SignalMap& io) {
  // Without sig_open, the open field keeps its configured value from step to step.
  if (sig_open) {
    if (io_read_i64(io, *sig_open) != 0) {
      if (open == 0) log().info("{}: opening", name);
      open = 1;
    } else {
      if (open != 0) log().info("{}: closing", name);
      open = 0;
    }
  }
  SignalWrites out;
  // The closed output uses get_open, so an override of open shows here as well.
  if (sig_is_closed) out.insert_or_assign(*sig_is_closed, get_open() == 0 ? 1 : 0);

  // For example, with open 1, pouring_speed 200 and dt 0.1 the amount is 20, and with open 0 it is
  // 0. The open value multiplies, so an override of 2 doubles the pour.
  const double amount = static_cast<double>(get_open()) * pouring_speed * dt;
  const Contents accepted = add_contents_to(nodes, sink, contents.to_go(amount));
  // Only what the sink accepted is removed; the rest stays for later steps.
  contents.subtract(accepted);
  return out;
}

Contents Reservoir::add_contents(NodeMap& nodes, const Contents& c) {
  // With no sig_open, material is forwarded at once instead of stored.
  if (!sig_open) return add_contents_to(nodes, sink, c);
  contents.add(c);
  return c;
}

void Reservoir::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

json Reservoir::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  out["amount"] = finite_or_null(contents.total());
  out["contents"] = contents.to_json();
  return out;
}

json Reservoir::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
