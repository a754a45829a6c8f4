// The simulation clock's step with its copies between the shared signal map and the simulator,
// on the example plant (examples/plant/structure.hjson), as run_clock runs it. The argument adds
// that many further names to the signal image (a large plant's image holds over 2,000):
//   - idle: no traffic from the link (target: under 20 us per step), hot, and as the clock meets
//     it after its sleeps;
//   - with traffic: a command frame per millisecond, whose outputs change, between two steps;
//   - for comparison, the copies of the whole signal image that each step used to make.
#include "app.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "link/antirouter.hpp"
#include "sim/simulator.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>
#include <mutex>
#include <shared_mutex>

namespace {

using namespace msim;

struct Plant {
  SimulatorHandle sim;
  SharedSignals shared;
  app::SignalCopier copier;
  double now = 0.0;

  explicit Plant(std::int64_t extra_names) {
    set_log_sinks(log_sinks(), spdlog::level::err);
    sim.sim.load_structure_json(config::structure_from_hjson(MORVIK_SOURCE_DIR "/examples/plant/structure.hjson"));
    std::vector<std::string> names = Simulator::plant_signal_names();
    for (std::int64_t i = 0; i < extra_names; ++i) names.push_back("Node" + std::to_string(i) + "_signal");
    sim.sim.mem_init(names);
    shared.map = sim.sim.signals;
    for (int i = 0; i < 50; ++i) step();  // the first copies carry everything; warm the storage
  }
  void step() { app::run_step(copier, shared, sim, now += 0.01, 0.01, [](std::int32_t) {}); }
};

void BM_IdleStep(benchmark::State& state) {
  Plant p(state.range(0));
  for (auto _ : state) p.step();
  state.counters["signals"] = static_cast<double>(p.sim.sim.signals.size());
  state.counters["written_by_step"] = static_cast<double>(p.sim.sim.changed_buf.size());
  state.counters["nodes"] = static_cast<double>(p.sim.sim.nodes.size());
}
BENCHMARK(BM_IdleStep)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The idle step as the clock meets it: after ten 1 ms sleeps, with caches and the core's clock
// cooled down. Only the step is timed.
void BM_IdleStepAfterSleeps(benchmark::State& state) {
  Plant p(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    p.step();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_IdleStepAfterSleeps)->Arg(0)->Arg(2000)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// Ten command frames between two steps (1 kHz against 100 steps a second), each changing a few
// of the 192 outputs, through the link's own state machine.
void BM_StepWithTraffic(benchmark::State& state) {
  Plant p(state.range(0));
  AntiRouterCore core;
  core.begin(p.shared, AntiRouterCore::Clock::now());
  antirouter::PeerAddress from{};
  from.addr.sin6_family = AF_INET6;
  std::uint8_t seq = 0;
  auto frame = [&](int n) {
    std::array<std::uint8_t, antirouter::kCommandFrameSize> f{};
    f[0] = 0x55;
    f[1] = seq++;
    f[2] = 0xAA;
    f[6 + (n % 16)] = static_cast<std::uint8_t>(1u << (n % 8));  // one digital output moves
    f[22 + 2 * (n % 64)] = static_cast<std::uint8_t>(n);         // one analog output moves
    f[150] = antirouter::compute_checksum(std::span(f).subspan(1, 149));
    f[151] = 0xCC;
    return f;
  };
  int n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 10; ++k) {
      const auto f = frame(n++);
      core.on_datagram(f, from, p.shared);
    }
    p.step();
  }
}
BENCHMARK(BM_StepWithTraffic)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

// What a step cost when both copies carried the whole signal image, nested under both locks.
void BM_StepCopyingTheWholeImage(benchmark::State& state) {
  Plant p(state.range(0));
  SignalMap shared_copy = p.shared.map.get();
  std::shared_mutex shared_lock;
  for (auto _ : state) {
    {
      std::shared_lock a(shared_lock);
      std::unique_lock b(p.sim.lock);
      for (const auto& [name, value] : shared_copy) p.sim.sim.signals.insert_or_assign(name, value);
    }
    {
      std::unique_lock lock(p.sim.lock);
      p.sim.sim.return_changed_buf(p.sim.sim.tick(p.now += 0.01, 0.01));
    }
    {
      std::shared_lock a(p.sim.lock);
      std::unique_lock b(shared_lock);
      for (const auto& [name, value] : p.sim.sim.signals) shared_copy.insert_or_assign(name, value);
    }
  }
  state.counters["signals"] = static_cast<double>(shared_copy.size());
}
BENCHMARK(BM_StepCopyingTheWholeImage)->Arg(0)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The step alone, without copies: the floor of the above.
void BM_StepOnly(benchmark::State& state) {
  Plant p(0);
  for (auto _ : state) {
    std::unique_lock lock(p.sim.lock);
    p.sim.sim.return_changed_buf(p.sim.sim.tick(p.now += 0.01, 0.01));
  }
}
BENCHMARK(BM_StepOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
