// Arbitrary bytes as a node entry, as an override text and as curves: nothing may crash, a refused
// value must leave its field alone, and checked curves must never become too short.
#include "base/curve.hpp"
#include "base/log.hpp"
#include "base/value.hpp"

#include <spdlog/sinks/null_sink.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace msim {

// Each input is fed three ways: as text parsed into a Value and applied to every override slot, as
// a JSON object patched into a fresh record with one field of each supported kind, and as JSON
// given to each field decoder and to the curve decoder on their own. Any broken rule calls check,
// which aborts so the fuzzer records a crash. The enum and its name table give the record an enum
// field to decode, and the two checked fields run curve validators during patching.
enum class FuzzMode { Short, Long, Extra };
template <>
struct EnumNames<FuzzMode> {
  static constexpr std::array<std::string_view, 3> names = {"Short", "Long", "Extra"};
};

namespace {

// Defaults are non-empty where a check depends on them: flow starts with two points, so the size
// check after patching holds when no key touches it.
struct FuzzRec {
  double num = 1.0;
  std::int64_t integer = 2;
  bool flag = false;
  std::string text;
  std::optional<double> opt_num;
  std::optional<std::int64_t> opt_int;
  std::optional<std::string> sig;
  Pair pair{0.0, 1.0};
  Curve curve{{0.0, 0.0}, {1.0, 1.0}};
  std::optional<Curve> opt_curve;
  TextList list;
  std::optional<TextList> opt_list;
  OptTextList opt_items;
  FuzzMode mode = FuzzMode::Short;
  Curve flow{{0.0, 0.0}, {1.0, 10.0}};
  std::optional<Curve> calib;
};

// Every member of FuzzRec has one entry; flow and calib pass validators, whose effect is checked
// after patch_from_json_dict.
const FieldDesc<FuzzRec> kFields[] = {
    field<&FuzzRec::num>("num"),
    field<&FuzzRec::integer>("integer"),
    field<&FuzzRec::flag>("flag"),
    field<&FuzzRec::text>("text"),
    field<&FuzzRec::opt_num>("opt_num"),
    field<&FuzzRec::opt_int>("opt_int"),
    field<&FuzzRec::sig>("sig"),
    field<&FuzzRec::pair>("pair"),
    field<&FuzzRec::curve>("curve"),
    field<&FuzzRec::opt_curve>("opt_curve"),
    field<&FuzzRec::list>("list"),
    field<&FuzzRec::opt_list>("opt_list"),
    field<&FuzzRec::opt_items>("opt_items"),
    field<&FuzzRec::mode>("mode"),
    checked_field<&FuzzRec::flow, &curve::check_forward>("flow"),
    checked_field<&FuzzRec::calib, &curve::check_calibration>("calib"),
};

struct FuzzOvr {
  std::optional<double> open;
  std::optional<std::int64_t> raw;
  std::optional<std::string> target;
};

const SlotDesc<FuzzOvr> kSlots[] = {
    slot<&FuzzOvr::open>("open"),
    slot<&FuzzOvr::raw>("raw"),
    slot<&FuzzOvr::target>("target"),
};

void check(bool ok) {
  if (!ok) std::abort();
}

spdlog::logger& quiet_logger() {
  // The static initializer runs once per process and routes all logging to a null sink, so log
  // calls still run at trace level but print nothing.
  static spdlog::logger& log = [] () -> spdlog::logger& {
    set_log_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, spdlog::level::trace);
    return logger("morviksimulator_core::fuzz");
  }();
  return log;
}

void exercise_curve(const Curve& c) {
  // The probes cover zero, both signs, a large integer, values near the double limits, NaN and
  // infinity.
  const double probes[] = {0.0, -1.0, 1.0, 8191.0, 1e308, -1e308, std::nan(""),
                           std::numeric_limits<double>::infinity()};
  for (double x : probes) {
    (void)curve::compute(c, x);
    (void)curve::compute_inverse(c, x);
  }
  // Each point is also fed back: its x to compute and its y to compute_inverse.
  for (const auto& [x, y] : c) {
    (void)curve::compute(c, x);
    (void)curve::compute_inverse(c, y);
  }
}

void exercise_text(std::string_view text, spdlog::logger& log) {
  const Value v = Value::parse_str(text);
  (void)v.as_opt_f64();
  (void)v.as_opt_i64();
  (void)v.as_opt_string();
  // The text forms the parser produces must read back as the same value.
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) check(Value::parse_str(std::to_string(*i)) == v);
  if (const auto* d = std::get_if<double>(&v.v)) {
    const Value back = Value::parse_str(value::format_f64(*d));
    // NaN never compares equal to itself, so it is checked by kind; a formatted double that parses
    // as another kind is only required not to crash.
    if (std::isnan(*d)) {
      check(std::holds_alternative<double>(back.v) && std::isnan(std::get<double>(back.v)));
    } else if (std::holds_alternative<double>(back.v)) {
      check(std::get<double>(back.v) == *d);
    }
  }
  if (const auto* s = std::get_if<std::string>(&v.v)) check(*s == text);
  FuzzOvr o;
  for (const auto& s : kSlots) set_override_from_value<FuzzOvr>(o, kSlots, s.key, v, log);
  // The raw text is also used as a slot key, so unknown and odd keys reach the lookup.
  set_override_from_value<FuzzOvr>(o, kSlots, text, v, log);
  (void)slots_to_json<FuzzOvr>(o, kSlots);
}

// A refused value must leave every field as it was.
void exercise_each_decoder(const json& v) {
  FuzzRec r;
  // The replace handler keeps dump from throwing on invalid UTF-8 in decoded strings.
  const std::string before = fields_to_json<FuzzRec>(r, kFields).dump(-1, ' ', false, json::error_handler_t::replace);
  for (const auto& f : kFields) {
    FuzzRec copy = r;
    if (f.decode(v, copy)) {
      const std::string after =
          fields_to_json<FuzzRec>(copy, kFields).dump(-1, ' ', false, json::error_handler_t::replace);
      check(after == before);
    }
  }
  Curve c;
  if (!decode_curve(v, c)) exercise_curve(c);
  (void)value::describe_found(v);
}

}  // namespace
}  // namespace msim

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace msim;
  auto& log = quiet_logger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exercise_text(text, log);

  // Parsing with exceptions off yields a discarded value for invalid JSON instead of throwing.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  if (j.is_object()) {
    FuzzRec r;
    patch_from_json_dict<FuzzRec>(r, kFields, "Fuzz1", j, log);
    check(r.flow.size() >= 2);
    check(!r.calib || !r.calib->empty());
    exercise_curve(r.curve);
    exercise_curve(r.flow);
    if (r.calib) exercise_curve(*r.calib);
    if (r.opt_curve) exercise_curve(*r.opt_curve);
    (void)fields_to_json<FuzzRec>(r, kFields).dump(-1, ' ', false, json::error_handler_t::replace);
    for (const auto& [key, v] : j.items()) {
      exercise_each_decoder(v);
      // Each value is also tried after coerce_int_to_bool, so the decoders see its converted form.
      exercise_each_decoder(value::coerce_int_to_bool(v));
    }
  } else {
    // Non-object JSON goes straight to the decoders, since only an object can be patched.
    exercise_each_decoder(j);
  }
  return 0;
}
