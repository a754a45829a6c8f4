// Cost of the INI import as the plant grows: generated base.ini files with n scales, bins and
// silos of every material (n up to the count cap), a plant where one count is a typo, and the
// example INI plant. The import must stay about linear in the plant: a count typed wrong must not
// keep start-up busy for minutes.
#include "base/log.hpp"
#include "config/config.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* kMaterials[][2] = {{"Aggregate", "AGG"}, {"Admixture", "ADM"}, {"Cement", "CEM"}, {"Water", "WTR"}};

struct IniSet {
  fs::path dir;
  std::string base, parameters, settings;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every material with `n` scales, bins and silos (only `only` when it is set). Bins 1 to 10 have
// gates and silos 1 to 20 pour into them, as far as the wiring reads; every other bin is gateless
// and becomes a flowmeter with its own scale removed. parameters.ini has a section per bin and
// scale, so the parameters stage works on a plant-sized file too.
IniSet make_plant(int n, const char* only = nullptr) {
  IniSet set;
  set.dir = fs::temp_directory_path() / ("morvik_import_bench_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(n) + (only ? only : ""));
  fs::create_directories(set.dir);
  std::string base = "[General]\nApplication = Bench\n[Structure]\nMixers = 1\nLifts = 1\nConveyers = 1\n";
  std::string outputs = "[BinaryOutput_Signals]\nO_Mxr1on = 1\n";
  std::string parameters = "[Mixer]\nVolume = 3.5\n";
  int channel = 2;
  auto next = [&] { return std::to_string(2 + (channel++ % 250)); };
  for (const auto& [m, c] : kMaterials) {
    if (only && std::string(m) != only) continue;
    base += fmt::format("[{}]\nScales = {}\nBins = {}\nSilos = {}\n", m, n, n, n);
    for (int b = 1; b <= n; ++b) {
      base += fmt::format("[{}_Bin{}]\nCorrespondingScale = {}\n", m, b, b);
      parameters += fmt::format("[{}_Bin{}]\nCapacity = 4000\n[{}Scale{}]\nRange = 1000\n", m, b, m, b);
    }
    for (int b = 1; b <= std::min(n, 10); ++b) {
      outputs += fmt::format("O_Bin{}{}open = {}\n", b, c, next());
      for (int s = 1; s <= std::min(n, 20); ++s)
        if (s % 10 == b % 10) outputs += fmt::format("O_{}{}intoBin{} = {}\n", c, s, b, next());
    }
  }
  set.base = (set.dir / "base.ini").string();
  set.parameters = (set.dir / "parameters.ini").string();
  set.settings = (set.dir / "settings.ini").string();
  write(set.base, base + outputs);
  write(set.parameters, parameters);
  write(set.settings, "[AnalogInput_Offsets]\nOffset1 = 0\n");
  return set;
}

void run_import(benchmark::State& state, const IniSet& set) {
  msim::set_log_sinks({}, spdlog::level::off);  // the import's log lines are not what is measured
  std::size_t nodes = 0;
  for (auto _ : state) {
    const auto tree = msim::config::structure_from_base_ini_pre(set.base, set.parameters, set.settings);
    nodes = tree.size();
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  std::error_code ignored;
  if (!set.dir.empty()) fs::remove_all(set.dir, ignored);
}

void BM_ImportGenerated(benchmark::State& state) { run_import(state, make_plant(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_ImportGenerated)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

// One material with a count typed wrong (Bins = 1000 where 10 was meant).
void BM_ImportOneMaterialTypo(benchmark::State& state) { run_import(state, make_plant(1000, "Aggregate")); }
BENCHMARK(BM_ImportOneMaterialTypo)->Unit(benchmark::kMillisecond);

void BM_ImportExamplePlant(benchmark::State& state) {
  const fs::path dir = fs::path(MORVIK_SOURCE_DIR) / "examples" / "ini";
  run_import(state, IniSet{{}, (dir / "base.ini").string(), (dir / "parameters.ini").string(),
                           (dir / "settings.ini").string()});
}
BENCHMARK(BM_ImportExamplePlant)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
