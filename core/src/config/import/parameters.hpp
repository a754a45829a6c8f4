#pragma once
// parameters.ini: the control system's operating parameters per piece of equipment, renamed to the
// keys of the node kinds.
#include "base/lib.hpp"
#include "config/import/stages.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace msim::config {

// Node kind -> (node key, parameters.ini key), in the order they are copied.
using ParamTable = std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>>;

// The sections of parameters.ini by the node they belong to. Fatal when the file cannot be read or
// parsed.
ParamSections parameters_from_ini_f(const std::string& path, const SiloBinLinks& links);
ParamSections parameters_from_ini(const Ini& parameters, const SiloBinLinks& links);

// A parameter value: with a "." a real (null when not finite), else an integer; none when it reads
// as neither.
std::optional<json> from_str_param(std::string_view value);

const ParamTable& legacy_params_map();

// node name -> the node's parameters under its kind's keys, for the nodes of the tree.
json from_legacy_params(const json& tree, const ParamSections& sections);

// Probe and thermometer numbers into the names of those nodes.
void fill_probes(json& params);

}  // namespace msim::config
