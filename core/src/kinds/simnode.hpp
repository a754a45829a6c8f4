#pragma once
// What every node kind shares: the signal map, the node map and material delivery between nodes.
#include "lib.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace msim {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Signal name -> value (digital 0/1, analog raw counts).
using SignalMap = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;
// The signals one node wrote in one step; a later write of the same name replaces the earlier.
using SignalWrites = SignalMap;

class NodeEnum;  // node_enum.hpp
using NodeMap = std::unordered_map<std::string, NodeEnum, StringHash, std::equal_to<>>;

// A signal's value, 0 when absent.
std::int64_t io_read_i64(const SignalMap& io, std::string_view name);
// The same value as a double, unscaled.
double io_read_f64(const SignalMap& io, std::string_view name);

// Delivers `c` to the node `name` and returns the part it accepted. A name that is not in the
// map (including the node that is stepping, which is out of the map) is fatal.
Contents add_contents_to(NodeMap& nodes, std::string_view name, const Contents& c);

}  // namespace msim
