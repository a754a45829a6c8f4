#include "app.hpp"

#include "link/antirouter.hpp"
#include "sim/simulator.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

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

// A plant whose step writes KELDU_DI_002 (1) and KELDU_DI_003 (the inverse: 0), nothing else.
void load_small_plant(SimulatorHandle& sim) {
  sim.sim.load_structure_json(json::parse(R"({
    "Other": {"_type": "Other", "sig_freepath": "KELDU_DI_002", "sig_freepath_inv": "KELDU_DI_003"}
  })"));
  sim.sim.mem_init();
}

// The link's way of writing: through the entry, recorded when the value changes.
void link_write(SharedSignals& shared, const std::string& name, std::int64_t value) {
  std::unique_lock lock(shared.lock);
  auto* e = shared.map.entry(name);
  ASSERT_NE(e, nullptr) << name;
  shared.map.write(*e, value);
}

void step(SimulatorHandle& sim, double now) {
  std::unique_lock lock(sim.lock);
  sim.sim.return_changed_buf(sim.sim.tick(now, 0.01));
}

TEST(SignalCopier, LinkWritesDuringTheStepSurviveTheCopyOut) {
  SharedSignals shared;
  SimulatorHandle sim;
  load_small_plant(sim);
  shared.map = sim.sim.signals;
  SignalCopier copier;
  copier.copy_in(shared, sim);
  EXPECT_EQ(sim.sim.signals, shared.map.get());

  // During the step: the link applies a command frame, also to a signal that the step writes.
  link_write(shared, "KELDU_DO_010", 1);
  link_write(shared, "KELDU_AO_00", -1);
  link_write(shared, "KELDU_DI_003", 5);
  step(sim, 0.01);
  copier.copy_out(sim, shared);

  // The step's writes reach the shared map (a node's write wins); the link's other writes stay.
  const SharedSignalMap& view = shared.map;
  EXPECT_EQ(view.at("KELDU_DI_002"), 1);
  EXPECT_EQ(view.at("KELDU_DI_003"), 0);
  EXPECT_EQ(view.at("KELDU_DO_010"), 1);
  EXPECT_EQ(view.at("KELDU_AO_00"), -1);
  EXPECT_EQ(sim.sim.signals.at("KELDU_DO_010"), 0);

  // The next copy in brings the link's values to the simulator.
  copier.copy_in(shared, sim);
  EXPECT_EQ(sim.sim.signals.at("KELDU_DO_010"), 1);
  EXPECT_EQ(sim.sim.signals.at("KELDU_AO_00"), -1);
  EXPECT_EQ(sim.sim.signals, shared.map.get());
}

TEST(SignalCopier, CopiesOnlyWhatChanged) {
  SharedSignals shared;
  SimulatorHandle sim;
  load_small_plant(sim);
  shared.map = sim.sim.signals;
  SignalCopier copier;
  copier.copy_in(shared, sim);  // the first copy in carries the whole map
  step(sim, 0.01);
  copier.copy_out(sim, shared);

  // Values that neither the link nor the step wrote are not copied, either way: a value planted in
  // one map alone stays there.
  sim.sim.signals["KELDU_DO_020"] = 9;
  {
    std::unique_lock lock(shared.lock);
    shared.map.store("KELDU_DO_021", 8);  // as the clock's own copy: not recorded as written
  }
  link_write(shared, "KELDU_DO_022", 7);
  {
    std::unique_lock lock(shared.lock);
    EXPECT_EQ(shared.map.written_count(), 1u);
  }
  copier.copy_in(shared, sim);
  EXPECT_EQ(sim.sim.signals.at("KELDU_DO_020"), 9);
  EXPECT_EQ(sim.sim.signals.at("KELDU_DO_021"), 0);
  EXPECT_EQ(sim.sim.signals.at("KELDU_DO_022"), 7);
  step(sim, 0.02);
  copier.copy_out(sim, shared);
  const SharedSignalMap& view = shared.map;  // reads only: a mutable access counts as a write
  EXPECT_EQ(view.at("KELDU_DO_020"), 0);
  EXPECT_EQ(view.at("KELDU_DO_021"), 8);

  // A command frame that repeats the values already there records nothing.
  link_write(shared, "KELDU_DO_022", 7);
  std::unique_lock lock(shared.lock);
  EXPECT_EQ(shared.map.written_count(), 0u);
}

