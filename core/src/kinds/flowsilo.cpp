/*
 * Models a flow silo whose outflow is set by its gate opening through a flow curve. `create` picks
 * a starting curve from the material in the node's name. `init_from_dict` checks the raw entry,
 * then patches members through the field table, and the slot table serves overrides and the
 * overrides JSON. Each tick applies a one-shot amount and writes the scaled level. It then sets
 * the opening from an analog set point, the two-signal gate or a fixed full opening, and maps that
 * opening through the curve to a flow. Finally it writes end-position and fault outputs and pours
 * opening × flow × dt of the silo's material into the sink. An optional amount caps the pour and
 * counts down by what the sink accepts.
 */
#include "kinds/flowsilo.hpp"

#include "base/curve.hpp"
#include "kinds/gate.hpp"
#include "base/log.hpp"
#include "kinds/node_enum.hpp"
#include "base/panic.hpp"
#include "kinds/silo.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace msim {
namespace {

spdlog::logger& flowsilo_log() { return logger("morviksimulator_core::flowsilo"); }

// Key table shared by the JSON patch and the info output; each entry binds a key to one member.
constexpr auto kFields = std::to_array<FieldDesc<FlowSilo>>({
    field<&FlowSilo::open>("open"),
    field<&FlowSilo::flow>("flow"),
    field<&FlowSilo::open_speed>("open_speed"),
    field<&FlowSilo::close_speed>("close_speed"),
    field<&FlowSilo::level>("level"),
    field<&FlowSilo::amount>("amount"),
    field<&FlowSilo::sig_open>("sig_open"),
    field<&FlowSilo::sig_close>("sig_close"),
    field<&FlowSilo::sig_is_open>("sig_is_open"),
    field<&FlowSilo::sig_is_closed>("sig_is_closed"),
    field<&FlowSilo::sig_level>("sig_level"),
    field<&FlowSilo::sig_flow_out>("sig_flow_out"),
    field<&FlowSilo::sig_flow_out_enable>("sig_flow_out_enable"),
    field<&FlowSilo::sig_fuse_malfunction>("sig_fuse_malfunction"),
    field<&FlowSilo::sig_frequency_changer_malfunction>("sig_frequency_changer_malfunction"),
    field<&FlowSilo::moisture_probe>("moisture_probe"),
    field<&FlowSilo::moisture_probe_is_under>("moisture_probe_is_under"),
    field<&FlowSilo::density_probe>("density_probe"),
    field<&FlowSilo::density_probe_is_under>("density_probe_is_under"),
    field<&FlowSilo::tolerance>("tolerance"),
    field<&FlowSilo::tolerance_percent>("tolerance_percent"),
    field<&FlowSilo::level_min_raw>("level_min_raw"),
    field<&FlowSilo::level_max_raw>("level_max_raw"),
    // The step evaluates the curve forward every time: it needs two points.
    checked_field<&FlowSilo::curve, &curve::check_forward>("curve"),
    field<&FlowSilo::sink>("sink"),
    field<&FlowSilo::scale>("scale"),
});

// Slot table used by set_override and get_overrides_json to map override keys to FlowSiloOverrides
// members.
constexpr auto kSlots = std::to_array<SlotDesc<FlowSiloOverrides>>({
    slot<&FlowSiloOverrides::open>("open"),
    slot<&FlowSiloOverrides::flow>("flow"),
    slot<&FlowSiloOverrides::sig_is_open_state>("sig_is_open_state"),
    slot<&FlowSiloOverrides::sig_is_closed_state>("sig_is_closed_state"),
    shown_slot<&FlowSiloOverrides::curve>("curve"),
    slot<&FlowSiloOverrides::level>("level"),
    slot<&FlowSiloOverrides::amount>("amount"),
    slot<&FlowSiloOverrides::_fuse_malfunction>("_fuse_malfunction"),
    slot<&FlowSiloOverrides::_frequency_changer_malfunction>("_frequency_changer_malfunction"),
});

// A member counts when it is present and not null.
bool counts(const json& entry, const char* key) {
  // A non-object entry (null, array, number) counts nothing, so every check in init_from_dict
  // passes and the patch alone decides.
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

}  // namespace

std::span<const FieldDesc<FlowSilo>> FlowSilo::fields() { return kFields; }
std::span<const SlotDesc<FlowSiloOverrides>> FlowSilo::slots() { return kSlots; }

// The material must be recoverable from the node's name or creation panics. The starting curve
// runs from (0,0) to (1,end), where end depends on the material; for example, cement gives a last
// point of (1, 30).
FlowSilo FlowSilo::create(std::string_view name) {
  const auto material = material_from_prefixed_name(name);
  if (!material) panic("unable to determine silo material");
  double end = 0.0;
  switch (*material) {
    case MaterialType::Admixture: end = 0.5; break;
    case MaterialType::Aggregate: end = 100.0; break;
    case MaterialType::Cement: end = 30.0; break;
    case MaterialType::Concrete: end = 200.0; break;
    case MaterialType::Water: end = 10.0; break;
  }
  flowsilo_log().debug("{}: overriding pouring speed to {}", name, end);
  FlowSilo s;
  s.material = *material;
  s.curve = Curve{{0.0, 0.0}, {1.0, end}};
  return s;
}

// These checks read the raw entry, not the member values, so keys patched in by an earlier call do
// not satisfy them.
void FlowSilo::init_from_dict(std::string_view name, const json& entry) {
  if (counts(entry, "sig_level")) {
    if (!counts(entry, "level_min_raw"))
      panic(fmt::format("assertion failed: \"level_min_raw\" is present and not null (flow silo {} has \"sig_level\")",
                        name));
    if (!counts(entry, "level_max_raw"))
      panic(fmt::format("assertion failed: \"level_max_raw\" is present and not null (flow silo {} has \"sig_level\")",
                        name));
  }
  // Giving both tolerance forms in one entry is fatal.
  if (counts(entry, "tolerance") && counts(entry, "tolerance_percent"))
    panic(fmt::format("assertion failed: \"tolerance_percent\" is absent or null (flow silo {} has \"tolerance\")",
                      name));
  if (counts(entry, "tolerance_percent") && counts(entry, "tolerance"))
    panic(fmt::format("assertion failed: \"tolerance\" is absent or null (flow silo {} has \"tolerance_percent\")",
                      name));
  // Runs only when every check above has passed, since each failed check panics first.
  patch_from_json_dict(name, entry);
}

void FlowSilo::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<FlowSilo>(*this, fields(), name, entry, flowsilo_log());
}

