// The weighing conveyor in place of the first aggregate bin, and the conveyors' timing.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <string>

namespace msim::config {
namespace {

// Shortest belt run, in seconds, that morph_to_conveyer accepts; a shorter longest silo distance
// is raised to this.
constexpr double kMinBeltSeconds = 5.0;

// Shortest text that reads back as the same double, never with an exponent: 5, 12.5.
std::string plain_number(double v) {
  // Fixed notation of the largest finite double has 309 integer digits, so this buffer holds any
  // value. If conversion does fail, std::to_string is used instead, which prints six decimals.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

// Returns none when the key is missing or its value is not a number. Integers come back as
// doubles.
std::optional<double> number_of(const json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Returns null when the name is absent or its value is not an object, so callers test the pointer
// before writing.
json* object_entry(json& tree, std::string_view name) {
  const auto it = tree.find(std::string(name));
  return it != tree.end() && it->is_object() ? &*it : nullptr;
}

// The belt length is the largest time_distance_to_conveyer_end among object nodes whose names
// contain "Silo", with a floor of 5. For example, distances of 3.5 and 4 give 5, while 7 gives 7.
json morph_to_conveyer(const json& tree, const json& bin) {
  double length = 0.0;
  for (const auto& [name, entry] : tree.items()) {
    if (name.find("Silo") == std::string::npos || !entry.is_object()) continue;
    if (const auto d = number_of(entry, "time_distance_to_conveyer_end"); d && *d > length) length = *d;
  }
  import_log().debug("max time_distance_to_conveyer_end is {}", plain_number(length));
  if (length < kMinBeltSeconds) {
    import_log().debug("length_sec too small, overriding to 5");
    length = kMinBeltSeconds;
  }

  // Gives null when the bin is not an object or lacks the key, so those keys are still written, as
  // null.
  auto copy = [&](std::string_view key) { return bin.is_object() ? bin.value(std::string(key), json()) : json(); };
  json conveyer = json::object();
  set(conveyer, "_type", "Conveyer");
  set(conveyer, "sink", copy("sink"));
  set(conveyer, "scale", copy("scale"));
  set(conveyer, "sig_start", copy("sig_open"));
  set(conveyer, "length_sec", length);
  for (const auto* key : {"capacity", "filling_delay", "close_delay", "sig_requirement", "sig_is_granted"})
    set(conveyer, key, copy(key));
  // Unlike the keys above, stop and not-running are written only when the bin has them. The gate's
  // close output becomes the stop output, and the closed input becomes not-running.
  if (auto stop = copy("sig_close"); !stop.is_null()) set(conveyer, "sig_stop", std::move(stop));
  if (auto not_running = copy("sig_is_closed"); !not_running.is_null())
    set(conveyer, "sig_is_not_running", std::move(not_running));
  return conveyer;
}

}  // namespace

json add_weighing_conveyer(ImportSources& sources, json tree) {
  const Ini& base = sources.base;
  const json no_sections = json::object();
  const json& sections = sources.param_sections ? *sources.param_sections : no_sections;

  // A missing or non-integer WeighingConveyer counts as 0.
  if (base.getint("General", "WeighingConveyer").value_or(0) != 0 && tree.contains("AggregateBin1")) {
    import_log().debug("morphing AggregateBin1 to weighing conveyer");
    json conveyer = morph_to_conveyer(tree, tree["AggregateBin1"]);
    set(tree, "AggregateBin1", std::move(conveyer));
  }

  // This runs whenever AggregateBin1 is a Conveyer, whether or not this call morphed it.
  if (json* belt = object_entry(tree, "AggregateBin1"); belt && belt->value("_type", json()) == "Conveyer") {
    set(*belt, "sig_fuse_malfunction", opt_str(get_di_sig(base, "I_WeighingCnvMalfunction")));
    // The belt's scale name picks its section from parameters.ini. For example, a Check_Duration
    // of 12 gives length_sec 10. The floor of 5 is not applied again here, so 6 gives 4.
    const auto scale = get_str(tree, "AggregateBin1", "scale");
    if (const auto section = scale ? sections.find(*scale) : sections.end();
        section != sections.end() && section->is_object()) {
      // The control system waits this long for the belt to run empty.
      if (const auto check = number_of(*section, "Check_Duration_Emptying_Weighing_Conveyer"))
        set(*belt, "length_sec", *check - 2.0);
      if (const auto delay = number_of(*section, "Delay_After_Stop_Of_Weighing_Conveyer"))
        set(*belt, "filling_delay", *delay);
    }
  }

  // Inside [Miscellaneous], both keys are written from whatever number_of finds. A missing key
  // therefore replaces the 5 set by add_conveyers with what opt_float makes of none.
  if (json* conveyer = object_entry(tree, "Conveyer1")) {
    set(*conveyer, "sig_fuse_malfunction", opt_str(get_di_sig(base, "I_CnvMalfunction")));
    if (const auto misc = sections.find("Miscellaneous"); misc != sections.end() && misc->is_object()) {
      set(*conveyer, "length_sec", opt_float(number_of(*misc, "Conveyer_Empty_Duration")));
      set(*conveyer, "autostop_timeout", opt_float(number_of(*misc, "Conveyer_Finish_Duration")));
    }
  }
  return tree;
}

}  // namespace msim::config
