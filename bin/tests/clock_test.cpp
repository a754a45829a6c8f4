#include "app.hpp"

#include "link/antirouter.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

namespace msim::app {
namespace {

using namespace std::chrono_literals;

// Runs the clock on a thread of its own over a small plant.
class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.sim.load_structure_json(json::parse(R"({
      "Other": {"_type": "Other", "sig_freepath": "KELDU_DI_002"},
      "Final": {"_type": "Final"}
    })"));
    sim_.sim.mem_init();
    shared_.map = sim_.sim.signals;
  }
  void TearDown() override { stop(); }

  void start() {
    thread_ = std::thread([this] {
      run_clock({running_, rx_, shared_, sim_, [this](std::int32_t v) {
                   std::lock_guard lock(calls_mutex_);
                   calls_.push_back(v);
                 }});
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  template <class Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::int32_t> calls() {
    std::lock_guard lock(calls_mutex_);
    return calls_;
  }
  std::optional<std::int64_t> shared_value(const std::string& name) {
    std::shared_lock lock(shared_.lock);
    auto it = shared_.map.find(name);
    return it == shared_.map.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::int64_t> sim_value(const std::string& name) {
    std::shared_lock lock(sim_.lock);
    auto it = sim_.sim.signals.find(name);
    return it == sim_.sim.signals.end() ? std::nullopt : std::optional(it->second);
  }

  test::LogCapture log_;
  std::atomic<bool> running_{true};
  std::pair<FileChannel::Sender, FileChannel::Receiver> channel_ = FileChannel::make();
  FileChannel::Sender& tx_ = channel_.first;
  FileChannel::Receiver& rx_ = channel_.second;
  SharedSignals shared_;
  SimulatorHandle sim_;
  std::thread thread_;
  std::mutex calls_mutex_;
  std::vector<std::int32_t> calls_;
};

TEST_F(ClockTest, CopiesBothWaysWithoutDeleting) {
  {
    std::unique_lock lock(shared_.lock);
    shared_.map["FROM_LINK"] = 7;
    shared_.map.erase("KELDU_DO_999");
  }
  {
    std::unique_lock lock(sim_.lock);
    sim_.sim.signals["ONLY_IN_SIM"] = 3;
  }
  start();
  // The link's signal reaches the simulator; the node's write reaches the shared map.
  EXPECT_TRUE(eventually([&] { return sim_value("FROM_LINK") == 7; }));
  EXPECT_TRUE(eventually([&] { return shared_value("KELDU_DI_002") == 1; }));
  EXPECT_TRUE(eventually([&] { return shared_value("ONLY_IN_SIM") == 3; }));
  EXPECT_EQ(sim_value("KELDU_DO_999"), 0) << "the copy in never deletes";
  {
    std::unique_lock lock(shared_.lock);
    shared_.map["FROM_LINK"] = 8;
  }
  EXPECT_TRUE(eventually([&] { return sim_value("FROM_LINK") == 8; }));
}

TEST(SignalCopier, LinkWritesDuringTheStepSurviveTheCopyOut) {
  SharedSignals shared;
  SimulatorHandle sim;
  shared.map = SignalMap{{"KELDU_DO_010", 0}, {"KELDU_DI_010", 1}, {"KELDU_AO_00", 5}};
  SignalCopier copier;
  copier.copy_in(shared, sim);
  EXPECT_EQ(sim.sim.signals, shared.map.get());

  // During the step: the link applies a command frame, the nodes write their inputs.
  shared.map["KELDU_DO_010"] = 1;
  shared.map["KELDU_AO_00"] = -1;
  sim.sim.signals["KELDU_DI_010"] = 0;
  sim.sim.signals["NEW_FROM_NODE"] = 4;
  sim.sim.signals["KELDU_AO_00"] = 9;  // a node writing an output wins, as a step's write does

  copier.copy_out(sim, shared);
  EXPECT_EQ(shared.map.get(), (SignalMap{{"KELDU_DO_010", 1}, {"KELDU_DI_010", 0}, {"KELDU_AO_00", 9},
                                         {"NEW_FROM_NODE", 4}}));

  // The next copy in brings the link's value to the simulator.
  copier.copy_in(shared, sim);
  EXPECT_EQ(sim.sim.signals.at("KELDU_DO_010"), 1);
}

TEST_F(ClockTest, QuitMessageEndsTheLoopOtherNamesDoNot) {
  start();
  ASSERT_TRUE(tx_.send({"other", "x"}));
  ASSERT_TRUE(tx_.send({"Quit", ""}));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(running_);
  ASSERT_TRUE(tx_.send({"quit", "a"}));
  ASSERT_TRUE(tx_.send({"quit", "b"}));
  ASSERT_TRUE(eventually([&] { return !running_; }));
  thread_.join();
  std::vector<std::string> mine;
  for (const auto& l : log_.lines())
    if (l.target == "morviksimulator") mine.push_back(l.level + " " + l.message);
  EXPECT_EQ(mine, (std::vector<std::string>{"info quit file signal received, shutting down",
                                            "info quit file signal received, shutting down"}));
}

TEST_F(ClockTest, DoNotSendIsHandedOverOnceAndEmptied) {
  start();
  struct Case {
    std::optional<Value> value;
    std::optional<std::int32_t> expected;  // none: no call at all
  };
  const Case cases[] = {
      {Value{true}, 1},
      {Value{false}, 0},
      {Value{std::int64_t{-3}}, 1},
      {Value{std::int64_t{0}}, 0},
      {Value{1.5}, 0},
      {Value{std::string("True")}, 0},
      {Value{}, 0},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto before = calls().size();
    {
      std::unique_lock lock(sim_.lock);
      sim_.sim.overrides["do_not_send"] = c.value;
      sim_.sim.overrides["other_entry"] = Value{true};
    }
    // A pending entry is applied at the next step and then reads as empty.
    ASSERT_TRUE(eventually([&] {
      std::shared_lock lock(sim_.lock);
      return !sim_.sim.overrides.at("do_not_send").has_value();
    }));
    std::this_thread::sleep_for(30ms);
    const auto now = calls();
    if (c.expected) {
      ASSERT_EQ(now.size(), before + 1);
      EXPECT_EQ(now.back(), *c.expected);
    } else {
      EXPECT_EQ(now.size(), before);
    }
    std::shared_lock lock(sim_.lock);
    EXPECT_TRUE(sim_.sim.overrides.at("other_entry").has_value()) << "other entries are left alone";
  }
}

}  // namespace
}  // namespace msim::app
