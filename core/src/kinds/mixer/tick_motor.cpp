// Run control of the mixer's motor: start and stop requests that complete after their durations.
#include "kinds/mixer/mixer.hpp"

namespace msim {

void Mixer::tick_motor(std::string_view name, double now, const SignalMap& io, SignalWrites& out) {
  auto& log = mixer::log();
  // Without a start command neither command is read. With the start command alone it is a run
  // level (on runs, off stops); with a stop command as well both are pulses.
  if (sig_start) {
    const bool start = io_read_i64(io, *sig_start) != 0;
    if (start && is_running == 0 && !start_time) {
      log.info("{}: got mixer start signal", name);
      start_time = now;
    } else if (sig_stop) {
      if (io_read_i64(io, *sig_stop) != 0 && !stop_time && is_running != 0) {
        log.info("{}: got mixer stop signal", name);
        stop_time = now;
      }
    } else if (!start && !stop_time && is_running != 0) {
      log.info("{}: mixer run signal ended, stopping mixer", name);
      stop_time = now;
    }
  }

  // A request once made completes even if its command has gone off meanwhile.
  if (start_time) {
    if (now - *start_time >= start_duration) {
      log.info("{}: mixer started", name);
      is_running = 1;
      start_time.reset();
    }
  } else if (stop_time) {
    if (now - *stop_time >= stop_duration && is_running != 0) {
      log.info("{}: mixer stopped", name);
      is_running = 0;
      stop_time.reset();
    }
  }

  rotation_ok = is_running;

  // The running feedback carries an override unchanged; run control above never sees it.
  if (sig_is_running) out.insert_or_assign(*sig_is_running, get_is_running());
  const bool rotating = get_rotation_ok() != 0;
  if (sig_rotation_ok) out.insert_or_assign(*sig_rotation_ok, rotating ? 1 : 0);
  if (sig_rotation_not_ok) out.insert_or_assign(*sig_rotation_not_ok, rotating ? 0 : 1);
}

}  // namespace msim
