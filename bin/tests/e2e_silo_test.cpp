// End to end: a test peer opens a silo's gate over UDP; material flows into a weighed bin, the scale
// reports it on an analog input and the web server shows the bin filling.
#include "link/antirouter.hpp"
#include "child_process.hpp"
#include "link_peer.hpp"
#include "web_client.hpp"
#include "base/lib.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <span>

namespace msim::test {
namespace {

using namespace std::chrono_literals;

// Signal channels of the plant below.
constexpr int kSiloOpen = 20;      // KELDU_DO_020
constexpr int kSiloIsOpen = 20;    // KELDU_DI_020
constexpr int kSiloIsClosed = 21;  // KELDU_DI_021
constexpr int kBinIsClosed = 22;   // KELDU_DI_022
constexpr int kWeight = 5;         // KELDU_AI_05
constexpr double kScaleRange = 1000.0;

// The bin's gate output KELDU_DO_099 is never set, so everything the silo pours stays in the bin.
const char* const kPlant = R"(# cement dosing
CementSilo1: {
  _type: Silo
  sig_open: KELDU_DO_020
  sig_is_open: KELDU_DI_020
  sig_is_closed: KELDU_DI_021
  sink: CementBin1
}
CementBin1: {
  _type: Bin
  sig_open: KELDU_DO_099
  sig_is_closed: KELDU_DI_022
  sink: Final
  scale: CementScale
}
CementScale: {
  _type: Scale
  sig: KELDU_AI_05
  range: 1000.0
}
Final: {
  _type: Final
}
)";

// The "info" of a node's snapshot from GET /{node}.
json node_info(std::uint16_t web_port, const std::string& node) {
  const auto reply = http_get(web_port, "/" + node);
  if (!reply) {
    ADD_FAILURE() << "GET /" << node << " failed";
    return nullptr;
  }
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->content_type, "application/json");
  const auto snapshot = json::parse(reply->body, nullptr, false);
  if (!snapshot.is_object() || !snapshot.contains("info") || !snapshot.contains("overrides")) {
    ADD_FAILURE() << "GET /" << node << ": " << reply->body;
    return nullptr;
  }
  return snapshot["info"];
}

double amount_of(std::uint16_t web_port, const std::string& node) {
  const auto info = node_info(web_port, node);
  if (!info.is_object() || !info.contains("amount") || !info["amount"].is_number()) {
    ADD_FAILURE() << node << " shows no amount: " << info.dump();
    return std::nan("");
  }
  return info["amount"].get<double>();
}

