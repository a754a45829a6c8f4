/*
 * Models a dosing funnel whose gate snaps between closed and fully open. It stores deliveries and
 * flush water only when an open signal is configured; otherwise it passes them straight to its
 * sink. Each tick updates the gate from the open and close signals, adds or forwards flush water,
 * and writes every closed output with one value. It then offers a share of the stored contents to
 * the sink and keeps whatever is refused. The info output nests the keyed fields under "d" and
 * adds the total and the contents.
 */
#include "kinds/funnel.hpp"

#include "base/log.hpp"
#include "kinds/node_enum.hpp"

#include <array>
#include <cmath>

namespace msim {
namespace {

spdlog::logger& funnel_log() { return logger("morviksimulator_core::funnel"); }

constexpr auto kFields = std::to_array<FieldDesc<Funnel>>({
    field<&Funnel::open>("open"),
    field<&Funnel::pouring_speed>("pouring_speed"),
    field<&Funnel::flush_speed>("flush_speed"),
    field<&Funnel::sig_open>("sig_open"),
    field<&Funnel::sig_close>("sig_close"),
    field<&Funnel::sig_flush>("sig_flush"),
    field<&Funnel::sig_is_closed>("sig_is_closed"),
    field<&Funnel::sigs_is_closed>("sigs_is_closed"),
    field<&Funnel::sink>("sink"),
    field<&Funnel::scale>("scale"),
});

constexpr auto kSlots = std::to_array<SlotDesc<FunnelOverrides>>({
    slot<&FunnelOverrides::open>("open"),
});

// An unconfigured signal reads as off.
bool is_on(const std::optional<std::string>& sig, const SignalMap& io) { return sig && io_read_i64(io, *sig) != 0; }

}  // namespace

std::span<const FieldDesc<Funnel>> Funnel::fields() { return kFields; }
std::span<const SlotDesc<FunnelOverrides>> Funnel::slots() { return kSlots; }

Funnel Funnel::create(std::string_view /*name*/) { return Funnel{}; }

void Funnel::init_from_dict(std::string_view name, const json& entry) { patch_from_json_dict(name, entry); }

void Funnel::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<Funnel>(*this, fields(), name, entry, funnel_log());
}

// When not storing, it returns what the sink accepted, so the sender learns how much was refused.
Contents Funnel::add_contents(NodeMap& nodes, const Contents& c) {
  if (!stores()) return add_contents_to(nodes, sink, c);
  contents.add(c);
  return c;
}

SignalWrites Funnel::tick(std::string_view /*name*/, NodeMap& nodes, double /*now*/, double dt, const SignalMap& io) {
  SignalWrites out;

  // 1, 2. The gate jumps between its two end positions; it tests the field, not the slot.
  if (is_on(sig_open, io) && open == 0.0) {
    funnel_log().info("funnel: opening funnel");
    open = 1.0;
  } else if (is_on(sig_close, io) && open != 0.0) {
    funnel_log().info("funnel: closing funnel");
    open = 0.0;
  }

  // 3. Flush water: kept while the funnel stores, else handed on (what the sink refuses is dropped).
  if (is_on(sig_flush, io)) {
    // With flush_speed 1.0 and dt 0.5, this adds 0.5 of water in the step.
    const Contents water{{MaterialType::Water, flush_speed * dt}};
    if (stores())
      contents.add(water);
    else
      add_contents_to(nodes, sink, water);
  }

  // 4, 5. Closed outputs, all with one value.
  const double eff_open = get_open();
  // Closed only at exactly 0; an override opening of 0.5 reports 0 on every closed output.
  const std::int64_t closed = eff_open == 0.0 ? 1 : 0;
  if (sig_is_closed) out.insert_or_assign(*sig_is_closed, closed);
  for (const auto& name : sigs_is_closed) out.insert_or_assign(name, closed);

  // 6. Pour, in every step (an empty share included).
  const Contents accepted = add_contents_to(nodes, sink, contents.to_go(eff_open * pouring_speed * dt));
  // Only the accepted part leaves; the rest stays for the next step.
  contents.subtract(accepted);
  return out;
}

void Funnel::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, funnel_log());
}

json Funnel::get_info_json() const {
  json j = json::object();
  j["d"] = fields_to_json(*this, fields());
  const double total = contents.total();
  // A non-finite total is written as null, since JSON has no NaN or infinity.
  j["amount"] = std::isfinite(total) ? json(total) : json(nullptr);
  j["contents"] = contents.to_json();
  return j;
}

json Funnel::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
