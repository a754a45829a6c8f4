/*
 * Named signal reads from a SignalMap; the transparent hash lets lookup take a string_view without
 * building a string.
 */
#include "base/signal_map.hpp"

namespace msim {

std::int64_t io_read_i64(const SignalMap& io, std::string_view name) {
  auto it = io.find(name);
  return it == io.end() ? 0 : it->second;
}

double io_read_f64(const SignalMap& io, std::string_view name) {
  return static_cast<double>(io_read_i64(io, name));
}

}  // namespace msim
