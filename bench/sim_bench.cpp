// A synthetic plant of 100 groups of small nodes of every kind (about 1,500 nodes): one step, and one
// snapshot of every node's reports.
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

// 100 groups of fifteen nodes: a reservoir pouring onto a weighed store, a rotary-feeder bin
// dosing through funnels and a chute, and the measuring and status kinds around them.
json synthetic_plant() {
  json tree = json::object();
  tree["General"] = json{{"_type", "General"}, {"sig_pc", "KELDU_DI_000"},
                         {"sigs_freeze", json::array({"KELDU_DI_001", "!KELDU_DI_002"})}};
  for (int g = 0; g < 100; ++g) {
    const auto n = [&](const char* kind) { return fmt::format("{}{}", kind, g); };
    const auto di = [&](int k) { return fmt::format("KELDU_DI_{:03}", (g * 7 + k) % 256); };
    const auto ai = fmt::format("KELDU_AI_{:02}", g % 64);
    tree[n("Reservoir")] = json{{"_type", "Reservoir"},
                                {"sig_open", fmt::format("KELDU_DO_{:03}", g)},
                                {"sig_is_closed", di(0)},
                                {"sink", n("Store")}};
    tree[n("Store")] = json{{"_type", "Conveyer3"}, {"scale", n("Scale")}, {"sink", n("End")}};
    tree[n("Scale")] = json{{"_type", "Scale"}, {"sig", ai}, {"noise_sigma", 0.001}, {"range", 5000}};
    tree[n("Thermometer")] =
        json{{"_type", "Thermometer"}, {"sig", ai}, {"_randomize", 1}, {"coefficient", 0.01}};
    tree[n("Other")] = json{{"_type", "Other"},          {"sig_powering_off", di(1)}, {"sig_freepath", di(2)},
                            {"sig_freepath_inv", di(3)}, {"sig_cnv_fuse_ok", di(4)}, {"sig_cnv_fuse_not_ok", di(5)}};
    tree[n("Horn")] = json{{"_type", "Horn"}, {"sig_out", fmt::format("KELDU_DO_{:03}", 100 + g)}};
    tree[n("Semaphore")] = json{{"_type", "Semaphore"}, {"sig_green", fmt::format("KELDU_DO_{:03}", 200 + g % 50)}};
    tree[n("Feeder")] = json{{"_type", "Reservoir"}, {"sink", n("Store")}};
    tree[n("End")] = json{{"_type", "Final"}};
    if (g != 0) tree[n("General")] = json{{"_type", "General"}, {"sig_no_pc", di(6)}};
    // Storage and dosing: a rotary-feeder bin doses through a two-sided funnel into a weighed
    // funnel, which pours through a chute; a compressor stands beside them.
    const auto doq = [&](int k) { return fmt::format("KELDU_DO_{:03}", (g * 5 + k) % 128); };
    tree[n("QRBBin")] = json{{"_type", "QRBBin"},
                             {"sig_rotary_enable", doq(0)},
                             {"sig_rotary_speed", fmt::format("KELDU_AO_{:02}", g % 64)},
                             {"level_max", 2e9},
                             {"sink", n("QRBFunnel")}};
    tree[n("QRBFunnel")] = json{{"_type", "QRBFunnel"},
                                {"sig_left_extend", doq(1)},
                                {"sig_is_left_extended", di(7)},
                                {"sig_is_right_unextended", di(8)},
                                {"sink", n("Funnel")}};
    tree[n("Funnel")] = json{{"_type", "Funnel"},
                             {"sig_open", doq(2)},
                             {"sig_is_closed", di(9)},
                             {"sigs_is_closed", json::array({di(10)})},
                             {"sink", n("Chute")},
                             {"scale", n("Scale")}};
    tree[n("Chute")] = json{{"_type", "Chute"},
                            {"sig_extend", doq(3)},
                            {"sig_is_extended", di(11)},
                            {"sig_flush", doq(4)},
                            {"sink", n("End")}};
    tree[n("Compressor")] = json{
        {"_type", "Compressor"}, {"sig_start", doq(0)}, {"sig_is_powered", di(12)}, {"sig_is_pressure_ok", di(13)}};
  }
  return tree;
}

msim::Simulator make_plant() {
  msim::Simulator sim;
  sim.load_structure_json(synthetic_plant());
  sim.mem_init();
  for (int g = 0; g < 100; ++g) {
    msim::add_contents_to(sim.nodes, fmt::format("Reservoir{}", g), msim::Contents{{msim::MaterialType::Water, 1e9}});
    sim.signals[fmt::format("KELDU_DO_{:03}", g)] = g % 2;  // half of the reservoirs pour
    msim::add_contents_to(sim.nodes, fmt::format("QRBBin{}", g), msim::Contents{{msim::MaterialType::Cement, 1e9}});
    sim.signals[fmt::format("KELDU_AO_{:02}", g % 64)] = 2048;  // the feeders that are enabled run at half speed
  }
  return sim;
}

void BM_Tick(benchmark::State& state) {
  msim::set_log_sinks(msim::log_sinks(), spdlog::level::warn);
  msim::Simulator sim = make_plant();
  state.counters["nodes"] = static_cast<double>(sim.nodes.size());
  double now = 0.0;
  for (int i = 0; i < 10; ++i) sim.return_changed_buf(sim.tick(now += 0.01, 0.01));  // warm storage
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
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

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
