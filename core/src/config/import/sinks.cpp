// Where reservoirs, conveyors and bins deliver: along the material path to the mixer.
#include "config/import/helpers.hpp"
#include "config/import/stages.hpp"

#include <spdlog/spdlog.h>

#include <vector>

namespace msim::config {
namespace {

bool has_node(const json& tree, std::string_view name) { return tree.contains(std::string(name)); }

void set_sink(MemberIndex& nodes, const std::string& node, const std::string& sink, std::string_view verb) {
  import_log().debug("{} sink of {} to {}", verb, node, sink);
  set(*nodes.find(node), "sink", sink);
}

}  // namespace

json apply_sink_rules(ImportSources&, json tree) {
  MemberIndex nodes(tree);  // a look-up in the tree itself walks every node
  // Reservoirs first: a reservoir keeps this sink whatever the bin rule below says.
  std::vector<std::string> reservoirs;
  for (const auto& [name, entry] : tree.items())
    if (entry.is_object() && name.find("Reservoir") != std::string::npos) reservoirs.push_back(name);
  for (const auto& name : reservoirs) set_sink(nodes, name, "Mixer1", "setting");

  const bool lift = has_node(tree, "Lift1");
  const bool reservoir = has_node(tree, "AggregateReservoir1");
  for (const auto& name : node_names_of_kind(tree, "Conveyer"))
    set_sink(nodes, name, lift ? "Lift1" : reservoir ? "AggregateReservoir1" : "Mixer1", "setting");

  const bool conveyer = has_node(tree, "Conveyer1");
  for (const auto& name : node_names_of_kind(tree, "Bin")) {
    if (name.find("Reservoir") != std::string::npos) continue;
    if (name.rfind("Aggregate", 0) == 0) {
      if (conveyer)
        set_sink(nodes, name, "Conveyer1", "overriding");
      else if (lift)
        set_sink(nodes, name, "Lift1", "overriding");
      else
        set_sink(nodes, name, "Mixer1", "setting");
    } else if (name.rfind("Admixture", 0) == 0) {
      // An admixture bin pours into the water bin its target names, else straight into the mixer.
      const auto target = get_str(nodes.find(name), "_target");
      const std::string sink = target == "W1" ? "WaterBin1" : target == "W2" ? "WaterBin2" : "Mixer1";
      set_sink(nodes, name, sink, "overriding");
      remove_member(*nodes.find(name), "_target");
    } else {
      set_sink(nodes, name, "Mixer1", "setting");
    }
  }
  return tree;
}

}  // namespace msim::config