TEST(SignalCopier, NewSignalsOfAStepReachTheSharedMap) {
  SharedSignals shared;
  SimulatorHandle sim;
  load_small_plant(sim);
  sim.sim.signals.erase("KELDU_DI_003");
  shared.map = sim.sim.signals;
  SignalCopier copier;
  copier.copy_in(shared, sim);
  step(sim, 0.01);  // creates KELDU_DI_003
  copier.copy_out(sim, shared);
  EXPECT_EQ(std::as_const(shared.map).at("KELDU_DI_003"), 0);
  EXPECT_EQ(shared.map.size(), sim.sim.signals.size());
}

// The copy out remembers where each written signal sits in the shared map; names that come and
// go there between steps are found again.
TEST(SignalCopier, CopyOutFollowsNamesThatComeAndGo) {
  SharedSignals shared;
  SimulatorHandle sim;
  load_small_plant(sim);
  shared.map = sim.sim.signals;
  SignalCopier copier;
  double now = 0.0;
  const auto pass = [&] {
    copier.copy_in(shared, sim);
    step(sim, now += 0.01);
    copier.copy_out(sim, shared);
  };
  for (int i = 0; i < 3; ++i) pass();
  {
    std::unique_lock lock(shared.lock);
    shared.map.erase("KELDU_DI_002");
    shared.map.erase("KELDU_DI_003");
    shared.map.store("KELDU_DI_003", 42);
  }
  pass();
  EXPECT_EQ(std::as_const(shared.map).at("KELDU_DI_002"), 1);
  EXPECT_EQ(std::as_const(shared.map).at("KELDU_DI_003"), 0);
  {
    std::unique_lock lock(shared.lock);
    shared.map = SignalMap{};
  }
  pass();
  EXPECT_EQ(std::as_const(shared.map).at("KELDU_DI_002"), 1);
  EXPECT_EQ(shared.map.size(), 2u);
}

// Takes `m` exclusively within 10 s, trying again and again; true when it got it (and let it go).
template <class Mutex>
bool can_take_soon(Mutex& m) {
  for (int i = 0; i < 2000; ++i) {
    if (m.try_lock()) {
      m.unlock();
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The copies never hold both locks: while one map's lock is taken elsewhere, a copy waiting for
// it holds nothing of the other's (a nested copy would hold it for as long as it waits).
TEST(SignalCopier, NeverHoldsBothLocks) {
  SharedSignals shared;
  SimulatorHandle sim;
  load_small_plant(sim);
  shared.map = sim.sim.signals;
  SignalCopier copier;
  copier.copy_in(shared, sim);
  step(sim, 0.01);

  {
    std::unique_lock shared_lock(shared.lock);
    std::thread out([&] { copier.copy_out(sim, shared); });
    std::this_thread::sleep_for(50ms);  // usually copy_out is waiting for the map by now
    EXPECT_TRUE(can_take_soon(sim.lock)) << "copy_out holds the simulator lock while it waits";
    shared_lock.unlock();
    out.join();
  }
  link_write(shared, "KELDU_DO_010", 1);
  {
    std::unique_lock sim_lock(sim.lock);
    std::thread in([&] { copier.copy_in(shared, sim); });
    std::this_thread::sleep_for(50ms);  // usually copy_in is waiting for the simulator by now
    EXPECT_TRUE(can_take_soon(shared.lock)) << "copy_in holds the shared map's lock while it waits";
    sim_lock.unlock();
    in.join();
  }
  EXPECT_EQ(sim.sim.signals.at("KELDU_DO_010"), 1);
}

// The clock against a link that writes all the time: what the link wrote last is what the
// simulator sees after the next step, and nothing is lost. Under ThreadSanitizer this also checks
// the copies' locking.
TEST_F(ClockTest, ConcurrentLinkWritesAreAllSeen) {
  start();
  std::atomic<bool> writing{true};
  std::thread link([&] {
    std::int64_t v = 0;
    while (writing) {
      link_write(shared_, "KELDU_AO_05", ++v % 1000);
      std::this_thread::sleep_for(100us);
    }
    link_write(shared_, "KELDU_AO_05", 4242);
  });
  std::this_thread::sleep_for(200ms);
  writing = false;
  link.join();
  EXPECT_TRUE(eventually([&] { return sim_value("KELDU_AO_05") == 4242; }));
  EXPECT_TRUE(eventually([&] { return shared_value("KELDU_DI_002") == 1; }));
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
