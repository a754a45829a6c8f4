// Conveyors, aggregate reservoirs, horn, traffic light, moisture probes and thermometers.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace msim::config {
namespace {

// "sig", "offset" and "coefficient" of an analog-input node.
void set_analog(json& entry, const ImportSources& sources, const std::optional<std::string>& sig) {
  // Both halves start empty, so when there is no signal, "offset" and "coefficient" are still
  // written, from empty values. The calibration comes from settings.ini, not base.ini.
  std::pair<std::optional<std::int64_t>, std::optional<double>> cal;
  if (sig) cal = get_ai_offset_coeff(sources.settings, *sig);
  set(entry, "sig", opt_str(sig));
  set(entry, "offset", opt_int(cal.first));
  set(entry, "coefficient", opt_float(cal.second));
}

}  // namespace

// Conveyor i takes the outputs and inputs named with its number. length_sec starts at 5 seconds;
// for Conveyer1, add_weighing_conveyer may later replace it with values from [Miscellaneous].
json add_conveyers(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  const std::int64_t count = get_count(base, "Structure", "Conveyers");
  import_log().debug("creating {} conveyers", count);
  MemberIndex nodes(tree);  // counts go up to the cap: setting through the tree walks every node
  // Numbers run from 1 to the count inclusive. For example, a count of 3 gives Conveyer1,
  // Conveyer2 and Conveyer3, and a count of 0 gives no conveyor.
  for (std::int64_t i = 1; i <= count; ++i) {
    json entry = json::object();
    set(entry, "_type", "Conveyer");
    set(entry, "sig_start", opt_str(get_do_sig(base, fmt::format("O_Cnv{}AGGon", i))));
    set(entry, "sig_stop", opt_str(get_do_sig(base, fmt::format("O_Cnv{}AGGoff", i))));
    set(entry, "sig_is_running", opt_str(get_di_sig(base, fmt::format("I_Cnv{}AGGon", i))));
    set(entry, "sig_is_empty", opt_str(get_di_sig(base, fmt::format("I_Cnv{}AGGempty", i))));
    set(entry, "length_sec", 5);
    nodes.set(fmt::format("Conveyer{}", i), std::move(entry));
  }
  return tree;
}

// These nodes are of kind Bin. Because their names contain "Reservoir", apply_sink_rules points
// each one at Mixer1 and leaves them out of its bin rule.
json add_reservoirs(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  const std::int64_t count = get_count(base, "Structure", "Reservoirs");
  import_log().debug("creating {} reservoirs", count);
  MemberIndex nodes(tree);  // counts go up to the cap: setting through the tree walks every node
  for (std::int64_t i = 1; i <= count; ++i) {
    // A bin: its name gives it aggregate.
    json entry = json::object();
    set(entry, "_type", "Bin");
    set(entry, "sig_open", opt_str(get_do_sig(base, fmt::format("O_Rsv{}AGGopen", i))));
    set(entry, "sig_is_closed", opt_str(get_di_sig(base, fmt::format("I_Rsv{}AGGclosed", i))));
    nodes.set(fmt::format("AggregateReservoir{}", i), std::move(entry));
  }
  return tree;
}

// When O_Horn is not wired, no node is added and the tree comes back unchanged.
json add_horn(ImportSources& sources, json tree) {
  auto sig = get_do_sig(sources.base, "O_Horn");
  if (!sig) return tree;
  import_log().debug("creating horn");
  set(tree, "TruckChangeHorn", json{{"_type", "Horn"}, {"sig_out", *sig}});
  return tree;
}

// As with the horn, the node exists only when O_Semaphore is wired, and it carries only the green
// output.
json add_semaphore(ImportSources& sources, json tree) {
  auto sig = get_do_sig(sources.base, "O_Semaphore");
  if (!sig) return tree;
  import_log().debug("creating semaphore");
  set(tree, "Semaphore1", json{{"_type", "Semaphore"}, {"sig_green", *sig}});
  return tree;
}

json add_moisture_probes(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  std::int64_t count = 0;
  // The test is whether getint holds a value. A MoistureProbes of 0 therefore counts as found. A
  // missing key, or one that is not a whole number, falls back to HumidityProbes.
  if (base.getint("Aggregate", "MoistureProbes")) {
    count = get_count(base, "Aggregate", "MoistureProbes");
  } else {
    import_log().warn("MoistureProbes not found, probably running old version of control. trying HumidityProbes");
    count = get_count(base, "Aggregate", "HumidityProbes");
  }
  import_log().debug("creating {} moisture probes", count);
  MemberIndex nodes(tree);  // counts go up to the cap: setting through the tree walks every node
  for (std::int64_t i = 1; i <= count; ++i) {
    // The input is tried under the new name first, then under the old one. If neither is wired,
    // sig stays empty and set_analog skips the calibration look-up.
    auto sig = get_ai_sig(base, fmt::format("Moisture_Probe{}", i));
    if (!sig) {
      import_log().warn(
          "Moisture_Probe{0} not found, probably running old version of control. trying Humidity_Probe{0}", i);
      sig = get_ai_sig(base, fmt::format("Humidity_Probe{}", i));
    }
    json entry = json::object();
    set(entry, "_type", "MoistureProbe");
    set_analog(entry, sources, sig);
    nodes.set(fmt::format("MoistureProbe{}", i), std::move(entry));
  }
  return tree;
}

json add_thermometers(ImportSources& sources, json tree) {
  // All of numbers 1 to 20 are scanned, and unwired ones are skipped, so nodes keep their input
  // numbers. For example, wired inputs 1 and 4 give Thermometer1 and Thermometer4.
  for (int i = 1; i <= 20; ++i) {
    auto sig = get_ai_sig(sources.base, fmt::format("Thermometer{}", i));
    if (!sig) continue;
    import_log().debug("creating thermometer {}", i);
    json entry = json::object();
    set(entry, "_type", "Thermometer");
    set_analog(entry, sources, sig);
    set(tree, fmt::format("Thermometer{}", i), std::move(entry));
  }
  return tree;
}

}  // namespace msim::config
