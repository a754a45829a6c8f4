// parameters.ini merged into the nodes it names.
#include "config/import/parameters.hpp"

#include "config/import/helpers.hpp"
#include "config/textfile.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace msim::config {
namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are kept: "a__b" gives a, "", b, and n separators always give n + 1 parts.
  for (auto at = text.find(sep); at != std::string_view::npos; at = text.find(sep, start)) {
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

// "Cement_Bin1" becomes "CementBin1".
std::string without(std::string_view text, char c) {
  std::string out;
  for (char ch : text)
    if (ch != c) out.push_back(ch);
  return out;
}

// `text` without its first `n` characters. Names count characters, not bytes: the INI reader
// gives UTF-8, where a letter such as "ö" takes two bytes.
std::string_view drop_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (; n > 0 && at < text.size(); --n) {
    std::size_t length = 0;
    text::decode_at(text, at, length);
    // The position advances by the byte length decode_at reports for the character there.
    at += length;
  }
  // Dropping more characters than the text has gives an empty view.
  return text.substr(at);
}

// The node a section belongs to; none when the section is not used.
std::optional<std::string> node_of_section(const std::string& section, const SiloBinLinks& links) {
  if (section == "General") return std::nullopt;
  if (section.find("_Bin") != std::string::npos && section.find("_Silo") != std::string::npos) {
    const auto parts = split(section, '_');
    if (parts.size() < 3) return without(section, '_');
    // material_BinB_SiloS
    if (text::count_code_points(parts[1]) < 3 || text::count_code_points(parts[2]) < 4) {
      import_log().warn("[{}] in parameters.ini: cannot tell the bin and the silo from the name, skipping", section);
      return std::nullopt;
    }
    const std::string& material = parts[0];
    // For "Cement_Bin1_Silo2", dropping 3 and 4 characters leaves "1" and "2", so the node is
    // CementSilo2. Text after the prefix that is not a number reads as 0.
    const std::int64_t bin = Ini::parse_int(drop_chars(parts[1], 3)).value_or(0);
    const std::int64_t silo = Ini::parse_int(drop_chars(parts[2], 4)).value_or(0);
    // With no links, every bin section for a silo applies, and the last one read replaces the
    // others in by_node.set.
    if (!links.empty()) {
      // Only the section of the bin the silo really pours into applies.
      const auto link = links.find({material, silo});
      if (link == links.end() || link->second != bin) return std::nullopt;
    }
    return fmt::format("{}Silo{}", material, silo);
  }
  // "Lift" and "Mixer" name the first node of their kind.
  if (section == "Lift" || section == "Mixer") return section + "1";
  // "Cement_Bin1" has no "_Silo", so it lands here as CementBin1.
  return without(section, '_');
}

}  // namespace

std::optional<json> from_str_param(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // A dot alone decides the type: "1.5" is a real, and "2" goes only to parse_int as a whole
  // number.
  if (value.find('.') != std::string_view::npos) {
    const auto v = Ini::parse_float(value);
    if (!v) return std::nullopt;
    // A parsed non-finite value is kept as a null member, not dropped.
    return std::isfinite(*v) ? json(*v) : json(nullptr);
  }
  if (const auto v = Ini::parse_int(value)) return json(*v);
  return std::nullopt;
}

ParamSections parameters_from_ini(const Ini& parameters, const SiloBinLinks& links) {
  ParamSections sections = json::object();
  MemberIndex by_node(sections);  // a section per bin and silo at the count cap
  for (const auto& section : parameters.sections()) {
    const auto node = node_of_section(section, links);
    if (!node) continue;
    json values = json::object();
    // A repeated section reads the keys of its first occurrence.
    for (const auto& [key, text] : parameters.section_iter(section))
      if (auto v = from_str_param(text)) set(values, key, std::move(*v));
    // A later section that maps to the same node replaces the earlier one whole.
    by_node.set(*node, std::move(values));
  }
  return sections;
}

ParamSections parameters_from_ini_f(const std::string& path, const SiloBinLinks& links) {
  return parameters_from_ini(Ini::load(path), links);
}

