#pragma once
// Override values, and the field/slot descriptor tables that drive entry patching, the info "d"
// object and the overrides JSON of every node kind.
#include "base/lib.hpp"

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace msim {

using Point = std::pair<double, double>;
using Curve = std::vector<Point>;
using Pair = std::pair<double, double>;  // (min, max)
using TextList = std::vector<std::string>;
using OptTextList = std::vector<std::optional<std::string>>;

// ---------------------------------------------------------------- Value

struct Value {
  struct None {
    bool operator==(const None&) const = default;
  };
  std::variant<None, bool, std::int64_t, double, std::string> v;

  static Value parse_str(std::string_view text);
  std::optional<double> as_opt_f64() const;
  std::optional<std::int64_t> as_opt_i64() const;
  std::optional<std::string> as_opt_string() const;

  bool is_none() const { return std::holds_alternative<None>(v); }
  bool operator==(const Value&) const = default;
};

namespace value {
// A JSON number becomes a boolean (non-zero is true); anything else is copied unchanged.
json coerce_int_to_bool(const json& v);
// What a decode reason says was found: "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"abc\"", "sequence", "map", "null".
std::string describe_found(const json& v);
// A double in its shortest round-trip form with a ".0" on whole numbers: 2.0, 0.5, 1e30, 1e-7.
std::string format_f64(double v);
}  // namespace value

// ---------------------------------------------------------------- decoding entry values
// Each decoder either fills `out` and returns nullopt, or leaves `out` alone and returns the
// reason ("invalid type: string \"x\", expected f64", ...).

using DecodeError = std::optional<std::string>;

template <class T>
struct FieldCodec;  // decode(const json&, T&) -> DecodeError; encode(const T&) -> json

DecodeError decode_f64(const json& j, double& out);
DecodeError decode_i64(const json& j, std::int64_t& out);
DecodeError decode_bool(const json& j, bool& out);
DecodeError decode_string(const json& j, std::string& out);
DecodeError decode_pair(const json& j, Pair& out);
DecodeError decode_curve(const json& j, Curve& out);
DecodeError decode_text_list(const json& j, TextList& out);
DecodeError decode_opt_text_list(const json& j, OptTextList& out);
// A closed set of names: a JSON string equal to a name, or {"Name": null}.
DecodeError decode_enum(const json& j, std::span<const std::string_view> names, std::size_t& out);

template <>
struct FieldCodec<double> {
  static DecodeError decode(const json& j, double& out) { return decode_f64(j, out); }
  static json encode(double v) { return v; }
};
template <>
struct FieldCodec<std::int64_t> {
  static DecodeError decode(const json& j, std::int64_t& out) { return decode_i64(j, out); }
  static json encode(std::int64_t v) { return v; }
};
template <>
struct FieldCodec<bool> {
  static DecodeError decode(const json& j, bool& out) { return decode_bool(j, out); }
  static json encode(bool v) { return v; }
};
template <>
struct FieldCodec<std::string> {
  static DecodeError decode(const json& j, std::string& out) { return decode_string(j, out); }
  static json encode(const std::string& v) { return v; }
};
template <>
struct FieldCodec<Pair> {
  static DecodeError decode(const json& j, Pair& out) { return decode_pair(j, out); }
  static json encode(const Pair& v) { return json::array({v.first, v.second}); }
};
template <>
struct FieldCodec<Curve> {
  static DecodeError decode(const json& j, Curve& out) { return decode_curve(j, out); }
  static json encode(const Curve& c) {
    json a = json::array();
    for (const auto& [x, y] : c) a.push_back(json::array({x, y}));
    return a;
  }
};
template <>
struct FieldCodec<TextList> {
  static DecodeError decode(const json& j, TextList& out) { return decode_text_list(j, out); }
  static json encode(const TextList& v) { return json(v); }
};
template <>
struct FieldCodec<OptTextList> {
  static DecodeError decode(const json& j, OptTextList& out) { return decode_opt_text_list(j, out); }
  static json encode(const OptTextList& v) {
    json a = json::array();
    for (const auto& s : v) a.push_back(s ? json(*s) : json(nullptr));
    return a;
  }
};
template <class T>
struct FieldCodec<std::optional<T>> {
  static DecodeError decode(const json& j, std::optional<T>& out) {
    T tmp{};
    if (auto err = FieldCodec<T>::decode(j, tmp)) return err;
    out = std::move(tmp);
    return std::nullopt;
  }
  static json encode(const std::optional<T>& v) { return v ? FieldCodec<T>::encode(*v) : json(nullptr); }
};

// Enumerations: specialise EnumNames<E> with `static constexpr std::array<std::string_view, N> names`
// (in the enum's declaration order) to make E a field type.
template <class E>
struct EnumNames;
template <class E>
  requires std::is_enum_v<E>
struct FieldCodec<E> {
  static DecodeError decode(const json& j, E& out) {
    std::size_t i = 0;
    if (auto err = decode_enum(j, EnumNames<E>::names, i)) return err;
    out = static_cast<E>(i);
    return std::nullopt;
  }
  static json encode(E v) { return std::string(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
};

// ---------------------------------------------------------------- field descriptors

template <class R>
struct FieldDesc {
  std::string_view key;
  DecodeError (*decode)(const json&, R&);
  json (*encode)(const R&);
};

namespace detail {
template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};
}  // namespace detail

// field<&Bin::open>("open"): a configuration key backed by a record member.
template <auto M>
constexpr FieldDesc<typename detail::member_traits<decltype(M)>::record> field(std::string_view key) {
  using R = typename detail::member_traits<decltype(M)>::record;
  using T = typename detail::member_traits<decltype(M)>::type;
  return FieldDesc<R>{
      key,
      [](const json& j, R& r) -> DecodeError { return FieldCodec<T>::decode(j, r.*M); },
      [](const R& r) -> json { return FieldCodec<T>::encode(r.*M); },
  };
}

// checked_field<&FlowSilo::flow_curve, &curve::check_forward>("flow_curve"): like field(), but a
// decoded value that `Check` refuses is refused whole (the field keeps its value, the patch warns).
// For an optional member, Check sees the contained value.
namespace detail {
template <class T>
struct unwrap_optional {
  using type = T;
  static const T* get(const T& v) { return &v; }
};
template <class T>
struct unwrap_optional<std::optional<T>> {
  using type = T;
  static const T* get(const std::optional<T>& v) { return v ? &*v : nullptr; }
};
}  // namespace detail

template <auto M, auto Check>
constexpr FieldDesc<typename detail::member_traits<decltype(M)>::record> checked_field(std::string_view key) {
  using R = typename detail::member_traits<decltype(M)>::record;
  using T = typename detail::member_traits<decltype(M)>::type;
  return FieldDesc<R>{
      key,
      [](const json& j, R& r) -> DecodeError {
        T tmp{};
        if (auto err = FieldCodec<T>::decode(j, tmp)) return err;
        if (const auto* inner = detail::unwrap_optional<T>::get(tmp))
          if (auto err = Check(*inner)) return err;
        r.*M = std::move(tmp);
        return std::nullopt;
      },
      [](const R& r) -> json { return FieldCodec<T>::encode(r.*M); },
  };
}

// Applies a node entry to a record: nulls and "_type" skipped, unknown keys and undecodable
// values warned about under `log` ("patch_from_json {}: unknown key {}", "patch_from_json {}: {} {}").
void patch_from_json_dict_impl(const json& entry, std::string_view node_name, spdlog::logger& log,
                               const std::function<bool(std::string_view key, const json& v, DecodeError& err)>& apply);

template <class R>
void patch_from_json_dict(R& rec, std::span<const FieldDesc<R>> fields, std::string_view node_name,
                          const json& entry, spdlog::logger& log) {
  patch_from_json_dict_impl(entry, node_name, log, [&](std::string_view key, const json& v, DecodeError& err) {
    for (const auto& f : fields) {
      if (f.key == key) {
        err = f.decode(v, rec);
        return true;
      }
    }
    return false;
  });
}

// The info "d" object: every field under its key, in table order; absent values null.
template <class R>
json fields_to_json(const R& rec, std::span<const FieldDesc<R>> fields) {
  json d = json::object();
  for (const auto& f : fields) d[std::string(f.key)] = f.encode(rec);
  return d;
}

// ---------------------------------------------------------------- override slots

enum class SlotKind { Number, Integer, Text, Shown };  // Shown: reported, never set by a request

template <class O>
struct SlotDesc {
  std::string_view key;
  SlotKind kind;
  void (*set)(O&, const Value&);  // null for Shown slots
  json (*get)(const O&);
};

namespace detail {
template <class T>
struct slot_kind;
template <>
struct slot_kind<std::optional<double>> {
  static constexpr SlotKind kind = SlotKind::Number;
  static std::optional<double> convert(const Value& v) { return v.as_opt_f64(); }
};
template <>
struct slot_kind<std::optional<std::int64_t>> {
  static constexpr SlotKind kind = SlotKind::Integer;
  static std::optional<std::int64_t> convert(const Value& v) { return v.as_opt_i64(); }
};
template <>
struct slot_kind<std::optional<std::string>> {
  static constexpr SlotKind kind = SlotKind::Text;
  static std::optional<std::string> convert(const Value& v) { return v.as_opt_string(); }
};
}  // namespace detail

// slot<&BinOverrides::open>("open"): a settable override slot.
template <auto M>
constexpr SlotDesc<typename detail::member_traits<decltype(M)>::record> slot(std::string_view key) {
  using O = typename detail::member_traits<decltype(M)>::record;
  using T = typename detail::member_traits<decltype(M)>::type;
  return SlotDesc<O>{
      key,
      detail::slot_kind<T>::kind,
      [](O& o, const Value& v) { o.*M = detail::slot_kind<T>::convert(v); },
      [](const O& o) -> json { return FieldCodec<T>::encode(o.*M); },
  };
}

// shown_slot<&QRBBinOverrides::flow_curve>("flow_curve"): listed in the overrides JSON, always null,
// never settable.
template <auto M>
constexpr SlotDesc<typename detail::member_traits<decltype(M)>::record> shown_slot(std::string_view key) {
  using O = typename detail::member_traits<decltype(M)>::record;
  return SlotDesc<O>{key, SlotKind::Shown, nullptr, [](const O&) -> json { return nullptr; }};
}

// Sets the slot named `key`; an unknown (or unsettable) key logs "unknown override key: {}".
template <class O>
void set_override_from_value(O& o, std::span<const SlotDesc<O>> slots, std::string_view key, const Value& v,
                             spdlog::logger& log) {
  for (const auto& s : slots) {
    if (s.key == key && s.set != nullptr) {
      s.set(o, v);
      return;
    }
  }
  log.warn("unknown override key: {}", key);
}

template <class O>
json slots_to_json(const O& o, std::span<const SlotDesc<O>> slots) {
  json out = json::object();
  for (const auto& s : slots) out[std::string(s.key)] = s.get(o);
  return out;
}

}  // namespace msim
