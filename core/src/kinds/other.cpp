/*
 * Publishes four plant-status values as integer signals on each step. Each value comes from its
 * override slot when that slot is set, and from the configured field otherwise. The field table
 * drives loading configuration and the info "d" report, and the slot table drives override
 * requests and the overrides report. The tick ignores nodes, time and inputs. Two outputs are
 * inversions: a value of 0 writes 1 to the inverse signal, and any non-zero value writes 0.
 */
#include "kinds/other.hpp"

#include "base/log.hpp"

namespace msim {

namespace {
spdlog::logger& log() { return logger("morviksimulator_core::other"); }
// Each entry binds a configuration key to a member. init_from_dict and get_info_json both use this
// table, so a member left out here is neither loaded nor reported.
constexpr FieldDesc<Other> kFields[] = {
    field<&Other::powering_off>("powering_off"),
    field<&Other::freepath>("freepath"),
    field<&Other::other_malfunction>("other_malfunction"),
    field<&Other::cnv_fuse_ok>("cnv_fuse_ok"),
    field<&Other::sig_powering_off>("sig_powering_off"),
    field<&Other::sig_freepath>("sig_freepath"),
    field<&Other::sig_freepath_inv>("sig_freepath_inv"),
    field<&Other::sig_other_malfunction>("sig_other_malfunction"),
    field<&Other::sig_cnv_fuse_ok>("sig_cnv_fuse_ok"),
    field<&Other::sig_cnv_fuse_not_ok>("sig_cnv_fuse_not_ok"),
};
// Only the four status values can be overridden; the signal names cannot.
constexpr SlotDesc<OtherOverrides> kSlots[] = {
    slot<&OtherOverrides::powering_off>("powering_off"),
    slot<&OtherOverrides::freepath>("freepath"),
    slot<&OtherOverrides::other_malfunction>("other_malfunction"),
    slot<&OtherOverrides::cnv_fuse_ok>("cnv_fuse_ok"),
};
}  // namespace

std::span<const FieldDesc<Other>> Other::fields() { return kFields; }
std::span<const SlotDesc<OtherOverrides>> Other::slots() { return kSlots; }

Other Other::create(std::string_view) { return Other{}; }

void Other::init_from_dict(std::string_view name, const json& entry) {
  patch_from_json_dict<Other>(*this, fields(), name, entry, log());
}

SignalWrites Other::tick(std::string_view, NodeMap&, double, double, const SignalMap&) {
  SignalWrites out;
  // Outputs with no configured signal name are skipped. If two outputs share a name,
  // insert_or_assign keeps the later write.
  auto put = [&](const std::optional<std::string>& sig, std::int64_t v) {
    if (sig) out.insert_or_assign(*sig, v);
  };
  // Read once, so each signal and its inverse come from the same effective value.
  const std::int64_t freepath_now = get_freepath();
  const std::int64_t fuse_ok = get_cnv_fuse_ok();
  put(sig_powering_off, get_powering_off());
  put(sig_freepath, freepath_now);
  // Any non-zero value counts as true: freepath 2 gives an inverse of 0, and freepath 0 gives 1.
  put(sig_freepath_inv, freepath_now == 0 ? 1 : 0);
  put(sig_other_malfunction, get_other_malfunction());
  put(sig_cnv_fuse_ok, fuse_ok);
  put(sig_cnv_fuse_not_ok, fuse_ok == 0 ? 1 : 0);
  return out;
}

void Other::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, log());
}

json Other::get_info_json() const {
  json out = json::object();
  out["d"] = fields_to_json(*this, fields());
  return out;
}

json Other::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
