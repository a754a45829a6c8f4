// A synthetic plant of some 1,200 small nodes: one step, and one snapshot of every node's reports.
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

// 100 groups of twelve nodes: a reservoir pouring onto a weighed store, and the measuring and
// status kinds around it; the reservoir's material reaches the store over a belt and a screw.
json synthetic_plant(double belt_sec) {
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
                                {"sink", n("Belt")}};
    tree[n("Belt")] = json{{"_type", "Conveyer"},       {"is_running", true},     {"length_sec", belt_sec},
                           {"sig_is_running", di(7)}, {"sig_is_empty", di(8)}, {"sink", n("Screw")}};
    tree[n("Screw")] = json{{"_type", "Screw"},           {"is_running", true}, {"length_sec", 0.5},
                            {"sig_is_not_running", di(9)}, {"sink", n("Store")}};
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
    // A loaded skip hoist on the weighed store: up in the groups whose reservoir pours, else down.
    tree[n("Lift")] = json{{"_type", "Lift"},         {"sig_go_up", fmt::format("KELDU_DO_{:03}", g)},
                           {"sig_is_down", di(10)},   {"sig_is_up", di(11)},
                           {"sig_is_waiting", di(12)}, {"sig_is_closed", di(13)},
                           {"sink", n("Store")},      {"scale", n("Scale")}};
    if (g != 0) tree[n("General")] = json{{"_type", "General"}, {"sig_no_pc", di(6)}};
    if (g % 10 == 0) {
      const auto d_o = [&](int k) { return fmt::format("KELDU_DO_{:03}", (150 + g + k) % 256); };
      tree[n("Mixer")] = json{{"_type", "Mixer"},
                              {"sig_open", d_o(0)},
                              {"sig_close", d_o(1)},
                              {"sigs_is_open", json::array({di(7), di(8)})},
                              {"sig_is_closed", di(9)},
                              {"sig_start", d_o(2)},
                              {"sig_stop", d_o(3)},
                              {"sig_is_running", di(10)},
                              {"sig_consistency", fmt::format("KELDU_AI_{:02}", (g + 1) % 64)},
                              {"sig_level", fmt::format("KELDU_AI_{:02}", (g + 2) % 64)},
                              {"sig_washing_start_short", d_o(4)},
                              {"sig_is_washing_running", di(11)},
                              {"volume", 2.0},
                              {"sink", n("End")}};
    }
  }
  return tree;
}

// `pouring`: every reservoir pours (else half of them).
msim::Simulator make_plant(double belt_sec = 1.0, bool pouring = false) {
  msim::Simulator sim;
  sim.load_structure_json(synthetic_plant(belt_sec));
  sim.mem_init();
  for (int g = 0; g < 100; ++g) {
    msim::add_contents_to(sim.nodes, fmt::format("Reservoir{}", g), msim::Contents{{msim::MaterialType::Water, 1e9}});
    msim::add_contents_to(sim.nodes, fmt::format("Lift{}", g), msim::Contents{{msim::MaterialType::Aggregate, 1e9}});
    sim.signals[fmt::format("KELDU_DO_{:03}", g)] = pouring ? 1 : g % 2;
  }
  return sim;
}

// Steps the plant `warm_ticks` times before the timing, to fill belts and storage.
void run_ticks(benchmark::State& state, msim::Simulator& sim, int warm_ticks) {
  state.counters["nodes"] = static_cast<double>(sim.nodes.size());
  double now = 0.0;
  for (int i = 0; i < warm_ticks; ++i) sim.return_changed_buf(sim.tick(now += 0.01, 0.01));
  std::size_t portions = 0;
  for (int g = 0; g < 100; ++g)
    portions += sim.nodes.at(fmt::format("Belt{}", g)).get_if<msim::Carrier>()->portions.size();
  state.counters["portions_per_belt"] = static_cast<double>(portions) / 100.0;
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

// Every reservoir pours onto a 10 s belt: after 1,000 steps of 10 ms each of the 100 belts
// carries 1,000 portions, and takes one on and hands one over in every step.
void BM_TickLoadedBelts(benchmark::State& state) {
  msim::set_log_sinks(msim::log_sinks(), spdlog::level::warn);
  msim::Simulator sim = make_plant(10.0, true);
  run_ticks(state, sim, 1010);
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
