#pragma once
// Funnel: a dosing vessel with an on/off gate, flush water and closed outputs. Without an open
// signal it keeps nothing and hands every delivery straight on to its sink.
#include "base/lib.hpp"
#include "base/value.hpp"
#include "kinds/simnode.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace msim {

struct FunnelOverrides {
  std::optional<double> open;
};

struct Funnel {
  // Configuration keys, in info "d" order.
  double open = 0.0;
  double pouring_speed = 200.0;
  double flush_speed = 1.0;
  std::optional<std::string> sig_open;
  std::optional<std::string> sig_close;
  std::optional<std::string> sig_flush;
  std::optional<std::string> sig_is_closed;
  TextList sigs_is_closed;
  std::string sink;
  std::optional<std::string> scale;

  // Runtime state without a key.
  Contents contents;
  std::vector<std::string> sources;
  FunnelOverrides overrides;

  static std::span<const FieldDesc<Funnel>> fields();
  static std::span<const SlotDesc<FunnelOverrides>> slots();

  static Funnel create(std::string_view name);
  void init_from_dict(std::string_view name, const json& entry);
  void patch_from_json_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);

  double get_amount() const { return contents.total(); }
  std::optional<std::string> get_sink() const { return sink; }
  std::optional<std::string> get_scale() const { return scale; }
  void add_source(const std::string& source) { sources.push_back(source); }
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;

  double get_open() const { return overrides.open.value_or(open); }

 private:
  bool stores() const { return sig_open.has_value(); }
};

}  // namespace msim
