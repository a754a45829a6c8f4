#pragma once
// One node of any kind, and the dispatch of every node operation over the kinds.
//
// Adding a kind: include its header, add the record to `NodeEnum::Variant` and one row
// ("_type" text -> factory) to the table in node_enum.cpp. A kind implements only the
// operations that differ from the default (detected with `requires`): no intake, amount 0,
// no sink, no scale, sources and set_sink ignored, no under-probes, empty writes, {} reports.
// A record shared by several kinds may offer `add_contents_as(type_name, nodes, c)` instead of
// `add_contents(nodes, c)` when its intake depends on the kind ("Screw" vs "Conveyer").
#include "kinds/simnode.hpp"
#include "base/value.hpp"

#include "kinds/bin.hpp"
#include "kinds/carrier.hpp"
#include "kinds/chute.hpp"
#include "kinds/compressor.hpp"
#include "kinds/cart.hpp"
#include "kinds/conveyer3.hpp"
#include "kinds/density_probe.hpp"
#include "kinds/final_.hpp"
#include "kinds/flowmeter.hpp"
#include "kinds/flowsilo.hpp"
#include "kinds/funnel.hpp"
#include "kinds/general.hpp"
#include "kinds/horn.hpp"
#include "kinds/lift.hpp"
#include "kinds/liftedmixer.hpp"
#include "kinds/mixer/mixer.hpp"
#include "kinds/moisture_probe.hpp"
#include "kinds/other.hpp"
#include "kinds/qrbbin.hpp"
#include "kinds/qrbfunnel.hpp"
#include "kinds/reservoir.hpp"
#include "kinds/scale.hpp"
#include "kinds/semaphore.hpp"
#include "kinds/silo.hpp"
#include "kinds/thermometer.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace msim {

class NodeEnum {
 public:
  using Variant = std::variant<Scale, Thermometer, General, Horn, Semaphore, Other, Reservoir, Conveyer3, Final,
                               Bin, Silo, FlowSilo, Funnel, QRBBin, QRBFunnel, Chute, Compressor,
                               Carrier, Lift, Cart, DensityProbe, MoistureProbe, Flowmeter,
                               Mixer, LiftedMixer>;

  // `type` must be the "_type" text the node was made from (it outlives the node: a literal).
  template <class K>
  NodeEnum(K kind, std::string_view type) : v_(std::move(kind)), type_(type) {}

  // A node of the kind named by `type` with its defaults. Unknown kind: fatal "unknown node type: {}".
  static NodeEnum from_type(std::string_view type, std::string_view name);
  // Whether `type` names a kind that from_type can make.
  static bool is_known_type(std::string_view type);

  void init_from_dict(std::string_view name, const json& entry);
  SignalWrites tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io);
  Contents add_contents(NodeMap& nodes, const Contents& c);
  double get_amount() const;
  std::optional<std::string> get_sink() const;
  std::optional<std::string> get_scale() const;
  void add_source(const std::string& name);
  void set_sink(const std::string& name);
  std::vector<std::pair<std::string, std::string>> take_under_probes();
  void set_override(std::string_view key, const Value& v);
  json get_info_json() const;
  json get_overrides_json() const;
  // The "_type" text of the node ("Screw" and "Conveyer" share one record).
  std::string_view type_name() const { return type_; }

  Variant& variant() { return v_; }
  const Variant& variant() const { return v_; }
  template <class K>
  K* get_if() { return std::get_if<K>(&v_); }
  template <class K>
  const K* get_if() const { return std::get_if<K>(&v_); }

 private:
  Variant v_;
  std::string_view type_;
};

}  // namespace msim
