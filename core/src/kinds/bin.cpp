#include "kinds/bin.hpp"

#include "kinds/gate.hpp"
#include "base/log.hpp"
#include "kinds/node_enum.hpp"
#include "base/panic.hpp"

#include <algorithm>
#include <array>

namespace msim {
namespace {

spdlog::logger& bin_log() { return logger("morviksimulator_core::bin"); }

constexpr auto kFields = std::to_array<FieldDesc<Bin>>({
    field<&Bin::open>("open"),
    field<&Bin::pouring_speed>("pouring_speed"),
    field<&Bin::open_speed>("open_speed"),
    field<&Bin::close_speed>("close_speed"),
    field<&Bin::flush_speed>("flush_speed"),
    field<&Bin::pump_open>("pump_open"),
    field<&Bin::pump_open_speed>("pump_open_speed"),
    field<&Bin::pump_close_speed>("pump_close_speed"),
    field<&Bin::pump_is_flooded>("pump_is_flooded"),
    field<&Bin::is_granted>("is_granted"),
    field<&Bin::sig_open>("sig_open"),
    field<&Bin::sig_close>("sig_close"),
    field<&Bin::sig_open_state>("sig_open_state"),
    field<&Bin::sig_close_state>("sig_close_state"),
    field<&Bin::sig_flush>("sig_flush"),
    field<&Bin::sig_requirement>("sig_requirement"),
    field<&Bin::sig_is_open>("sig_is_open"),
    field<&Bin::sig_is_closed>("sig_is_closed"),
    field<&Bin::sig_pump_open>("sig_pump_open"),
    field<&Bin::sig_pump_close>("sig_pump_close"),
    field<&Bin::sig_pump_is_running>("sig_pump_is_running"),
    field<&Bin::sig_pump_is_flooded>("sig_pump_is_flooded"),
    field<&Bin::sig_is_granted>("sig_is_granted"),
    field<&Bin::capacity>("capacity"),
    field<&Bin::overflows_to>("overflows_to"),
    field<&Bin::sink>("sink"),
    field<&Bin::scale>("scale"),
});

constexpr auto kSlots = std::to_array<SlotDesc<BinOverrides>>({
    slot<&BinOverrides::open>("open"),
    slot<&BinOverrides::open_speed>("open_speed"),
    slot<&BinOverrides::close_speed>("close_speed"),
    slot<&BinOverrides::flush_speed>("flush_speed"),
    slot<&BinOverrides::pouring_speed>("pouring_speed"),
    slot<&BinOverrides::sig_is_open>("sig_is_open"),
    slot<&BinOverrides::sig_is_closed>("sig_is_closed"),
    slot<&BinOverrides::pump_open>("pump_open"),
    slot<&BinOverrides::pump_is_flooded>("pump_is_flooded"),
    slot<&BinOverrides::overflows_to>("overflows_to"),
    slot<&BinOverrides::_stuck_amount>("_stuck_amount"),
    slot<&BinOverrides::is_granted>("is_granted"),
});

// Gate and pump positions are kept within [0, 1]; a NaN position falls back to closed.
double clamp_unit(double x) { return std::min(1.0, std::max(0.0, x)); }

double move_by(double pos, GateMove m, double up, double down, double dt) {
  switch (m) {
    case GateMove::Open: return pos + up * dt;
    case GateMove::Close: return pos - down * dt;
    case GateMove::Hold: break;
  }
  return pos;
}

}  // namespace

std::span<const FieldDesc<Bin>> Bin::fields() { return kFields; }
std::span<const SlotDesc<BinOverrides>> Bin::slots() { return kSlots; }

Bin Bin::create(std::string_view name) {
  const auto material = material_from_prefixed_name(name);
  if (!material) panic("unable to determine bin material");
  double speed = 0.0;
  switch (*material) {
    case MaterialType::Admixture: speed = 1.0; break;
    case MaterialType::Aggregate: speed = 200.0; break;
    case MaterialType::Cement: speed = 60.0; break;
    case MaterialType::Water: speed = 20.0; break;
    case MaterialType::Concrete: panic("internal error: entered unreachable code");
  }
  bin_log().debug("{}: overriding pouring speed to {}", name, speed);
  Bin b;
  b.pouring_speed = speed;
  b.name = std::string(name);
  b.material = *material;
  return b;
}

void Bin::init_from_dict(std::string_view node_name, const json& entry) { patch_from_json_dict(node_name, entry); }

void Bin::patch_from_json_dict(std::string_view node_name, const json& entry) {
  msim::patch_from_json_dict<Bin>(*this, fields(), node_name, entry, bin_log());
}

double Bin::amount() const {
  const double total = contents.total();
  const auto& stuck = overrides._stuck_amount;
  return (stuck && *stuck > total) ? *stuck : total;
}

std::optional<double> Bin::get_pump_open() const {
  if (!sig_pump_open) return std::nullopt;
  return overrides.pump_open.value_or(pump_open);
}

std::optional<std::string> Bin::get_overflows_to() const {
  if (overrides.overflows_to) return overrides.overflows_to;
  return overflows_to;
}

std::optional<std::int64_t> Bin::get_is_granted() const {
  if (overrides.is_granted) return overrides.is_granted;
  return is_granted;
}

namespace {
// An overflow target must be a node other than the bin; warns when it is not.
bool names_other_node(std::string_view self, const NodeMap& nodes, const std::string& target) {
  if (target != self && nodes.find(target) != nodes.end()) return true;
  bin_log().warn("{}: overflows_to override {} names no other node, ignored", self, target);
  return false;
}
}  // namespace

void Bin::check_overflow_override(std::string_view self, const NodeMap& nodes) {
  // During its own step the bin is out of the map, so the map check alone also catches its own name.
  if (overrides.overflows_to && !names_other_node(self, nodes, *overrides.overflows_to)) {
    overrides.overflows_to.reset();
  } else if (overrides.overflows_to && overflow_loop == overrides.overflows_to) {
    // A node, but a delivery since the last step found it out of the map: it was the node
    // delivering into the bin (or one further up that chain). Overflowing into it would loop.
    bin_log().warn("{}: overflows_to override {} delivers into the bin (an overflow loop), refused", self,
                   *overrides.overflows_to);
    overrides.overflows_to.reset();
  }
  overflow_loop.reset();
}

std::optional<std::string> Bin::active_overflow(const NodeMap& nodes) {
  if (!capacity || !(amount() >= *capacity)) return std::nullopt;
  const auto& slot_target = overrides.overflows_to;
  if (slot_target && *slot_target != name && nodes.find(*slot_target) != nodes.end()) return slot_target;
  // An overridden target out of the map now is skipped and refused at the bin's next step (an
  // override from the web page must not end the program); the configured target is used meanwhile,
  // and one that is not in the map is the fatal error of add_contents_to.
  if (slot_target) overflow_loop = slot_target;
  return overflows_to;
}

Contents Bin::add_contents(NodeMap& nodes, const Contents& c) {
  if (gateless()) return add_contents_to(nodes, sink, c);
  if (auto target = active_overflow(nodes)) return add_contents_to(nodes, *target, c);
  contents.add(c);
  return c;
}

SignalWrites Bin::tick(std::string_view node_name, NodeMap& nodes, double /*now*/, double dt, const SignalMap& io) {
  SignalWrites out;
  check_overflow_override(node_name, nodes);

  // 1. What the gate outputs read (recorded only).
  if (sig_open) sig_open_state = io_read_i64(io, *sig_open);
  if (sig_close) sig_close_state = io_read_i64(io, *sig_close);

  // 2. Gate. The field moves even while the `open` slot is set.
  open = clamp_unit(move_by(open, gate_decision(sig_open, sig_close, io), get_open_speed(), get_close_speed(), dt));

  // 3. Flush water.
  if (sig_flush && io_read_i64(io, *sig_flush) != 0) {
    const Contents water{{MaterialType::Water, get_flush_speed() * dt}};
    if (gateless()) {
      add_contents_to(nodes, sink, water);  // what the sink refuses is dropped
    } else if (auto target = active_overflow(nodes)) {
      add_contents_to(nodes, *target, water);
    } else {
      contents.add(water);
    }
  }

  // 4. Grant.
  if (sig_requirement) is_granted = io_read_i64(io, *sig_requirement) != 0 ? 1 : 0;

  // 5, 6. Gate end positions.
  const double eff_open = get_open();
  if (sig_is_open) out[*sig_is_open] = overrides.sig_is_open.value_or(eff_open == 1.0 ? 1 : 0);
  if (sig_is_closed) out[*sig_is_closed] = overrides.sig_is_closed.value_or(eff_open == 0.0 ? 1 : 0);

  // 7, 8. Pump.
  pump_open = clamp_unit(
      move_by(pump_open, gate_decision(sig_pump_open, sig_pump_close, io), pump_open_speed, pump_close_speed, dt));
  const auto pump = get_pump_open();
  if (sig_pump_is_running) out[*sig_pump_is_running] = (pump && *pump > 0.0) ? 1 : 0;

  // 9, 10. Flooded.
  pump_is_flooded = (eff_open > 0.0 && amount() > 0.0) ? 1 : 0;
  if (sig_pump_is_flooded) out[*sig_pump_is_flooded] = overrides.pump_is_flooded.value_or(pump_is_flooded) != 0 ? 1 : 0;

  // 11. Grant report.
  if (sig_is_granted) {
    const auto g = get_is_granted();
    out[*sig_is_granted] = (g && *g != 0) ? 1 : 0;
  }

  // 12. Pour, in every step (an empty share included).
  double rate = get_pouring_speed() * eff_open;
  if (pump) rate *= (*pump > 0.0) ? 1.0 : 0.01;
  const Contents share = contents.to_go(rate * dt);
  const Contents accepted = add_contents_to(nodes, sink, share);
  contents.subtract(accepted);
  return out;
}

void Bin::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, bin_log());
}

bool Bin::override_refused(std::string_view self, const NodeMap& nodes, std::string_view key, const Value& v) {
  if (key != "overflows_to") return false;
  const auto target = v.as_opt_string();
  return target && !names_other_node(self, nodes, *target);  // no text: empties the slot
}

json Bin::get_info_json() const {
  json j = json::object();
  j["d"] = fields_to_json(*this, fields());
  j["amount"] = amount();
  j["contents"] = contents.to_json();
  return j;
}

json Bin::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
