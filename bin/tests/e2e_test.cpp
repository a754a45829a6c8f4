// End to end: the real program on loopback, driven by a test peer that plays the control system.
#include "link/antirouter.hpp"
#include "child_process.hpp"
#include "link_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <span>

namespace msim::test {
namespace {

using namespace std::chrono_literals;

const char* const kPlant = R"({
  Other: {
    _type: Other
    sig_freepath: KELDU_DI_002
  }
  Tank: {
    _type: Reservoir
    sig_open: KELDU_DO_010
    sig_is_closed: KELDU_DI_010
    sink: Final
  }
  Thermometer: {
    _type: Thermometer
    sig: KELDU_AI_03
    value: 21.7
  }
  Final: {
    _type: Final
  }
}
)";

// The control system's side of the link.
class Peer {
 public:
  explicit Peer(std::uint16_t program_port) : socket_(program_port, 200ms) {}

  void send(const Command& c) { socket_.send(c); }
  std::optional<Status> receive() { return socket_.receive(); }
  // Receives status frames until one satisfies pred.
  template <class Pred>
  std::optional<Status> until(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (auto s = receive(); s && pred(*s)) return s;
    }
    return std::nullopt;
  }
  void drain() {
    socket_.set_timeout(1ms);
    while (receive()) {
    }
    socket_.set_timeout(200ms);
  }

 private:
  LinkSocket socket_;
};

TEST(EndToEnd, ControlSystemDrivesThePlantOverUdp) {
  Scratch s;
  write_file(s.work() / "plant.hjson", kPlant);
  const auto port = free_udp_port();
  Child child({"--port", std::to_string(port), "--web-port", "0", "--structure-hjson", "plant.hjson"}, s.work(),
              {{"MORVIKSIMULATOR_LOG_FILE", s.log_file().string()}, {"MORVIKSIMULATOR_LOG", ""}, {"NO_COLOR", "1"}},
              s.root());
  ASSERT_TRUE(eventually([&] { return s.log().find("simulator running") != std::string::npos; }, 30s))
      << s.log() << child.err();

  Peer peer(port);
  // Every status frame is well formed and numbered consecutively.
  std::optional<std::uint8_t> last_seq;
  auto checked = [&](const Status& st) {
    EXPECT_TRUE(st.well_formed());
    if (last_seq) {
      EXPECT_EQ(st.seq(), static_cast<std::uint8_t>(*last_seq + 1));
    }
    last_seq = st.seq();
    return true;
  };

  // The first datagram makes us the peer; the nodes' writes show up in the status frames.
  peer.send({.seq = 0, .digital_on = {}, .analog = {}});
  auto st = peer.until([&](const Status& x) { return checked(x) && x.digital(2) && x.digital(10); });
  ASSERT_TRUE(st) << s.log();
  EXPECT_EQ(st->analog(3), 21) << "the thermometer's count, truncated toward zero";
  EXPECT_EQ(st->seq_errors(), 0);

  // A digital output opens the reservoir: its "closed" input goes to 0.
  peer.send({.seq = 1, .digital_on = {10}, .analog = {}});
  st = peer.until([&](const Status& x) { return checked(x) && !x.digital(10); });
  ASSERT_TRUE(st) << s.log();
  EXPECT_TRUE(st->digital(2));
  EXPECT_TRUE(eventually([&] { return s.log().find("Tank: opening") != std::string::npos; }, 5s));

  // A corrupt frame changes nothing but is still answered.
  peer.send({.seq = 2, .digital_on = {}, .analog = {}, .corrupt_checksum = true});
  std::this_thread::sleep_for(100ms);
  st = peer.until(checked);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->digital(10));
  EXPECT_NE(s.log().find("err: header, tail or checksum"), std::string::npos);

  // A gap in the command sequence counts one error; the frame still applies.
  peer.send({.seq = 5, .digital_on = {}, .analog = {}});
  st = peer.until([&](const Status& x) { return checked(x) && x.seq_errors() == 1 && x.digital(10); });
  ASSERT_TRUE(st) << s.log();
  peer.send({.seq = 6, .digital_on = {}, .analog = {}});
  std::this_thread::sleep_for(100ms);
  st = peer.until(checked);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->seq_errors(), 1);
  EXPECT_NE(s.log().find("err: seq 1 5"), std::string::npos) << s.log();

  // Without traffic, status frames keep coming about every 20 ms.
  peer.drain();
  last_seq.reset();
  int frames = 0;
  const auto end = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < end)
    if (auto x = peer.receive()) {
      checked(*x);
      ++frames;
    }
  EXPECT_GT(frames, 15);
  EXPECT_LT(frames, 100);

  child.signal(SIGINT);
  auto code = child.wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << child.err();
  EXPECT_NE(s.log().find("new peer [::ffff:127.0.0.1]:"), std::string::npos) << s.log();
}

}  // namespace
}  // namespace msim::test