const ParamTable& legacy_params_map() {
  // The table is built once, on first use.
  static const ParamTable table = [] {
    struct Row {
      std::vector<std::string_view> kinds;
      std::string_view node_key;
      std::string_view ini_key;
    };
    const Row rows[] = {
        {{"Mixer", "LiftedMixer"}, "volume", "Volume"},
        {{"Mixer", "LiftedMixer"}, "consistency_empty", "Consistency_Maximum"},
        {{"Mixer", "LiftedMixer"}, "consistency_full", "Consistency_Minimum"},
        {{"Mixer", "LiftedMixer"}, "autostop_timeout", "Idle_Duration"},
        {{"Mixer", "LiftedMixer"}, "horn_duration", "Horn_Duration"},
        {{"Mixer", "LiftedMixer"}, "semaphore_duration", "Semaphore_Duration"},
        {{"Mixer"}, "horn_and_semaphore_delay", "HornAndSemaphoreDelay"},
        {{"Mixer", "LiftedMixer"}, "start_impulse_duration", "Pulse_Duration"},
        {{"Mixer", "LiftedMixer"}, "vibration", "Vibration"},
        {{"Mixer", "LiftedMixer"}, "vibration_duration", "Vibration_Duration"},
        {{"Mixer", "LiftedMixer"}, "first_pour_confirm", "FirstPour_Confirm"},
        {{"Mixer"}, "additional_opening_duration_in_last_batch", "Additional_Mixer_Opening_Duration_In_Last_Batch"},
        {{"Mixer"}, "lubrication_automatic", "Lubricating_Automatic"},
        {{"Mixer"}, "lubrication_duration", "Lubricating_Duration"},
        {{"Mixer"}, "_lubrication_interval_hours", "Lubricating_Interval"},
        {{"Mixer"}, "lubrication_pulse_max", "Lubricating_Pulse_Max"},
        {{"Mixer"}, "filter_clean_delay", "Diffuser_Open_Delay"},
        {{"Mixer"}, "filter_clean_duration", "Diffuser_Open_Duration"},
        {{"Mixer"}, "automatic_reduction_return", "AutomaticReductionReturn"},
        {{"Mixer"}, "maintenance_interval_hours", "Maintenance_Interval"},
        {{"Lift"}, "vibrate_after", "Vibration_Start_Delay"},
        {{"Lift", "LiftedMixer"}, "check_run_duration", "Check_Run_Duration"},
        {{"Lift"}, "coming_down_delay", "Coming_Down_Delay"},
        {{"Lift", "LiftedMixer"}, "wait_in_waiting_duration", "Waiting_Point_Min_Duration"},
        {{"Lift"}, "start_delay", "Start_Delay"},
        {{"Lift"}, "start_delay_of_first_batch", "Start_Delay_Of_First_Batch"},
        {{"Lift"}, "maintenance_interval_strokes", "Lift_Maintenance_Interval"},
        {{"Scale", "Flowmeter"}, "range", "Range"},
        {{"Scale", "Flowmeter"}, "steadying_duration", "Quiet_Duration"},
        {{"Scale", "Flowmeter"}, "empty_threshold", "Tolerance_Zero"},
        {{"Scale"}, "tolerance", "Tolerance"},
        {{"Silo", "FlowSilo"}, "humidity_theoretical", "Humidity_Theoretical"},
        {{"Silo", "FlowSilo"}, "_moisture_probe_number", "HumidityProbe_Number"},
        {{"Silo", "FlowSilo"}, "temperature", "Temperature"},
        {{"Silo", "FlowSilo"}, "_thermometer_number", "Thermometer_Number"},
        {{"Silo", "FlowSilo"}, "density_current", "Density_Current"},
        {{"Silo", "FlowSilo"}, "density_average", "Density_Average"},
        {{"Silo", "FlowSilo"}, "time_distance_to_conveyer_end", "TimeDistanceToConveyerEnd"},
        {{"Silo", "FlowSilo"}, "measure_increment_volume_delay", "MeasureIncrement_Volume_Delay"},
        {{"Silo", "FlowSilo"}, "fine_dosing_threshold", "Batch_Fine"},
        {{"Silo", "FlowSilo"}, "vibration_automatic", "Vibration_Automatic"},
        {{"Silo", "FlowSilo"}, "vibrate_after", "Vibration_Start_Delay"},
        {{"Silo", "FlowSilo"}, "aeration_automatic", "Ripple_Automatic"},
        {{"Silo", "FlowSilo"}, "aerate_after", "Ripple_Start_Delay"},
        {{"Silo", "FlowSilo"}, "automatic_pour_retries", "AutomaticPourRetries"},
        {{"Bin", "QRBBin"}, "capacity", "Capacity"},
        {{"Bin"}, "flush_weight", "Flush_Weight"},
        {{"Bin"}, "flush_duration", "Flush_Duration"},
        {{"Bin", "QRBBin"}, "filling_delay", "Filling_Delay"},
        {{"Bin", "QRBBin"}, "close_delay", "Close_Delay"},
        {{"Bin"}, "addition_order", "Addition_Order"},
        {{"Bin"}, "vibration_amount", "Vibration_Amount"},
    };
    ParamTable t;
    for (const auto& row : rows)
      for (const auto kind : row.kinds) t[std::string(kind)].emplace_back(row.node_key, row.ini_key);
    return t;
  }();
  return table;
}

