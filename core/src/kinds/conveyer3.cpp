/*
 * Implements a passive store: every delivery is accumulated into `contents`, and the info JSON
 * reports the configured fields plus the accumulated total as "amount". Config goes in through the
 * field table, and the single `running` override through the slot table.
 */
#include "kinds/conveyer3.hpp"

#include "base/log.hpp"

#include <cmath>

namespace msim {

namespace {
spdlog::logger& log() { return logger("morviksimulator_core::conveyer3"); }
constexpr FieldDesc<Conveyer3> kFields[] = {
    field<&Conveyer3::running>("running"),
    field<&Conveyer3::sink>("sink"),
    field<&Conveyer3::scale>("scale"),
};
constexpr SlotDesc<Conveyer3Overrides> kSlots[] = {
    slot<&Conveyer3Overrides::running>("running"),
};
}  // namespace

std::span<const FieldDesc<Conveyer3>> Conveyer3::fields() { return kFields; }
std::span<const SlotDesc<Conveyer3Overrides>> Conveyer3::slots() { return kSlots; }

Conveyer3 Conveyer3::create(std::string_view) { return Conveyer3{}; }

// Uses the shared template directly, because this type declares no `patch_from_json_dict` of its
// own.
void Conveyer3::init_from_dict(std::string_view name, const json& entry) {
  patch_from_json_dict<Conveyer3>(*this, fields(), name, entry, log());
}

Contents Conveyer3::add_contents(NodeMap&, const Contents& c) {
  // Accepts everything, so the caller sees the whole delivery as taken.
  contents.add(c);
  return c;
}

void Conveyer3::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

json Conveyer3::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  const double total = contents.total();
  // A non-finite total is written as null, so "amount" never carries NaN or infinity.
  out["amount"] = std::isfinite(total) ? json(total) : json(nullptr);
  return out;
}

json Conveyer3::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
