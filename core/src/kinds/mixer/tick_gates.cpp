// The discharge gate (positions 0..n with one switch per position), the continuous gate (an
// analog position) and the pour through both into the sink.
#include "kinds/mixer/mixer.hpp"

#include "kinds/node_enum.hpp"

namespace msim {
namespace {

// Whether lo..hi can limit a value: an empty range or a NaN bound cannot (the gate's speed is
// then kept as it is rather than forced to either bound).
bool valid_range(double lo, double hi) { return lo <= hi; }

// Limits v to lo..hi, lower bound first.
double limit(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

void Mixer::tick_bay(double dt, const SignalMap& io, SignalWrites& out) {
  const double n = sigs_is_open ? static_cast<double>(sigs_is_open->size()) : 1.0;

  // A hydraulic gate holds while the motor (the field, not its override) is stopped.
  if (hydraulic_bay && is_running == 0) {
    _open_speed = 0.0;
  } else {
    const double lo = -get_closing_speed();
    const double hi = get_opening_speed();
    const double accel_step = get_accel() * dt;
    if (io_read_i64(io, *sig_open) != 0) {
      if (valid_range(lo, hi)) _open_speed = limit(_open_speed + accel_step, lo, hi);
    } else if (sig_close && io_read_i64(io, *sig_close) != 0) {
      if (valid_range(lo, hi)) _open_speed = limit(_open_speed - accel_step, lo, hi);
    } else {
      const double decel_step = get_decel() * dt;
      if (_open_speed > 0.0) {
        _open_speed -= decel_step;
        if (_open_speed < 0.0) _open_speed = 0.0;
      } else if (_open_speed < 0.0) {
        _open_speed += decel_step;
        if (_open_speed > 0.0) _open_speed = 0.0;
      }
    }
  }

  // The creep slot moves the gate even while the hydraulics hold it.
  open = limit(open + (_open_speed + get_bay_creep_speed()) * dt, 0.0, n);

  const double g = get_open();
  if (g == 0.0 || g == n) _open_speed = 0.0;

  if (sigs_is_open) {
    const auto& forced = overrides.sigs_is_open_state;
    for (std::size_t i = 0; i < sigs_is_open->size(); ++i) {
      std::int64_t v = 0;
      if (forced && i < forced->size() && (*forced)[i]) {
        v = *(*forced)[i];
      } else {
        const double k = static_cast<double>(i + 1);
        v = (g - 0.05 < k && k <= g + 0.05) ? 1 : 0;
      }
      out.insert_or_assign((*sigs_is_open)[i], v);
    }
  }
  if (sig_is_closed) out.insert_or_assign(*sig_is_closed, overrides.sig_is_closed_state.value_or(g == 0.0 ? 1 : 0));
}

void Mixer::tick_bay_cont(double dt, const SignalMap& io, SignalWrites& out) {
  if (io_read_i64(io, *sig_open_cont) != 0) {
    open_cont += get_opening_cont_speed() * dt;
    _cont_direction = "open";
  } else if (sig_close_cont && io_read_i64(io, *sig_close_cont) != 0) {
    open_cont -= get_closing_cont_speed() * dt;
    _cont_direction = "close";
  } else {
    _cont_direction.reset();
  }
  open_cont = limit(open_cont + get_bay_cont_creep_speed() * dt, 0.0, 1.0);

  // The analog position spans cont_min_raw..cont_max_raw and is deliberately not limited to the
  // usual analog range: those bounds are the plant's own.
  const double hi = cont_max_raw.value_or(8191.0);
  const double lo = cont_min_raw.value_or(0.0);
  const std::int64_t raw = saturating_i64((hi - lo) * get_open_cont() + lo);
  if (sig_ai_cont) out.insert_or_assign(*sig_ai_cont, raw);
  if (sig_is_closed_cont)
    out.insert_or_assign(*sig_is_closed_cont,
                         overrides.sig_is_closed_cont_state.value_or(raw <= saturating_i64(lo) ? 1 : 0));
}

void Mixer::tick_bay_common(NodeMap& nodes, double dt) {
  // Delivered every step, even when nothing flows: a sink that names no node fails at once.
  const double flow = pouring_speed * get_open() + pouring_cont_speed * get_open_cont();
  const Contents share = contents.to_go(flow * dt);
  const Contents accepted = add_contents_to(nodes, sink, share);
  contents.subtract(accepted);
}

}  // namespace msim