json from_legacy_params(const json& tree, const ParamSections& sections) {
  const ParamTable& table = legacy_params_map();
  // Look-ups in the ordered objects themselves would walk every section and node.
  std::unordered_map<std::string_view, const json*> section_of;
  // The views point into the member names of sections, which stays unchanged for the whole call.
  for (const auto& [name, section] : sections.items()) section_of.emplace(name, &section);
  json result = json::object();
  MemberIndex results(result);
  for (const auto& [name, entry] : tree.items()) {
    if (!entry.is_object()) continue;
    const auto k_hint = entry.find("_params_from_k");
    // _params_from_k redirects the section: a flowmeter made for a gateless bin reads the section
    // of that bin's scale.
    const std::string k = k_hint != entry.end() && k_hint->is_string() ? k_hint->get<std::string>() : name;
    std::string t;
    // _params_from_type picks the rows, so such a flowmeter takes the Scale rows, tolerance
    // included, not the Flowmeter ones.
    if (const auto hint = entry.find("_params_from_type"); hint != entry.end() && hint->is_string())
      t = hint->get<std::string>();
    else if (const auto type = entry.find("_type"); type != entry.end() && type->is_string())
      t = type->get<std::string>();
    else
      continue;
    const auto rows = table.find(t);
    const auto found = section_of.find(k);
    if (rows == table.end() || found == section_of.end() || !found->second->is_object()) continue;
    const json& section = *found->second;
    json* params = nullptr;
    for (const auto& [node_key, ini_key] : rows->second) {
      const auto value = section.find(ini_key);
      if (value == section.end()) continue;
      // The result member is created on the first key found, so a node whose section has none of
      // its keys gets no member at all.
      if (!params) params = &results.set(name, json::object());
      set(*params, node_key, *value);
    }
  }
  fill_probes(result);
  return result;
}

void fill_probes(json& params) {
  for (auto& [name, object] : params.items()) {
    for (const auto& [hint, key, prefix] : {std::tuple{"_moisture_probe_number", "moisture_probe", "MoistureProbe"},
                                            std::tuple{"_thermometer_number", "thermometer", "Thermometer"}}) {
      const auto it = object.find(hint);
      if (it == object.end()) continue;
      // The value is copied first, because remove_member moves the last member into the hint's
      // slot.
      const json number = *it;
      remove_member(object, hint);
      // A non-numeric hint is removed without setting the key.
      if (!number.is_number()) continue;
      // Only a whole-number value goes in directly: a stored 3 under _thermometer_number becomes
      // thermometer "Thermometer3".
      const std::int64_t n = number.is_number_float() ? saturating_i64(number.get<double>())
                             : number.is_number_unsigned() ? saturating_i64(static_cast<double>(number.get<std::uint64_t>()))
                                                           : number.get<std::int64_t>();
      set(object, key, fmt::format("{}{}", prefix, n));
    }
  }
}

json merge_parameters(ImportSources& sources, json tree) {
  // The sections are kept in sources as well as being merged into the tree.
  sources.param_sections = parameters_from_ini_f(sources.parameters_path, sources.silo_bin_links);
  // Through merge_deep, a parameter replaces a tree member of the same name, and nested objects
  // merge member by member.
  merge_deep(tree, from_legacy_params(tree, *sources.param_sections));
  return tree;
}

}  // namespace msim::config
