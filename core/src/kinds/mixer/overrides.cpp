/*
 * Declares which mixer overrides exist and how each one is named, reported and set. The slot table
 * binds each key text to one member of MixerOverrides. set_override looks the key up in that table
 * to store a value, and get_overrides_json walks the same table to report, so a key missing from
 * the table can be neither set nor shown. The per-switch list gets its own hand-written slot
 * because it holds one optional value per discharge-gate position, and tick_bay reads it index by
 * index in place of the computed switch state.
 */
#include "kinds/mixer/mixer.hpp"

#include <array>

namespace msim {
namespace {

// The per-switch list is reported but no request sets it.
SlotDesc<MixerOverrides> switch_states_slot(std::string_view key) {
  return SlotDesc<MixerOverrides>{key, SlotKind::Shown, nullptr, [](const MixerOverrides& o) -> json {
                                    // With no list at all, the slot reports null rather than an
                                    // empty array.
                                    if (!o.sigs_is_open_state) return nullptr;
                                    json a = json::array();
                                    // A position left unforced reports as null, so the array keeps
                                    // one entry per stored position; for example, the list {1,
                                    // none, 0} gives [1, null, 0].
                                    for (const auto& s : *o.sigs_is_open_state) a.push_back(s ? json(*s) : json(nullptr));
                                    return a;
                                  }};
}

// Requests and reports use these key texts, and each text is bound to one member.
const auto kSlots = std::to_array<SlotDesc<MixerOverrides>>({
    slot<&MixerOverrides::open>("open"),
    slot<&MixerOverrides::bay_creep_speed>("bay_creep_speed"),
    slot<&MixerOverrides::opening_speed>("opening_speed"),
    slot<&MixerOverrides::closing_speed>("closing_speed"),
    slot<&MixerOverrides::bay_cont_creep_speed>("bay_cont_creep_speed"),
    slot<&MixerOverrides::opening_cont_speed>("opening_cont_speed"),
    slot<&MixerOverrides::closing_cont_speed>("closing_cont_speed"),
    slot<&MixerOverrides::accel>("accel"),
    slot<&MixerOverrides::decel>("decel"),
    slot<&MixerOverrides::sig_is_closed_state>("sig_is_closed_state"),
    switch_states_slot("sigs_is_open_state"),
    slot<&MixerOverrides::open_cont>("open_cont"),
    slot<&MixerOverrides::sig_is_closed_cont_state>("sig_is_closed_cont_state"),
    slot<&MixerOverrides::is_running>("is_running"),
    slot<&MixerOverrides::level>("level"),
    slot<&MixerOverrides::is_cover_open>("is_cover_open"),
    slot<&MixerOverrides::is_safety_on>("is_safety_on"),
    slot<&MixerOverrides::is_motor_switch_off>("is_motor_switch_off"),
    slot<&MixerOverrides::rotation_ok>("rotation_ok"),
    slot<&MixerOverrides::consistency>("consistency"),
    slot<&MixerOverrides::moisture>("moisture"),
    slot<&MixerOverrides::is_lubricating>("is_lubricating"),
    slot<&MixerOverrides::is_lubrication_malfunction>("is_lubrication_malfunction"),
    slot<&MixerOverrides::is_lubricant_level_low>("is_lubricant_level_low"),
    slot<&MixerOverrides::is_washing_ready>("is_washing_ready"),
    slot<&MixerOverrides::washing_duration_short>("washing_duration_short"),
    slot<&MixerOverrides::washing_duration_long>("washing_duration_long"),
    slot<&MixerOverrides::is_washing_running>("is_washing_running"),
    slot<&MixerOverrides::is_washing_running_short>("is_washing_running_short"),
    slot<&MixerOverrides::is_washing_running_long>("is_washing_running_long"),
    slot<&MixerOverrides::washing_malfunction>("washing_malfunction"),
    slot<&MixerOverrides::inspection_flap_open>("inspection_flap_open"),
});

}  // namespace

std::span<const SlotDesc<MixerOverrides>> Mixer::slots() { return kSlots; }

void Mixer::set_override(std::string_view key, const Value& v) {
  // The shared helper does the lookup and decoding, and it gets the mixer's logger for its
  // messages.
  set_override_from_value(overrides, slots(), key, v, mixer::log());
}

json Mixer::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
