#pragma once
// What every node kind shares: the node map and material delivery between nodes.
#include "base/lib.hpp"
#include "base/signal_map.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace msim {

class NodeEnum;  // kinds/node_enum.hpp
using NodeMap = std::unordered_map<std::string, NodeEnum, StringHash, std::equal_to<>>;

// Delivers `c` to the node `name` and returns the part it accepted. A name that is not in the
// map (including the node that is stepping, which is out of the map) is fatal.
Contents add_contents_to(NodeMap& nodes, std::string_view name, const Contents& c);

}  // namespace msim
