// A synthetic plant of about 1,000 nodes of every kind: one step, and one snapshot of every node's reports.
// The counting operator new below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log.hpp"
#include "sim/simulator.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Counts heap allocations so that the step's allocation load shows next to its time.
namespace {
std::atomic<std::size_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using msim::json;

// 37 groups of 28 nodes, one node of every kind and three conveyors each (1,036 nodes in all):
// reservoirs pour over belts and a screw onto a weighed store; a silo, a flow silo and a bin dose
// into a skip hoist; a rotary-feeder bin doses through funnels and a chute; a cart pours through
// a flowmeter and two probes; a mixer and a lifted mixer discharge; status kinds stand around.
constexpr int kGroups = 37;

json synthetic_plant(double belt_sec) {
  json tree = json::object();
  tree["General"] = json{{"_type", "General"}, {"sig_pc", "KELDU_DI_000"},
                         {"sigs_freeze", json::array({"KELDU_DI_001", "!KELDU_DI_002"})}};
  for (int g = 0; g < kGroups; ++g) {
    const auto n = [&](const char* kind) { return fmt::format("{}{}", kind, g); };
    const auto di = [&](int k) { return fmt::format("KELDU_DI_{:03}", (g * 7 + k) % 256); };
    const auto dout = [&](int k) { return fmt::format("KELDU_DO_{:03}", (g * 3 + k) % 128); };
    const auto ai = fmt::format("KELDU_AI_{:02}", g % 64);
    // The pouring line: two reservoirs over three conveyors onto the weighed store.
    tree[n("Reservoir")] = json{{"_type", "Reservoir"}, {"sig_open", fmt::format("KELDU_DO_{:03}", g)},
                                {"sig_is_closed", di(0)}, {"sink", n("Belt")}};
    tree[n("Belt")] = json{{"_type", "Conveyer"},       {"is_running", true},     {"length_sec", belt_sec},
                           {"sig_is_running", di(7)}, {"sig_is_empty", di(8)}, {"sink", n("Screw")}};
    tree[n("Screw")] = json{{"_type", "Screw"},           {"is_running", true}, {"length_sec", belt_sec},
                            {"sig_is_not_running", di(9)}, {"sink", n("Store")}};
    tree[n("Feeder")] = json{{"_type", "Reservoir"}, {"sig_open", fmt::format("KELDU_DO_{:03}", g)},
                             {"sink", n("SideBelt")}};
    tree[n("SideBelt")] = json{{"_type", "Conveyer"}, {"is_running", true}, {"length_sec", belt_sec},
                               {"sink", n("Store")}};
    tree[n("Store")] = json{{"_type", "Conveyer3"}, {"scale", n("Scale")}, {"sink", n("End")}};
    tree[n("Scale")] = json{{"_type", "Scale"}, {"sig", ai}, {"noise_sigma", 0.001}, {"range", 5000}};
    tree[n("End")] = json{{"_type", "Final"}};
    // Status kinds.
    tree[n("Thermometer")] =
        json{{"_type", "Thermometer"}, {"sig", ai}, {"_randomize", 1}, {"coefficient", 0.01}};
    tree[n("Other")] = json{{"_type", "Other"},          {"sig_powering_off", di(1)}, {"sig_freepath", di(2)},
                            {"sig_freepath_inv", di(3)}, {"sig_cnv_fuse_ok", di(4)}, {"sig_cnv_fuse_not_ok", di(5)}};
    tree[n("Horn")] = json{{"_type", "Horn"}, {"sig_out", fmt::format("KELDU_DO_{:03}", 100 + g)}};
    tree[n("Semaphore")] = json{{"_type", "Semaphore"}, {"sig_green", fmt::format("KELDU_DO_{:03}", 200 + g % 50)}};
    if (g != 0) tree[n("General")] = json{{"_type", "General"}, {"sig_no_pc", di(6)}};
    // Aggregate dosing into a loaded skip hoist: up in the groups whose reservoir pours.
    tree[n("AggregateSilo")] = json{{"_type", "Silo"}, {"sig_open", dout(1)}, {"sig_is_open", di(10)}, {"sink", n("AggregateBin")}};
    tree[n("CementFlowSilo")] = json{{"_type", "FlowSilo"}, {"sig_open", dout(1)}, {"sig_is_closed", di(11)},
                               {"sink", n("AggregateBin")}};
    tree[n("AggregateBin")] = json{{"_type", "Bin"}, {"sig_open", dout(2)}, {"sig_is_closed", di(12)}, {"sink", n("Lift")}};
    tree[n("Lift")] = json{{"_type", "Lift"},          {"sig_go_up", fmt::format("KELDU_DO_{:03}", g)},
                           {"sig_is_down", di(13)},   {"sig_is_up", di(14)},
                           {"sig_is_waiting", di(15)}, {"sig_is_closed", di(16)},
                           {"sink", n("Store")},      {"scale", n("Scale")}};
    // Storage and dosing: a rotary-feeder bin through a two-sided funnel into a weighed funnel,
    // which pours through a chute; a compressor beside them.
    tree[n("QRBBin")] = json{{"_type", "QRBBin"},
                             {"sig_rotary_enable", dout(0)},
                             {"sig_rotary_speed", fmt::format("KELDU_AO_{:02}", g % 64)},
                             {"level_max", 2e9},
                             {"sink", n("QRBFunnel")}};
    tree[n("QRBFunnel")] = json{{"_type", "QRBFunnel"},          {"sig_left_extend", dout(1)},
                                {"sig_is_left_extended", di(17)}, {"sig_is_right_unextended", di(18)},
                                {"sink", n("Funnel")}};
    tree[n("Funnel")] = json{{"_type", "Funnel"},          {"sig_open", dout(2)},  {"sig_is_closed", di(19)},
                             {"sigs_is_closed", json::array({di(20)})}, {"sink", n("Chute")}, {"scale", n("Scale")}};
    tree[n("Chute")] = json{{"_type", "Chute"},          {"sig_extend", dout(0)}, {"sig_is_extended", di(21)},
                            {"sig_flush", dout(2)},      {"sink", n("End")}};
    tree[n("Compressor")] = json{
        {"_type", "Compressor"}, {"sig_start", dout(0)}, {"sig_is_powered", di(22)}, {"sig_is_pressure_ok", di(23)}};
    // A cart travelling by hand and pouring through a flowmeter and two probes.
    tree[n("Cart")] = json{{"_type", "Cart"},
                           {"sigs_position", json::array({di(24), di(25), di(26)})},
                           {"sigs_go_to_position", json::array({nullptr, fmt::format("KELDU_DO_{:03}", 150 + g)})},
                           {"sig_go_up", fmt::format("KELDU_DO_{:03}", g)},
                           {"sig_is_going_up", di(27)},
                           {"sig_is_open", di(28)},
                           {"open", 1.0},
                           {"automat", 0},
                           {"sink", n("Flowmeter")}};
    tree[n("Flowmeter")] = json{{"_type", "Flowmeter"}, {"sig", ai},         {"sig_accum", ai},
                                {"sig_pulse", di(29)},  {"sig_reset", di(30)}, {"range", 1000.0},
                                {"sink", n("DensityProbe")}};
    tree[n("DensityProbe")] = json{{"_type", "DensityProbe"}, {"sig", ai}, {"range", 2.0}, {"sink", n("MoistureProbe")}};
    tree[n("MoistureProbe")] =
        json{{"_type", "MoistureProbe"}, {"sig", ai}, {"_randomize", 1}, {"coefficient", 0.01}, {"sink", n("End")}};
    // A running mixer with its gate on command, and a lifted mixer.
    tree[n("Mixer")] = json{{"_type", "Mixer"},
                            {"sig_open", dout(3)},
                            {"sig_close", dout(4)},
                            {"sigs_is_open", json::array({di(31), di(32)})},
                            {"sig_is_closed", di(33)},
                            {"sig_start", fmt::format("KELDU_DO_{:03}", g)},
                            {"sig_is_running", di(34)},
                            {"sig_consistency", fmt::format("KELDU_AI_{:02}", (g + 1) % 64)},
                            {"sig_level", fmt::format("KELDU_AI_{:02}", (g + 2) % 64)},
                            {"sig_washing_start_short", dout(5)},
                            {"sig_is_washing_running", di(35)},
                            {"volume", 2.0},
                            {"sink", n("End")}};
    tree[n("LiftedMixer")] = json{{"_type", "LiftedMixer"},   {"sig_go_up", dout(6)},     {"sig_is_down", di(36)},
                                  {"sig_is_up", di(37)},      {"sig_start", dout(6)},     {"sig_is_running", di(38)},
                                  {"sink", n("End")}};
  }
  return tree;
}

// `pouring`: every reservoir pours (else half of them).
msim::Simulator make_plant(double belt_sec = 1.0, bool pouring = false) {
  msim::Simulator sim;
  sim.load_structure_json(synthetic_plant(belt_sec));
  sim.mem_init();
  for (int g = 0; g < kGroups; ++g) {
    const auto fill = [&](const char* kind, msim::MaterialType m) {
      msim::add_contents_to(sim.nodes, fmt::format("{}{}", kind, g), msim::Contents{{m, 1e9}});
    };
    fill("Reservoir", msim::MaterialType::Water);
    fill("Feeder", msim::MaterialType::Water);
    fill("AggregateSilo", msim::MaterialType::Aggregate);
    fill("Lift", msim::MaterialType::Aggregate);
    fill("QRBBin", msim::MaterialType::Cement);
    fill("Cart", msim::MaterialType::Concrete);
    fill("Mixer", msim::MaterialType::Cement);
    fill("LiftedMixer", msim::MaterialType::Aggregate);
    sim.signals[fmt::format("KELDU_DO_{:03}", g)] = pouring ? 1 : g % 2;
    sim.signals[fmt::format("KELDU_AO_{:02}", g % 64)] = 2048;  // enabled feeders run at half speed
  }
  return sim;
}

// Steps the plant `warm_ticks` times before the timing, to fill belts and storage.
void run_ticks(benchmark::State& state, msim::Simulator& sim, int warm_ticks) {
  state.counters["nodes"] = static_cast<double>(sim.nodes.size());
  double now = 0.0;
  for (int i = 0; i < warm_ticks; ++i) sim.return_changed_buf(sim.tick(now += 0.01, 0.01));
  std::size_t portions = 0, belts = 0;
  for (auto& [name, node] : sim.nodes)
    if (const auto* c = node.get_if<msim::Carrier>()) portions += c->portions.size(), ++belts;
  state.counters["portions_per_belt"] = static_cast<double>(portions) / static_cast<double>(belts == 0 ? 1 : belts);
  const std::size_t before = g_allocations.load();
  std::size_t ticks = 0;
  for (auto _ : state) {
    now += 0.01;
    sim.return_changed_buf(sim.tick(now, 0.01));
    ++ticks;
  }
  state.counters["allocs_per_tick"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(ticks == 0 ? 1 : ticks);
  state.counters["writes_per_tick"] = static_cast<double>(sim.changed_buf.size());
  benchmark::DoNotOptimize(sim.changed_buf.size());
}

void BM_Tick(benchmark::State& state) {
  msim::set_log_sinks(msim::log_sinks(), spdlog::level::warn);
  msim::Simulator sim = make_plant();
  run_ticks(state, sim, 10);
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

// Every reservoir pours onto a 10 s conveyor: after 2,000 steps of 10 ms each of the 111
// conveyors carries 1,000 portions, and takes one on and hands one over in every step.
void BM_TickLoadedBelts(benchmark::State& state) {
  msim::set_log_sinks(msim::log_sinks(), spdlog::level::warn);
  msim::Simulator sim = make_plant(10.0, true);
  run_ticks(state, sim, 2010);
}
BENCHMARK(BM_TickLoadedBelts)->Unit(benchmark::kMicrosecond);

// What the event stream sends for all nodes: every node's info and overrides, as text.
void BM_Snapshot(benchmark::State& state) {
  msim::set_log_sinks(msim::log_sinks(), spdlog::level::warn);
  msim::Simulator sim = make_plant();
  for (int i = 0; i < 10; ++i) sim.return_changed_buf(sim.tick(0.01 * i, 0.01));
  std::size_t bytes = 0;
  const auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  for (auto _ : state) {
    // Appended as text, as the event stream does: an ordered object would search its keys per insert.
    std::string text = "{";
    for (const auto& name : sim.get_node_names()) {
      if (text.size() > 1) text += ',';
      text += dump(json(name));
      text += ":{\"info\":";
      text += dump(sim.get_node_info_json(name));
      text += ",\"overrides\":";
      text += dump(sim.get_node_overrides_json(name));
      text += '}';
    }
    text += '}';
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