// Takes every delivery and reports all of it as accepted. The stored contents are only reported by
// get_amount; tick never draws on them.
Contents FlowSilo::add_contents(NodeMap& /*nodes*/, const Contents& c) {
  contents.add(c);
  return c;
}

SignalWrites FlowSilo::tick(std::string_view /*name*/, NodeMap& nodes, double /*now*/, double dt,
                            const SignalMap& io) {
  SignalWrites out;

  // 1. One-shot amount.
  if (overrides.amount) {
    // A positive override becomes the new cap on what is poured, and zero or a negative value
    // removes the cap. The slot is cleared right after, so it takes effect for exactly one step.
    const double a = *overrides.amount;
    if (a > 0.0)
      amount = a;
    else
      amount.reset();
    overrides.amount.reset();
  }

  // 2. Level, truncated and limited to the analog range.
  if (sig_level) out[*sig_level] = std::clamp<std::int64_t>(saturating_i64(get_level() * 8191.0), -8192, 8191);

  // 3, 4. Opening: analog set point (not limited) or the digital gate.
  if (sig_flow_out) {
    // The set point is scaled so that 4096 is a full opening and is multiplied by the enable
    // input, which counts as 1 when unconfigured. For example, raw 2048 with enable 1 gives 0.5,
    // and raw 8192 gives 2.0 because nothing clamps it.
    const double raw = io_read_f64(io, *sig_flow_out);
    const double e = sig_flow_out_enable ? io_read_f64(io, *sig_flow_out_enable) : 1.0;
    open = raw / 4096.0 * e;
  } else if (!sig_open && !sig_close) {
    // With neither gate signal configured, the gate is held fully open without ramping.
    open = 1.0;
  } else {
    // The opening ramps at the configured speeds. With open_speed 0.5 and dt 0.1, each step adds
    // 0.05, so a full opening takes 20 steps; closing at 1.0 takes 10.
    switch (gate_decision(sig_open, sig_close, io)) {
      case GateMove::Open: open += open_speed * dt; break;
      case GateMove::Close: open -= close_speed * dt; break;
      case GateMove::Hold: break;
    }
    // Clamped only on the digital path; the analog path above may leave the opening outside [0,
    // 1].
    open = clamp_opening(open);
  }

  // 5. Flow from the field opening.
  flow = curve::compute(curve, open);
  // The flow is floored at -1, and a negative flow still pours, as a negative quantity, below.
  if (flow < -1.0) flow = -1.0;

  // 6-8. End positions and faults.
  const double o = get_open();
  // These outputs use the effective opening, but flow above is computed from the field opening.
  // The comparisons are exact, so 0.9999 counts as neither open nor closed.
  if (sig_is_open) out[*sig_is_open] = overrides.sig_is_open_state.value_or(o == 1.0 ? 1 : 0);
  if (sig_is_closed) out[*sig_is_closed] = overrides.sig_is_closed_state.value_or(o == 0.0 ? 1 : 0);
  // Fault outputs stay 0 unless their slot forces a value.
  if (sig_fuse_malfunction) out[*sig_fuse_malfunction] = overrides._fuse_malfunction.value_or(0);
  if (sig_frequency_changer_malfunction)
    out[*sig_frequency_changer_malfunction] = overrides._frequency_changer_malfunction.value_or(0);

  // 9. Pour in every step, a zero or negative quantity included.
  double q = o * get_flow() * dt;
  // When a cap is set, a quantity at or above the remaining amount is cut to it. For example, with
  // amount 3 and q 5, the pour is 3. A negative q passes through unchanged.
  if (amount) {
    if (!(q < *amount)) q = *amount;  // a NaN quantity gives the amount
  } else if (std::isnan(q)) {
    q = 0.0;  // a NaN would poison the sink's contents for good
  }
  // The amount drops only by what the sink accepted, so material the sink refuses is still owed on
  // later steps.
  const Contents accepted = add_contents_to(nodes, sink, Contents{{material, q}});
  if (amount) *amount -= accepted.total();
  return out;
}

// The sink and both probe settings are handed over to the shared silo probe routine.
std::vector<std::pair<std::string, std::string>> FlowSilo::take_under_probes() {
  return take_silo_under_probes(sink, density_probe, density_probe_is_under, moisture_probe, moisture_probe_is_under);
}

void FlowSilo::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, flowsilo_log());
}

// Returns the keyed fields as one flat object, unlike funnel and lift, which nest them under "d".
json FlowSilo::get_info_json() const { return fields_to_json(*this, fields()); }

json FlowSilo::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
