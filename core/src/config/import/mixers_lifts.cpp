// Mixers and skip hoists.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace msim::config {

json add_mixers(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  const std::int64_t count = get_count(base, "Structure", "Mixers");
  import_log().debug("creating {} mixers", count);
  MemberIndex nodes(tree);  // counts go up to the cap: setting through the tree walks every node

  // Plant-wide signals and settings: every mixer gets the same.
  const auto consistency = get_ai_sig(base, "Consistency");
  const auto moisture = get_ai_sig(base, "Moisture_Probe_Mixer");
  using Calibration = std::pair<std::optional<std::int64_t>, std::optional<double>>;
  // The calibration is looked up once for the whole plant, by the last two characters of the
  // signal name; both parts stay empty when the probe is not connected.
  const Calibration consistency_cal = consistency ? get_ai_offset_coeff(sources.settings, *consistency) : Calibration{};
  const Calibration moisture_cal = moisture ? get_ai_offset_coeff(sources.settings, *moisture) : Calibration{};
  auto filter_clean = get_do_sig(base, "O_OpenDiffuser");
  // O_OpenDiffuser wins; O_FilterShakeOff is used only when the first is not connected.
  if (!filter_clean) filter_clean = get_do_sig(base, "O_FilterShakeOff");

  for (std::int64_t i = 1; i <= count; ++i) {
    // The key is a runtime string, so fmt::runtime is needed; "{}" takes the mixer number:
    // "O_Mxr{}on" with i = 2 gives O_Mxr2on.
    auto dos = [&](const char* key) { return opt_str(get_do_sig(base, fmt::format(fmt::runtime(key), i))); };
    auto dis = [&](const char* key) { return opt_str(get_di_sig(base, fmt::format(fmt::runtime(key), i))); };
    // Only the connected ones of the semi-open and open inputs are collected, in that order; with
    // neither connected the array is empty, not null.
    json is_open = json::array();
    for (const char* key : {"I_Mxr{}semi", "I_Mxr{}opened"})
      if (auto sig = get_di_sig(base, fmt::format(fmt::runtime(key), i))) is_open.push_back(*sig);

    json entry = json::object();
    set(entry, "_type", "Mixer");
    set(entry, "sig_start", dos("O_Mxr{}on"));
    set(entry, "sig_stop", dos("O_Mxr{}off"));
    set(entry, "sig_open", dos("O_Mxr{}open"));
    set(entry, "sig_close", dos("O_Mxr{}close"));
    set(entry, "sig_is_running", dis("I_Mxr{}on"));
    set(entry, "sigs_is_open", std::move(is_open));
    set(entry, "sig_is_closed", dis("I_Mxr{}closed"));
    set(entry, "sig_is_cover_open", dis("I_Mxr{}coverOpened"));
    set(entry, "sig_lubricate", dos("O_Mxr{}lubricating"));
    set(entry, "sig_exhaust", opt_str(get_do_sig(base, "O_Exhaust")));
    set(entry, "sig_consistency", opt_str(consistency));
    set(entry, "consistency_coefficient", opt_float(consistency_cal.second));
    set(entry, "consistency_offset", opt_int(consistency_cal.first));
    set(entry, "sig_moisture", opt_str(moisture));
    set(entry, "moisture_coefficient", opt_float(moisture_cal.second));
    set(entry, "moisture_offset", opt_int(moisture_cal.first));
    set(entry, "sink", "Final");
    set(entry, "consistency_is_decimal", opt_int(base.getint("General", "ConsistencyIsDecimal")));
    set(entry, "continuing_closing_of_bay", opt_int(base.getint("General", "ContinuingClosingOfBay")));
    set(entry, "hydraulic_bay", opt_int(base.getint("General", "HydraulicBay")));
    // With neither output connected the key is left out entirely instead of being set to null.
    if (filter_clean) set(entry, "sigs_filter_clean", json::array({*filter_clean}));
    // An existing Mixer{i} is replaced whole and keeps its place in the tree.
    nodes.set(fmt::format("Mixer{}", i), std::move(entry));
  }
  return tree;
}

json add_lifts(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  const std::int64_t count = get_count(base, "Structure", "Lifts");
  import_log().debug("creating {} lifts", count);
  MemberIndex nodes(tree);  // counts go up to the cap: setting through the tree walks every node

  for (std::int64_t i = 1; i <= count; ++i) {
    auto dos = [&](const char* key) { return opt_str(get_do_sig(base, fmt::format(fmt::runtime(key), i))); };
    auto dis = [&](const char* key) { return opt_str(get_di_sig(base, fmt::format(fmt::runtime(key), i))); };
    // A positive channel fills the first part of the pair, a negative one the second, so each
    // input feeds exactly one of its two keys.
    auto split = [&](const char* key) { return sig_to_pos_and_neg(get_di_sig(base, fmt::format(fmt::runtime(key), i))); };
    const auto [fuse_ok, fuse_not_ok] = split("I_Lft{}fuseOK");
    // The rope input's plain form means the rope is loose.
    const auto [rope_loose, rope_not_loose] = split("I_Lft{}rope");
    // The safety-zone input is on while the zone is clear: its plain form is the door-not-open signal.
    const auto [zone_ok, zone_not_ok] = split("I_Lft{}zoneOK");

    json entry = json::object();
    set(entry, "_type", "Lift");
    set(entry, "sig_go_up", dos("O_Lft{}up"));
    set(entry, "sig_go_down", dos("O_Lft{}down"));
    set(entry, "sig_go_wait", dos("O_Lft{}wait"));
    set(entry, "sig_vibrator", dos("O_Lft{}vibration"));
    set(entry, "sig_is_down", dis("I_Lft{}bottom"));
    set(entry, "sig_is_waiting", dis("I_Lft{}wait"));
    set(entry, "sig_is_up", dis("I_Lft{}top"));
    set(entry, "sig_is_total", dis("I_Lft{}total"));
    set(entry, "sig_is_rope_loose", opt_str(rope_loose));
    set(entry, "sig_is_not_rope_loose", opt_str(rope_not_loose));
    set(entry, "sig_is_door_open", opt_str(zone_not_ok));
    set(entry, "sig_is_not_door_open", opt_str(zone_ok));
    set(entry, "sig_is_fuse_ok", opt_str(fuse_ok));
    set(entry, "sig_is_not_fuse_ok", opt_str(fuse_not_ok));
    set(entry, "wait_with_top", opt_int(base.getint("General", "WaitWithTop")));
    set(entry, "sink", "Mixer1");
    nodes.set(fmt::format("Lift{}", i), std::move(entry));
  }
  return tree;
}

}  // namespace msim::config