TEST(EndToEndSilo, OpenGateFillsTheWeighedBin) {
  Scratch s;
  write_file(s.work() / "plant.hjson", kPlant);
  const auto port = free_udp_port();
  Child child({"--port", std::to_string(port), "--web-port", "0", "--structure-hjson", "plant.hjson"}, s.work(),
              {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
              s.root());
  ASSERT_TRUE(eventually(
      [&] { return s.log().find("simulator running") != std::string::npos && web_port_from_log(s.log()); }, 30s))
      << s.log() << child.err();
  const std::uint16_t web_port = *web_port_from_log(s.log());

  ControlSystem cs(port);
  // Every status frame is well formed and, since the commands are numbered consecutively, counts
  // no sequence error.
  int malformed = 0, with_seq_errors = 0;
  auto check_frame = [&](const Status& st) {
    if (!st.well_formed()) ++malformed;
    if (st.seq_errors() != 0) ++with_seq_errors;
  };

  // Gate output off: once the silo has stepped (its closed input is on) nothing moves.
  cs.set_outputs({});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    return st.digital(kSiloIsClosed);
  })) << s.log();
  int closed_frames = 0;
  cs.for_a_while(500ms, [&](const Status& st) {
    check_frame(st);
    ++closed_frames;
    EXPECT_TRUE(st.digital(kSiloIsClosed));
    EXPECT_FALSE(st.digital(kSiloIsOpen));
    EXPECT_TRUE(st.digital(kBinIsClosed));
    EXPECT_EQ(st.analog(kWeight), 0);
  });
  EXPECT_GT(closed_frames, 5);
  EXPECT_EQ(amount_of(web_port, "CementBin1"), 0.0);

  // Gate output on: the gate leaves its end position, then reaches the open one, while the
  // weight only ever grows.
  cs.set_outputs({kSiloOpen});
  std::vector<std::int16_t> weights;
  auto record = [&](const Status& st) {
    check_frame(st);
    if (!weights.empty()) {
      EXPECT_GE(st.analog(kWeight), weights.back()) << "the weight went down";
    }
    weights.push_back(st.analog(kWeight));
  };
  ASSERT_TRUE(cs.until([&](const Status& st) {
    record(st);
    return !st.digital(kSiloIsClosed);
  })) << s.log();
  ASSERT_TRUE(cs.until([&](const Status& st) {
    record(st);
    return st.digital(kSiloIsOpen);
  })) << "the gate never reported open\n"
      << s.log();
  ASSERT_FALSE(weights.empty());
  EXPECT_GT(weights.back(), 0);

  // The weight keeps rising: three times in a row a frame shows more than the one before.
  for (int rise = 0; rise < 3; ++rise) {
    const std::int16_t before = weights.back();
    EXPECT_TRUE(cs.until([&](const Status& st) {
      record(st);
      EXPECT_TRUE(st.digital(kSiloIsOpen));
      EXPECT_TRUE(st.digital(kBinIsClosed)) << "the bin's gate must stay closed";
      return st.analog(kWeight) > before;
    })) << "the weight stayed at " << before;
  }

  // The web server shows the bin filling between two requests.
  const double first = amount_of(web_port, "CementBin1");
  EXPECT_GT(first, 0.0);
  double later = first;
  EXPECT_TRUE(cs.until([&](const Status& st) {
    record(st);
    later = amount_of(web_port, "CementBin1");
    return later > first;
  })) << "the bin's amount stayed at " << first;
  const auto info = node_info(web_port, "CementBin1");
  ASSERT_TRUE(info.is_object());
  ASSERT_TRUE(info["contents"].is_object()) << info.dump();
  EXPECT_TRUE(info["contents"].contains("Cement")) << info.dump();
  EXPECT_EQ(info["contents"].size(), 1u) << "only cement was poured: " << info.dump();

  // Gate output off again: the gate closes, the flow stops, and the settled weight on the wire is
  // the bin's amount through the scale's range.
  cs.set_outputs({});
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    return st.digital(kSiloIsClosed) && !st.digital(kSiloIsOpen);
  })) << s.log();
  double settled = amount_of(web_port, "CementBin1");
  ASSERT_TRUE(cs.until([&](const Status& st) {
    check_frame(st);
    const double now = amount_of(web_port, "CementBin1");
    const bool same = now == settled;
    settled = now;
    return same;
  })) << "the bin's amount never settled";
  EXPECT_GT(settled, later);
  EXPECT_DOUBLE_EQ(amount_of(web_port, "CementScale"), settled);
  const double expected_count = std::trunc(settled / kScaleRange * 8191.0);
  int settled_frames = 0;
  cs.for_a_while(300ms, [&](const Status& st) {
    check_frame(st);
    ++settled_frames;
    EXPECT_NEAR(st.analog(kWeight), expected_count, 1.0) << "bin amount " << settled;
  });
  EXPECT_GT(settled_frames, 3);
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(with_seq_errors, 0);

  // A quit file ends the program cleanly.
  write_file(s.work() / "quit", "");
  const auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value()) << "the program did not end\n" << s.log();
  EXPECT_EQ(*code, 0) << child.err();
  const auto log = s.log();
  EXPECT_NE(log.find("quit file signal received, shutting down"), std::string::npos) << log;
  const auto lines = lines_of(log);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return message_of(l) == "done"; }))
      << log;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace msim::test
