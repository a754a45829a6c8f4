#pragma once
// The signal map: plant signal name -> value, shared by the nodes, the simulator and the link.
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

// A signal's value, 0 when absent.
std::int64_t io_read_i64(const SignalMap& io, std::string_view name);
// The same value as a double, unscaled.
double io_read_f64(const SignalMap& io, std::string_view name);

}  // namespace msim
