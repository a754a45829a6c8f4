/*
 * Implements the flowmeter. Each delivery is forwarded to the sink, and only the part the sink
 * accepted is added to both the per-tick and the since-reset totals. Each tick applies a reset,
 * turns the per-tick total into a flow rate, clears it, converts flow and amount to raw counts
 * through `_curve`, and writes those counts plus the pulse. `init_from_dict` builds `_curve` from
 * the decoded calibration keys, while a later patch alone does not rebuild it.
 */
#include "kinds/flowmeter.hpp"

#include "base/curve.hpp"
#include "base/log.hpp"
#include "kinds/node_enum.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace msim {
namespace {

spdlog::logger& log() { return logger("morviksimulator_core::flowmeter"); }

constexpr auto kFields = std::to_array<FieldDesc<Flowmeter>>({
    field<&Flowmeter::pulse_coefficient>("pulse_coefficient"),
    field<&Flowmeter::offset>("offset"),
    field<&Flowmeter::coefficient>("coefficient"),
    field<&Flowmeter::flow>("flow"),
    field<&Flowmeter::sig>("sig"),
    field<&Flowmeter::sig_accum>("sig_accum"),
    field<&Flowmeter::sig_pulse>("sig_pulse"),
    field<&Flowmeter::sig_reset>("sig_reset"),
    field<&Flowmeter::sink>("sink"),
    field<&Flowmeter::scale>("scale"),
    field<&Flowmeter::range>("range"),
    // An empty curve cannot be inverted: refused, so the computed calibration stays.
    checked_field<&Flowmeter::curve, &curve::check_calibration>("curve"),
    field<&Flowmeter::amount_since_reset>("amount_since_reset"),
    field<&Flowmeter::out_raw>("out_raw"),
    field<&Flowmeter::out_accum_raw>("out_accum_raw"),
});

constexpr auto kSlots = std::to_array<SlotDesc<FlowmeterOverrides>>({
    slot<&FlowmeterOverrides::flow>("flow"),
    slot<&FlowmeterOverrides::out_raw>("out_raw"),
    slot<&FlowmeterOverrides::out_accum_raw>("out_accum_raw"),
});

}  // namespace

std::span<const FieldDesc<Flowmeter>> Flowmeter::fields() { return kFields; }
std::span<const SlotDesc<FlowmeterOverrides>> Flowmeter::slots() { return kSlots; }

Flowmeter Flowmeter::create(std::string_view) { return Flowmeter{}; }

void Flowmeter::init_from_dict(std::string_view name, const json& entry) {
  // The entry decides, not the decoded field: a refused "coefficient" still selects that calibration.
  const auto c = entry.find("coefficient");
  // A null "coefficient" counts as not given.
  const bool coefficient_given = c != entry.end() && !c->is_null();
  patch_from_json_dict(name, entry);
  // Runs after the patch so that it sees the decoded `offset`, `coefficient` and `range`.
  _curve = curve::build_curve_from_config(curve, coefficient_given, offset, coefficient, range);
}

void Flowmeter::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<Flowmeter>(*this, fields(), name, entry, log());
}

Contents Flowmeter::add_contents(NodeMap& nodes, const Contents& c) {
  // Only what the sink took has passed the meter.
  const Contents accepted = add_contents_to(nodes, sink, c);
  // Feeds both the flow of the coming tick and the accumulated amount.
  contents_this_tick.add(accepted);
  contents_since_reset.add(accepted);
  return accepted;
}

// Uses the effective flow, so a `flow` override changes the raw count too.
std::int64_t Flowmeter::get_out_flow_raw() const { return curve::raw_count(_curve, get_flow()); }
std::int64_t Flowmeter::get_out_contents_raw() const { return curve::raw_count(_curve, contents_since_reset.total()); }

std::int64_t Flowmeter::pulse() const {
  const double t = contents_since_reset.total();
  const double p = pulse_coefficient;
  // For example, with p = 1, an amount of 2.3 gives 0.3 and rounds to 0, while 2.7 gives 0.7 and
  // rounds to 1. Exactly half rounds up to 1.
  return saturating_i64(std::round(std::fmod(t, p) / p));  // a zero coefficient gives NaN, written as 0
}

SignalWrites Flowmeter::tick(std::string_view, NodeMap&, double, double dt, const SignalMap& io) {
  // The reset clears the amount before it is read, so this tick reports 0 for it. The flow still
  // counts what arrived.
  if (sig_reset && io_read_i64(io, *sig_reset) != 0) contents_since_reset = Contents{};
  amount_since_reset = contents_since_reset.total();
  // For example, 2.0 accepted over dt 0.5 gives a flow of 4.0.
  flow = contents_this_tick.total() / dt;
  contents_this_tick = Contents{};
  // The raw fields are refreshed only for configured signals. Otherwise they keep their configured
  // values.
  if (sig) out_raw = get_out_flow_raw();
  if (sig_accum) out_accum_raw = get_out_contents_raw();

  SignalWrites out;
  // The `out_raw` and `out_accum_raw` overrides replace the computed counts on the outputs.
  if (sig) out.insert_or_assign(*sig, get_out_raw());
  if (sig_accum) out.insert_or_assign(*sig_accum, get_out_accum_raw());
  if (sig_pulse) out.insert_or_assign(*sig_pulse, pulse());
  return out;
}

void Flowmeter::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

json Flowmeter::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  return out;
}

json Flowmeter::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
