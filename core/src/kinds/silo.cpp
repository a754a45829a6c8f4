/*
 * Models a material source that, on each tick, ramps a main gate and a second gate toward open or
 * closed from control signals. It reports their end positions, fills a hose, and then pours fresh
 * material of its own type into its sink node. An optional finite amount limits the pour, and the
 * level is reported as a scaled signal. Configuration is patched from JSON through the field
 * table. Runtime overrides go through the slot table, and the getters prefer an override over the
 * configured value. take_under_probes re-points the sink through any probes marked as lying under
 * the silo.
 */
#include "kinds/silo.hpp"

#include "kinds/gate.hpp"
#include "base/log.hpp"
#include "kinds/node_enum.hpp"
#include "base/panic.hpp"

#include <array>
#include <cmath>

namespace msim {
namespace {

spdlog::logger& silo_log() { return logger("morviksimulator_core::silo"); }

// Keys read from JSON and written back under info "d", in this order.
constexpr auto kFields = std::to_array<FieldDesc<Silo>>({
    field<&Silo::open>("open"),
    field<&Silo::speed>("speed"),
    field<&Silo::open_speed>("open_speed"),
    field<&Silo::close_speed>("close_speed"),
    field<&Silo::open_b>("open_b"),
    field<&Silo::sig_open>("sig_open"),
    field<&Silo::sig_close>("sig_close"),
    field<&Silo::sig_is_open>("sig_is_open"),
    field<&Silo::sig_is_closed>("sig_is_closed"),
    field<&Silo::sig_open_b>("sig_open_b"),
    field<&Silo::sig_close_b>("sig_close_b"),
    field<&Silo::sig_is_open_b>("sig_is_open_b"),
    field<&Silo::sig_is_closed_b>("sig_is_closed_b"),
    field<&Silo::sig_fast>("sig_fast"),
    field<&Silo::sig_level>("sig_level"),
    field<&Silo::level>("level"),
    field<&Silo::scale>("scale"),
    field<&Silo::sink>("sink"),
    field<&Silo::moisture_probe>("moisture_probe"),
    field<&Silo::moisture_probe_is_under>("moisture_probe_is_under"),
    field<&Silo::density_probe>("density_probe"),
    field<&Silo::density_probe_is_under>("density_probe_is_under"),
    field<&Silo::thermometer>("thermometer"),
    field<&Silo::amount>("amount"),
    field<&Silo::time_distance_to_conveyer_end>("time_distance_to_conveyer_end"),
    field<&Silo::hose_capacity>("hose_capacity"),
    field<&Silo::hose_backflow_rate>("hose_backflow_rate"),
    field<&Silo::hose_fill>("hose_fill"),
});

// Keys accepted by set_override and reported by get_overrides_json. All of them except amount_once
// feed a getter or an end-position signal.
constexpr auto kSlots = std::to_array<SlotDesc<SiloOverrides>>({
    slot<&SiloOverrides::open>("open"),
    slot<&SiloOverrides::open_b>("open_b"),
    slot<&SiloOverrides::speed>("speed"),
    slot<&SiloOverrides::open_speed>("open_speed"),
    slot<&SiloOverrides::close_speed>("close_speed"),
    slot<&SiloOverrides::level>("level"),
    slot<&SiloOverrides::amount_once>("amount_once"),
    slot<&SiloOverrides::sig_is_closed_state>("sig_is_closed_state"),
    slot<&SiloOverrides::sig_is_open_state>("sig_is_open_state"),
    slot<&SiloOverrides::sig_is_closed_b_state>("sig_is_closed_b_state"),
    slot<&SiloOverrides::sig_is_open_b_state>("sig_is_open_b_state"),
    slot<&SiloOverrides::hose_capacity>("hose_capacity"),
    slot<&SiloOverrides::hose_backflow_rate>("hose_backflow_rate"),
    slot<&SiloOverrides::hose_fill>("hose_fill"),
});

// A forced state wins and is reduced to 0 or 1: forced 5 gives 1 and forced 0 gives 0. Without
// one, the result is whether the gate reached the end.
std::int64_t end_position(const std::optional<std::int64_t>& forced, bool reached) {
  if (forced) return *forced != 0 ? 1 : 0;
  return reached ? 1 : 0;
}

}  // namespace

std::span<const FieldDesc<Silo>> Silo::fields() { return kFields; }
std::span<const SlotDesc<SiloOverrides>> Silo::slots() { return kSlots; }

Silo Silo::create(std::string_view name) {
  // The default pour speed depends only on the material prefix of the node name. For example, a
  // Cement silo gets 30, and the water silo named exactly "WaterAdditionalSilo" gets 2 instead of
  // 10.
  const auto material = material_from_prefixed_name(name);
  double speed = 0.0;
  if (material == MaterialType::Admixture) {
    speed = 0.5;
  } else if (material == MaterialType::Aggregate) {
    speed = 100.0;
  } else if (material == MaterialType::Cement) {
    speed = 30.0;
  } else if (material == MaterialType::Water) {
    speed = name == "WaterAdditionalSilo" ? 2.0 : 10.0;
  } else {
    // Concrete, or no material prefix at all.
    panic("internal error: entered unreachable code");
  }
  Silo s;
  s.speed = speed;
  // Every branch that reaches here had a material, so dereferencing it cannot be empty.
  s.material = *material;
  return s;
}

void Silo::init_from_dict(std::string_view name, const json& entry) {
  patch_from_json_dict(name, entry);
  // The hose holds a non-negative amount; a negative capacity would make the hose limit meaningless.
  if (!(hose_capacity >= 0.0)) {
    // The negated test also catches NaN, which fails every comparison, so a NaN capacity is also
    // reset to 0.
    silo_log().warn("{}: hose_capacity {} is negative, using 0", name, hose_capacity);
    hose_capacity = 0.0;
  }
}

void Silo::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<Silo>(*this, fields(), name, entry, silo_log());
}

