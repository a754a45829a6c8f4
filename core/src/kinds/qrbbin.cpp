#include "kinds/qrbbin.hpp"

#include "base/curve.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "kinds/node_enum.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace msim {
namespace {

spdlog::logger& qrbbin_log() { return logger("morviksimulator_core::qrbbin"); }

constexpr auto kFields = std::to_array<FieldDesc<QRBBin>>({
    field<&QRBBin::pouring_speed>("pouring_speed"),
    field<&QRBBin::rotary_enable>("rotary_enable"),
    field<&QRBBin::rotary_speed>("rotary_speed"),
    field<&QRBBin::rotary_accel_limit>("rotary_accel_limit"),
    field<&QRBBin::speedup_at_max>("speedup_at_max"),
    field<&QRBBin::pid_maxflow>("pid_maxflow"),
    field<&QRBBin::sig_rotary_enable>("sig_rotary_enable"),
    field<&QRBBin::sig_rotary_speed>("sig_rotary_speed"),
    field<&QRBBin::sig_frequency_changer_malfunction>("sig_frequency_changer_malfunction"),
    field<&QRBBin::level_max>("level_max"),
    // The step evaluates the curve forward every time: it needs two points.
    checked_field<&QRBBin::curve, &curve::check_forward>("curve"),
    field<&QRBBin::sink>("sink"),
    field<&QRBBin::scale>("scale"),
});

constexpr auto kSlots = std::to_array<SlotDesc<QRBBinOverrides>>({
    slot<&QRBBinOverrides::rotary_enable>("rotary_enable"),
    slot<&QRBBinOverrides::rotary_speed>("rotary_speed"),
    slot<&QRBBinOverrides::rotary_accel_limit>("rotary_accel_limit"),
    slot<&QRBBinOverrides::_stuck_amount>("_stuck_amount"),
    shown_slot<&QRBBinOverrides::curve>("curve"),
    slot<&QRBBinOverrides::speedup_at_max>("speedup_at_max"),
    slot<&QRBBinOverrides::_frequency_changer_malfunction>("_frequency_changer_malfunction"),
});

// A member counts when it is present and not null.
bool counts(const json& entry, const char* key) {
  if (!entry.is_object()) return false;
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

// The curve used while none is configured: (0, 0) to (1, pid_maxflow). One per thread, refilled
// in place, so that a step does not allocate.
const Curve& default_curve(double pid_maxflow) {
  thread_local Curve c(2);
  c[0] = {0.0, 0.0};
  c[1] = {1.0, pid_maxflow};
  return c;
}

}  // namespace

std::span<const FieldDesc<QRBBin>> QRBBin::fields() { return kFields; }
std::span<const SlotDesc<QRBBinOverrides>> QRBBin::slots() { return kSlots; }

QRBBin QRBBin::create(std::string_view /*name*/) { return QRBBin{}; }

void QRBBin::init_from_dict(std::string_view name, const json& entry) {
  if (counts(entry, "sig_is_opened_full") && counts(entry, "sig_is_closed_full"))
    panic(fmt::format(
        "assertion failed: \"sig_is_closed_full\" is absent or null (rotary-feeder bin {} has \"sig_is_opened_full\")",
        name));
  patch_from_json_dict(name, entry);

  // A fill limit of zero or less would make the level factor infinite or negative, and one step
  // would empty the bin or pour negative material.
  if (level_max && !(*level_max > 0.0)) {
    qrbbin_log().warn("{}: level_max {} is not positive, ignored", name, *level_max);
    level_max.reset();
  }
  // The speed step is bounded by -limit × dt and +limit × dt: a negative limit leaves no range.
  if (!(rotary_accel_limit >= 0.0)) {
    qrbbin_log().warn("{}: rotary_accel_limit {} is negative, using 0", name, rotary_accel_limit);
    rotary_accel_limit = 0.0;
  }
}

void QRBBin::patch_from_json_dict(std::string_view name, const json& entry) {
  msim::patch_from_json_dict<QRBBin>(*this, fields(), name, entry, qrbbin_log());
}

double QRBBin::amount() const {
  const double total = contents.total();
  const auto& stuck = overrides._stuck_amount;
  return (stuck && *stuck > total) ? *stuck : total;
}

double QRBBin::level_factor() const {
  if (!level_max || !(*level_max > 0.0)) return 1.0;
  return 1.0 + get_speedup_at_max() * amount() / *level_max;
}

Contents QRBBin::add_contents(NodeMap& /*nodes*/, const Contents& c) {
  contents.add(c);
  return c;
}

SignalWrites QRBBin::tick(std::string_view name, NodeMap& nodes, double /*now*/, double dt, const SignalMap& io) {
  SignalWrites out;

  // 1. Enable, on the field.
  std::int64_t en = 1;
  if (!sig_rotary_enable) {
    rotary_enable = 1;
  } else if (io_read_i64(io, *sig_rotary_enable) != 0) {
    if (rotary_enable == 0) {
      qrbbin_log().info("{}: enabling rotary", name);
      rotary_enable = 1;
    }
    en = rotary_enable;
  } else {
    if (rotary_enable != 0) {
      qrbbin_log().info("{}: disabling rotary", name);
      rotary_enable = 0;
    }
    en = 0;
  }

  // 2. Speed: full at once without a speed signal, else toward the set point within the limit.
  if (!sig_rotary_speed) {
    rotary_speed = 1.0;
  } else {
    const double target = io_read_f64(io, *sig_rotary_speed) / 4096.0 * static_cast<double>(en);
    double limit = get_rotary_accel_limit();
    if (!(limit >= 0.0)) limit = 0.0;  // a negative or NaN slot value leaves no range
    double change = target - rotary_speed;
    change = std::max(change, -limit * dt);
    change = std::min(change, limit * dt);
    rotary_speed += change;
  }

  // 3. Speed-up by the fill.
  const double factor = level_factor();

  // 4. Frequency-changer fault, only ever from its slot.
  if (sig_frequency_changer_malfunction)
    out.insert_or_assign(*sig_frequency_changer_malfunction, overrides._frequency_changer_malfunction.value_or(0));

  // 5. Flow by the curve; a stopped, disabled feeder delivers nothing.
  const double xs = get_rotary_speed();
  const double f = curve::compute(curve ? *curve : default_curve(pid_maxflow), xs);
  const double flow = (xs == 0.0 && en == 0) ? 0.0 : f;

  // 6. Pour, in every step (an empty share included).
  const Contents accepted = add_contents_to(nodes, sink, contents.to_go(dt * factor * flow));
  contents.subtract(accepted);
  return out;
}

void QRBBin::set_override(std::string_view key, const Value& v) {
  set_override_from_value(overrides, slots(), key, v, qrbbin_log());
}

json QRBBin::get_info_json() const {
  json j = json::object();
  j["d"] = fields_to_json(*this, fields());
  const double a = amount();
  j["amount"] = std::isfinite(a) ? json(a) : json(nullptr);
  j["contents"] = contents.to_json();
  return j;
}

json QRBBin::get_overrides_json() const { return slots_to_json(overrides, slots()); }

}  // namespace msim
