#pragma once
// Gate decision shared by the two-signal actuators of bins and flow silos.
#include "kinds/simnode.hpp"

#include <optional>
#include <string>

namespace msim {

enum class GateMove { Open, Close, Hold };

// An open and a close output, either of which may be unconfigured. A gate with no signals
// opens; an open output that is on always wins; with both configured and both off it holds.
inline GateMove gate_decision(const std::optional<std::string>& sig_open, const std::optional<std::string>& sig_close,
                              const SignalMap& io) {
  const bool has_open = sig_open.has_value();
  const bool has_close = sig_close.has_value();
  const bool o = has_open && io_read_i64(io, *sig_open) != 0;
  const bool c = has_close && io_read_i64(io, *sig_close) != 0;
  if (!has_open) return (has_close && c) ? GateMove::Close : GateMove::Open;
  if (o) return GateMove::Open;
  if (!has_close) return GateMove::Close;
  return c ? GateMove::Close : GateMove::Hold;
}

// Limits a gate opening to [0, 1]: below 0 first, then above 1 (a NaN opening stays NaN).
inline double clamp_opening(double x) {
  if (x < 0.0) x = 0.0;
  if (x > 1.0) x = 1.0;
  return x;
}

}  // namespace msim