// Everything delivered is accepted in full, so a sender always sees its whole delivery as taken.
Contents Silo::add_contents(NodeMap& /*nodes*/, const Contents& c) {
  contents.add(c);
  return c;
}

SignalWrites Silo::tick(std::string_view /*name*/, NodeMap& nodes, double /*now*/, double dt, const SignalMap& io) {
  SignalWrites out;

  // 1. One-shot amount.
  if (overrides.amount_once) {
    // A positive one-shot value sets a finite remaining amount. Zero or a negative value removes
    // the limit. The slot is then cleared so it acts on a single tick.
    const double a = *overrides.amount_once;
    if (a > 0.0)
      amount = a;
    else
      amount.reset();
    overrides.amount_once.reset();
  }

  // 2-4. Gates.
  const double os = get_open_speed();
  // The ramp rates come through the getters, so overridden rates take effect on this tick.
  const double cs = get_close_speed();
  // This dereferences the name, so callers must pass only configured signals, as every use below
  // does.
  auto on = [&](const std::optional<std::string>& sig) { return io_read_i64(io, *sig) != 0; };
  // While the signal is on, the opening grows by open_speed times dt; otherwise it shrinks by
  // close_speed times dt. For example, open 0.2 with close speed 1.0 and dt 0.1 becomes 0.1 before
  // clamping.
  if (sig_open) open = clamp_opening(open + (on(sig_open) ? os : -cs) * dt);
  // The second gate follows its own signal if it has one. Otherwise it follows the main open
  // signal and the fast signal together, opening only while both are on. With neither
  // configuration it keeps its value.
  if (sig_open_b) {
    open_b = clamp_opening(open_b + (on(sig_open_b) ? os : -cs) * dt);
  } else if (sig_open && sig_fast) {
    open_b = clamp_opening(open_b + ((on(sig_open) && on(sig_fast)) ? os : -cs) * dt);
  }

  // 5, 6. End positions from the effective openings.
  const double o = get_open();
  const double ob = get_open_b();
  if (sig_is_closed) out[*sig_is_closed] = end_position(overrides.sig_is_closed_state, o <= 0.0);
  if (sig_is_open) out[*sig_is_open] = end_position(overrides.sig_is_open_state, o >= 1.0);
  if (sig_is_closed_b) out[*sig_is_closed_b] = end_position(overrides.sig_is_closed_b_state, ob <= 0.0);
  if (sig_is_open_b) out[*sig_is_open_b] = end_position(overrides.sig_is_open_b_state, ob >= 1.0);

  // 7. Hose. A negative or NaN capacity (only reachable through the slot) counts as no hose.
  const double sp = get_speed();
  // The hose fills at the pour speed while either gate is open at all, and drains at the backflow
  // rate once both are shut.
  const double rate = (o > 0.0 || ob > 0.0) ? sp : -get_hose_backflow_rate();
  double cap = get_hose_capacity();
  if (!(cap >= 0.0)) cap = 0.0;
  // The fill is kept between 0 and the capacity after each step.
  hose_fill += rate * dt;
  if (!(hose_fill >= 0.0)) hose_fill = 0.0;  // a NaN fill must not block the hose for good
  if (hose_fill > cap) hose_fill = cap;
  // The fill is read back through the getter, so an overridden fill decides below whether the hose
  // counts as full.
  const double fill = get_hose_fill();

  // 8, 9. Pour a fresh quantity of the silo's own material.
  double q = cap <= fill ? (o + ob) * sp * dt : 0.0;
  // Material flows only once the hose is full, and at once when the capacity is 0. For example,
  // opening 1 and opening_b 0.5 at speed 100 and dt 0.1 give 15, cut down to the remaining amount
  // when one is set.
  if (amount && *amount < q) q = *amount;
  if (q > 0.0) {
    const Contents accepted = add_contents_to(nodes, sink, Contents{{material, q}});
    // Only the part the sink accepted is taken off the amount, so a refused delivery leaves the
    // amount unchanged.
    if (amount) *amount -= accepted.total();
  }

  // 10. Level, rounded half away from zero, not limited.
  if (sig_level) out[*sig_level] = saturating_i64(std::round(get_level() * 8191.0));
  return out;
}

