/*
 * Turns a "_type" text into a node of the matching kind and forwards every node operation to
 * whichever kind the node holds. A fixed table maps each text to a factory. std::visit then
 * reaches the held record, and each forwarder calls the kind's own method only when the record has
 * one; otherwise it returns a neutral default. add_contents_to routes a delivery to a named node
 * in the map. It takes that node out of the map for the duration of the call and puts it back
 * afterwards.
 */
#include "kinds/node_enum.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"

#include <array>

namespace msim {

namespace {

using Factory = NodeEnum (*)(std::string_view type, std::string_view name);

// Builds kind K through its create(name) and tags it with the table's type text.
template <class K>
NodeEnum make(std::string_view type, std::string_view name) {
  return NodeEnum(K::create(name), type);
}

struct KindRow {
  std::string_view type;
  Factory factory;
};

// "_type" text -> factory. The text stored in the node is the row's literal.
constexpr std::array kKinds{
    KindRow{"Conveyer3", &make<Conveyer3>}, KindRow{"Final", &make<Final>},
    KindRow{"General", &make<General>},     KindRow{"Horn", &make<Horn>},
    KindRow{"Other", &make<Other>},         KindRow{"Reservoir", &make<Reservoir>},
    KindRow{"Scale", &make<Scale>},         KindRow{"Semaphore", &make<Semaphore>},
    KindRow{"Thermometer", &make<Thermometer>},
    KindRow{"Bin", &make<Bin>},             KindRow{"Silo", &make<Silo>},
    KindRow{"FlowSilo", &make<FlowSilo>},
    KindRow{"Lift", &make<Lift>},
    KindRow{"Conveyer", &make<Carrier>},   KindRow{"Screw", &make<Carrier>},
    KindRow{"Funnel", &make<Funnel>},       KindRow{"QRBBin", &make<QRBBin>},
    KindRow{"QRBFunnel", &make<QRBFunnel>}, KindRow{"Chute", &make<Chute>},
    KindRow{"Compressor", &make<Compressor>},
    KindRow{"Cart", &make<Cart>},
    KindRow{"DensityProbe", &make<DensityProbe>},
    KindRow{"MoistureProbe", &make<MoistureProbe>},
    KindRow{"Flowmeter", &make<Flowmeter>},
    KindRow{"Mixer", &make<Mixer>},
    KindRow{"LiftedMixer", &make<LiftedMixer>},
};

// Scans the table in order for an exact, case-sensitive match and returns null when no row
// matches.
const KindRow* find_kind(std::string_view type) {
  for (const auto& row : kKinds)
    if (row.type == type) return &row;
  return nullptr;
}

}  // namespace

NodeEnum NodeEnum::from_type(std::string_view type, std::string_view name) {
  const KindRow* row = find_kind(type);
  if (row == nullptr) panic(fmt::format("unknown node type: {}", type));
  // Passes the row's own text rather than the caller's, so the stored view points at a literal
  // that outlives the node even when the caller's string does not.
  return row->factory(row->type, name);
}

bool NodeEnum::is_known_type(std::string_view type) { return find_kind(type) != nullptr; }

void NodeEnum::init_from_dict(std::string_view name, const json& entry) {
  std::visit(
      [&](auto& k) {
        // Kinds without init_from_dict keep the defaults their create gave them.
        if constexpr (requires { k.init_from_dict(name, entry); }) k.init_from_dict(name, entry);
      },
      v_);
}

SignalWrites NodeEnum::tick(std::string_view name, NodeMap& nodes, double now, double dt, const SignalMap& io) {
  return std::visit(
      [&](auto& k) -> SignalWrites {
        if constexpr (requires { k.tick(name, nodes, now, dt, io); })
          return k.tick(name, nodes, now, dt, io);
        else
          return {};
      },
      v_);
}

// When a record has both forms, the type-aware one wins. The stored type text tells a shared
// record which kind it is serving, such as a Carrier made from "Screw" versus one made from
// "Conveyer". A kind with neither form returns empty Contents, which the mixer's pour treats as
// nothing accepted.
Contents NodeEnum::add_contents(NodeMap& nodes, const Contents& c) {
  return std::visit(
      [&](auto& k) -> Contents {
        // A record shared by two kinds may take material differently per kind ("Screw").
        if constexpr (requires { k.add_contents_as(type_, nodes, c); })
          return k.add_contents_as(type_, nodes, c);
        else if constexpr (requires { k.add_contents(nodes, c); })
          return k.add_contents(nodes, c);
        else
          return {};
      },
      v_);
}

double NodeEnum::get_amount() const {
  return std::visit(
      [](const auto& k) -> double {
        if constexpr (requires { k.get_amount(); })
          return k.get_amount();
        else
          return 0.0;
      },
      v_);
}

std::optional<std::string> NodeEnum::get_sink() const {
  return std::visit(
      [](const auto& k) -> std::optional<std::string> {
        if constexpr (requires { k.get_sink(); })
          return k.get_sink();
        else
          return std::nullopt;
      },
      v_);
}

std::optional<std::string> NodeEnum::get_scale() const {
  return std::visit(
      [](const auto& k) -> std::optional<std::string> {
        if constexpr (requires { k.get_scale(); })
          return k.get_scale();
        else
          return std::nullopt;
      },
      v_);
}

void NodeEnum::add_source(const std::string& name) {
  std::visit(
      [&](auto& k) {
        if constexpr (requires { k.add_source(name); }) k.add_source(name);
      },
      v_);
}

void NodeEnum::set_sink(const std::string& name) {
  std::visit(
      [&](auto& k) {
        if constexpr (requires { k.set_sink(name); }) k.set_sink(name);
      },
      v_);
}

std::vector<std::pair<std::string, std::string>> NodeEnum::take_under_probes() {
  return std::visit(
      [](auto& k) -> std::vector<std::pair<std::string, std::string>> {
        if constexpr (requires { k.take_under_probes(); })
          return k.take_under_probes();
        else
          return {};
      },
      v_);
}

void NodeEnum::set_override(std::string_view key, const Value& v) {
  std::visit(
      [&](auto& k) {
        if constexpr (requires { k.set_override(key, v); }) k.set_override(key, v);
      },
      v_);
}

json NodeEnum::get_info_json() const {
  return std::visit(
      [](const auto& k) -> json {
        if constexpr (requires { k.get_info_json(); })
          return k.get_info_json();
        else
          return json::object();
      },
      v_);
}

json NodeEnum::get_overrides_json() const {
  return std::visit(
      [](const auto& k) -> json {
        if constexpr (requires { k.get_overrides_json(); })
          return k.get_overrides_json();
        else
          return json::object();
      },
      v_);
}

// Returns what the named node accepted: the mixer subtracts that result from its contents, and the
// moisture probe hands it back to its own caller. A missing name is fatal.
Contents add_contents_to(NodeMap& nodes, std::string_view name, const Contents& c) {
  auto it = nodes.find(name);
  if (it == nodes.end()) panic(fmt::format("add_contents_to: node not found: {}", name));
  // Out of the map while it takes the delivery, so a chain back into it is caught above.
  auto handle = nodes.extract(it);
  // A destructor puts the node back, so it returns to the map on every exit from the call,
  // including an exception that unwinds.
  struct Reinsert {
    NodeMap& nodes;
    NodeMap::node_type& handle;
    ~Reinsert() { nodes.insert(std::move(handle)); }
  } reinsert{nodes, handle};
  // The receiving node may forward through add_contents_to on the same map, because only this one
  // entry is absent while the call runs.
  return handle.mapped().add_contents(nodes, c);
}

}  // namespace msim
