// Entry patching runs once per node at load; parse_str once per override request; compute_inverse
// several times per step and node.
#include "base/curve.hpp"
#include "base/log.hpp"
#include "base/value.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace msim;

// Each iteration parses all eight texts, and items processed counts every text, so the reported
// rate is per parse.
void BM_ParseStr(benchmark::State& state) {
  const std::vector<std::string> texts = {"None", "True", "12345", "-0.25", "1e-3", "Bin2", "inf", ""};
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(Value::parse_str(t));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseStr);

// Twenty members covering each kind the patcher is given here: doubles, integers, flags, optional
// strings, a plain string, a Pair, an optional Curve and a TextList.
struct Rec20 {
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;
  std::int64_t i0 = 0, i1 = 0, i2 = 0;
  bool b0 = false, b1 = false, b2 = false;
  std::optional<std::string> s0, s1, s2, s3, s4;
  std::string sink;
  Pair pair{0, 1};
  std::optional<Curve> curve;
  TextList list;
};

// One descriptor per member, in member order; the keys equal the member names except the five
// optional strings, which are read from keys with a "sig_" prefix.
const FieldDesc<Rec20> kFields[] = {
    field<&Rec20::a0>("a0"),     field<&Rec20::a1>("a1"),     field<&Rec20::a2>("a2"),
    field<&Rec20::a3>("a3"),     field<&Rec20::a4>("a4"),     field<&Rec20::i0>("i0"),
    field<&Rec20::i1>("i1"),     field<&Rec20::i2>("i2"),     field<&Rec20::b0>("b0"),
    field<&Rec20::b1>("b1"),     field<&Rec20::b2>("b2"),     field<&Rec20::s0>("sig_s0"),
    field<&Rec20::s1>("sig_s1"), field<&Rec20::s2>("sig_s2"), field<&Rec20::s3>("sig_s3"),
    field<&Rec20::s4>("sig_s4"), field<&Rec20::sink>("sink"), field<&Rec20::pair>("pair"),
    field<&Rec20::curve>("curve"), field<&Rec20::list>("list"),
};

void BM_Patch20Keys(benchmark::State& state) {
  // Parsed once outside the loop, so only the patching is timed; the entry has a key for every
  // descriptor plus "_type", and gives some doubles as integers and one flag as 1.
  const json entry = json::parse(R"({"_type": "X", "a0": 1.5, "a1": 2, "a2": 3.25, "a3": 4, "a4": 5.5,
    "i0": 1, "i1": 2, "i2": 3, "b0": true, "b1": 1, "b2": false,
    "sig_s0": "KELDU_DI_001", "sig_s1": "KELDU_DI_002", "sig_s2": "KELDU_DO_003", "sig_s3": "KELDU_AI_04",
    "sig_s4": "KELDU_AO_05", "sink": "Conveyer1", "pair": [0, 10],
    "curve": [[0, 0], [4095, 50], [8191, 100]], "list": ["a", "b", "c"]})");
  auto& log = logger("morviksimulator_core::bench");
  for (auto _ : state) {
    // A fresh record each iteration, so every pass patches default values, not the previous pass's
    // result.
    Rec20 r;
    patch_from_json_dict<Rec20>(r, kFields, "Node1", entry, log);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Patch20Keys);

void BM_ComputeInverse(benchmark::State& state) {
  Curve c;
  // Eleven points with x = k * 819.1 and y = 10 * k * k, from (0, 0) to (8191, 1000).
  for (int k = 0; k <= 10; ++k) c.emplace_back(k * 819.1, k * k * 10.0);
  double y = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(curve::compute_inverse(c, y));
    // y steps by 7.3 and returns to 0 once above 1000 (after 1000.1), so successive lookups sweep
    // the curve's whole y range.
    y = y > 1000 ? 0 : y + 7.3;
  }
}
BENCHMARK(BM_ComputeInverse);

}  // namespace

BENCHMARK_MAIN();