// For each probe that is both present and marked under, this records the pair (probe, sink before
// it), makes the probe the new sink, and clears the probe and its flag, so a second call returns
// nothing. With both probes and sink S, the pairs are (density, S) then (moisture, density), and
// the silo ends up pouring into the moisture probe.
std::vector<std::pair<std::string, std::string>> take_silo_under_probes(std::string& sink,
                                                                         std::optional<std::string>& density_probe,
                                                                         bool& density_probe_is_under,
                                                                         std::optional<std::string>& moisture_probe,
                                                                         bool& moisture_probe_is_under) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto take = [&](std::optional<std::string>& probe, bool& is_under) {
    if (!is_under || !probe) return;
    std::string p = std::move(*probe);
    probe.reset();
    pairs.emplace_back(p, sink);
    sink = std::move(p);
    is_under = false;
  };
  take(density_probe, density_probe_is_under);
  take(moisture_probe, moisture_probe_is_under);
  return pairs;
}

std::vector<std::pair<std::string, std::string>> Silo::take_under_probes() {
  return take_silo_under_probes(sink, density_probe, density_probe_is_under, moisture_probe, moisture_probe_is_under);
}

void Silo::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, silo_log());
}

// The info JSON holds the material name and every configured key. Delivered contents and overrides
// are not included; overrides come from get_overrides_json.
json Silo::get_info_json() const {
  json j = json::object();
  j["material"] = std::string(material_name(material));
  j["d"] = fields_to_json(*this, fields());
  return j;
}

json Silo::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
