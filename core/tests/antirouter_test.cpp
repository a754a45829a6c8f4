/*
 * Tests the antirouter link at four levels: the byte codec for command and status frames, the
 * shared signal map that reports layout changes and written entries, the AntiRouterCore state
 * machine driven with injected time, and the real UDP link on loopback. Helpers build command
 * frames byte by byte, make IPv6 peer addresses, and read fields back out of status frames.
 * CoreTest calls begin before each test, and its datagram() pairs on_datagram with poll_status the
 * way one pass of the link loop would. Loopback tests open on port 0, read back the chosen port,
 * start the link thread on shared signals, and talk to it through ordinary sockets.
 */
#include "link/antirouter.hpp"

#include "base/panic.hpp"
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <thread>

namespace msim {
namespace {

using namespace antirouter;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = AntiRouterCore::Clock;

// ---------------------------------------------------------------------------------------------
// Helpers

struct CommandFields {
  // Written to byte 1 of the frame; the sequence checks compare it with the previous valid frame's
  // value, modulo 256.
  std::uint8_t seq = 0;
  // Byte 4: picks which block of eight digital inputs the pulse counters follow.
  std::uint8_t group = 0;
  // Byte 5: each set bit clears the pulse counter with that index.
  std::uint8_t reset = 0;
  // Channels listed here get a 1 bit; every other channel goes out as 0. A repeated channel is
  // harmless because bits are ORed in.
  std::vector<std::size_t> digital_on{};
  // Channel to value, written little-endian from byte 22. A channel left out goes out as 0.
  std::map<std::size_t, std::int16_t> analog{};
};

// Builds a valid command frame. Header 0x55 at 0 and 0xAA at 2, seq at 1, group and reset at 4 and
// 5, and the digital bitmap from byte 6, where channel ch is bit ch%8 of byte 6+ch/8. Analog
// channel ch sits at 22+2ch. The checksum of bytes 1..149 goes in 150 and the tail 0xCC in 151.
Bytes command_frame(const CommandFields& c) {
  Bytes f(kCommandFrameSize, 0);
  f[0] = 0x55;
  f[1] = c.seq;
  f[2] = 0xAA;
  f[3] = 0x77;  // not interpreted
  f[4] = c.group;
  f[5] = c.reset;
  for (auto ch : c.digital_on) f[6 + ch / 8] |= static_cast<std::uint8_t>(1u << (ch % 8));
  for (auto [ch, v] : c.analog) {
    // The cast keeps the two's-complement bits: -1 becomes 0xFFFF (bytes FF FF), and -32768
    // becomes 0x8000 (bytes 00 80).
    auto u = static_cast<std::uint16_t>(v);
    f[22 + 2 * ch] = static_cast<std::uint8_t>(u);
    f[23 + 2 * ch] = static_cast<std::uint8_t>(u >> 8);
  }
  // The checksum is taken only after every payload byte is in place. Tests make a broken frame by
  // flipping a bit of byte 150, or any covered byte, after this step.
  f[150] = compute_checksum(std::span(f).subspan(1, 149));
  f[151] = 0xCC;
  return f;
}

// Joins frames end to end, so one datagram can carry several frames or a trailing partial one.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every plant signal name, all 0, as start-up registers them.
std::shared_ptr<SharedSignals> plant_signals() {
  // Names up to 255 are registered although the tests treat channels such as 200 as not on the
  // wire, so tests can check the link leaves those entries alone.
  auto s = std::make_shared<SharedSignals>();
  for (int i = 0; i < 256; ++i) {
    s->map[fmt::format("KELDU_DI_{:03}", i)] = 0;
    s->map[fmt::format("KELDU_DO_{:03}", i)] = 0;
  }
  s->map["KELDU_DO_999"] = 0;
  for (int i = 0; i < 64; ++i) {
    s->map[fmt::format("KELDU_AI_{:02}", i)] = 0;
    s->map[fmt::format("KELDU_AO_{:02}", i)] = 0;
  }
  return s;
}

PeerAddress peer(const std::string& host, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    a.sin6_addr.s6_addr[10] = 0xFF;
    a.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), &a.sin6_addr), 1) << host;
  }
  return PeerAddress{a};
}

// Little-endian: the low byte comes first. For example, bytes 0x70, 0x11 read as 0x1170.
std::uint16_t u16_at(const std::array<std::uint8_t, kStatusFrameSize>& f, std::size_t off) {
  return static_cast<std::uint16_t>(f[off] | (f[off + 1] << 8));
}

// The status frame's digital bitmap starts at byte 20. Channel 14 is bit 6 of byte 21, which is
// 0x40.
bool di_bit(const std::array<std::uint8_t, kStatusFrameSize>& f, std::size_t ch) {
  return (f[20 + ch / 8] >> (ch % 8)) & 1u;
}

// ---------------------------------------------------------------------------------------------
// Codec

TEST(Codec, Checksum) {
  struct Case {
    Bytes in;
    std::uint8_t want;
  };
  // The expected values match a byte sum modulo 256. 1+2+3 gives 6. 0xFF+0x02 = 0x101 gives 0x01.
  // 256 bytes of 0xFF sum to 0xFF00, giving 0x00. An empty input gives 0.
  const Case cases[] = {{{}, 0}, {{1, 2, 3}, 6}, {{0xFF, 0x02}, 0x01}, {Bytes(256, 0xFF), 0x00}, {{0xAA}, 0xAA}};
  for (const auto& c : cases) EXPECT_EQ(compute_checksum(c.in), c.want);
}

TEST(Codec, VerifyCommandFrame) {
  // The covered range 1..149 includes the second header byte 0xAA, so a frame with an all-zero
  // payload has checksum 0xAA. Setting byte 3 to 1 raises the sum to 0xAB, which is why that case
  // fails.
  Bytes zero(kCommandFrameSize, 0);
  zero[0] = 0x55;
  zero[2] = 0xAA;
  zero[150] = 0xAA;
  zero[151] = 0xCC;
  // Takes its frame by value, so each case alters its own copy and zero and full stay intact.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto full = command_frame({.seq = 200, .group = 3, .reset = 0x81, .digital_on = {0, 77, 127}, .analog = {{0, -1}, {63, 32767}}});
  struct Case {
    const char* name;
    Bytes frame;
    bool valid;
  };
  const Case cases[] = {
      {"all-zero payload", zero, true},
      {"checksum off by one", with(zero, 150, 0xAB), false},
      {"first header", with(zero, 0, 0x54), false},
      {"second header", with(zero, 2, 0xAB), false},
      {"tail", with(zero, 151, 0xCD), false},
      {"byte 3 is part of the checksum", with(zero, 3, 1), false},
      {"full frame", full, true},
      {"flipped payload bit", with(full, 100, static_cast<std::uint8_t>(full[100] ^ 0x10)), false},
  };
  for (const auto& c : cases) {
    // from_bytes needs a fixed-extent span of exactly the frame size. verify() checks both header
    // bytes, the tail and the checksum together.
    auto p = OutPacket2::from_bytes(std::span<const std::uint8_t, kCommandFrameSize>(c.frame.data(), kCommandFrameSize));
    EXPECT_EQ(p.verify(), c.valid) << c.name;
  }
}

TEST(Codec, CommandFrameFields) {
  auto raw = command_frame({.seq = 9,
                            .group = 17,
                            .reset = 0x5A,
                            .digital_on = {0, 9, 64, 127},
                            .analog = {{0, -1}, {1, std::numeric_limits<std::int16_t>::min()}, {2, 32767}, {63, 0x1234}}});
  auto p = OutPacket2::from_bytes(std::span<const std::uint8_t, kCommandFrameSize>(raw.data(), kCommandFrameSize));
  EXPECT_EQ(p.seq(), 9);
  EXPECT_EQ(p.counter_group(), 17);
  EXPECT_EQ(p.counter_reset(), 0x5A);
  for (std::size_t ch = 0; ch < kDigitalChannels; ++ch)
    EXPECT_EQ(p.digital(ch), ch == 0 || ch == 9 || ch == 64 || ch == 127) << ch;
  // Channel 9 lives in bit 1 of byte 7.
  EXPECT_EQ(raw[7], 0x02);
  // Reads back as a signed 16-bit value, so the 0xFFFF on the wire is -1 again.
  EXPECT_EQ(p.analog(0), -1);
  EXPECT_EQ(p.analog(1), -32768);
  EXPECT_EQ(p.analog(2), 32767);
  EXPECT_EQ(p.analog(63), 0x1234);
  EXPECT_EQ(raw[22 + 126], 0x34);  // little-endian
  // Analog channels the frame never set read as 0.
  EXPECT_EQ(p.analog(5), 0);
}

TEST(Codec, EmptyStatusFrame) {
  // In a default InPacket2, only the header and tail are non-zero. Byte 2 (0xAA) is the only
  // non-zero byte in 1..163, so the checksum at 164 is 0xAA.
  auto f = InPacket2().serialize();
  ASSERT_EQ(f.size(), 166u);
  EXPECT_EQ(f[0], 0x55);
  EXPECT_EQ(f[2], 0xAA);
  EXPECT_EQ(f[165], 0xCC);
  EXPECT_EQ(f[164], 0xAA);
  for (std::size_t i = 0; i < f.size(); ++i)
    if (i != 0 && i != 2 && i != 164 && i != 165) {
      EXPECT_EQ(f[i], 0) << i;
    }
}

// Status layout under test: seq at 1, sequence errors at 3, eight little-endian counters at 4..19,
// the digital bitmap at 20..35, 64 analogs at 36..163, checksum at 164 and tail 0xCC at 165.
TEST(Codec, StatusFrameLayout) {
  InPacket2 p;
  p.set_seq(0xFE);
  p.set_seq_errors(7);
  p.set_counter(0, 0x0102);
  p.set_counter(7, 0xFFFF);
  p.set_digital(0, true);
  p.set_digital(13, true);
  p.set_digital(127, true);
  // Clearing a bit that was set before leaves byte 21 with only channel 14, as the later check
  // expects.
  p.set_digital(13, false);
  p.set_digital(14, true);
  struct AnalogCase {
    std::size_t ch;
    std::int64_t value;
    std::uint16_t wire;
  };
  // set_analog takes an int64 but keeps only the low 16 bits, with no clamping. 70000 = 0x11170
  // goes out as 0x1170, -32769 as 0x7FFF, INT64_MIN as 0 and INT64_MAX as 0xFFFF.
  const AnalogCase analog[] = {
      {0, 70000, 0x1170},    {1, -1, 0xFFFF},      {2, 32767, 0x7FFF},
      {3, 32768, 0x8000},    {4, -32768, 0x8000},  {5, -32769, 0x7FFF},
      {6, std::numeric_limits<std::int64_t>::min(), 0x0000},
      {7, std::numeric_limits<std::int64_t>::max(), 0xFFFF},
      {63, 8191, 0x1FFF},
  };
  for (const auto& a : analog) p.set_analog(a.ch, a.value);
  auto f = p.serialize();

  EXPECT_EQ(f[1], 0xFE);
  EXPECT_EQ(f[3], 7);
  EXPECT_EQ(f[4], 0x02);
  EXPECT_EQ(f[5], 0x01);
  EXPECT_EQ(u16_at(f, 18), 0xFFFF);
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(u16_at(f, 4 + 2 * i), 0) << i;
  EXPECT_EQ(f[20], 0x01);
  EXPECT_EQ(f[21], 0x40);  // channel 14 only; 13 was cleared again
  EXPECT_EQ(f[35], 0x80);
  for (const auto& a : analog) EXPECT_EQ(u16_at(f, 36 + 2 * a.ch), a.wire) << a.value;
  EXPECT_EQ(f[164], compute_checksum(std::span(f).subspan(1, 163)));
  EXPECT_EQ(f[165], 0xCC);
}

TEST(Codec, ChannelNames) {
  // Digital names are padded to three digits and analog names to two, matching the names
  // plant_signals registers.
  ChannelNames n;
  EXPECT_EQ(n.di[0], "KELDU_DI_000");
  EXPECT_EQ(n.di[127], "KELDU_DI_127");
  EXPECT_EQ(n.dout[5], "KELDU_DO_005");
  EXPECT_EQ(n.ai[7], "KELDU_AI_07");
  EXPECT_EQ(n.ao[63], "KELDU_AO_63");
}

TEST(Codec, PeerText) {
  // The address is bracketed, a non-zero scope id is added as %scope, and equality depends on both
  // address and port.
  EXPECT_EQ(peer("127.0.0.1", 5000).to_string(), "[::ffff:127.0.0.1]:5000");
  EXPECT_EQ(peer("::1", 65535).to_string(), "[::1]:65535");
  EXPECT_EQ(peer("fe80::1", 7, 3).to_string(), "[fe80::1%3]:7");
  EXPECT_EQ(peer("10.0.0.1", 1), peer("10.0.0.1", 1));
  EXPECT_FALSE(peer("10.0.0.1", 1) == peer("10.0.0.1", 2));
  EXPECT_FALSE(peer("10.0.0.1", 1) == peer("10.0.0.2", 1));
}

// ---------------------------------------------------------------------------------------------
// Shared map

TEST(SharedSignalMap, LayoutMovesOnlyWhenNamesComeOrGo) {
  // The cases share one map and run in order, so later cases rely on earlier ones. "erase by name"
  // removes the C inserted two rows earlier, and "erase by iterator" needs the B created by
  // operator[].
  SharedSignalMap m;
  m["A"] = 1;
  struct Case {
    const char* what;
    std::function<void(SharedSignalMap&)> change;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"assign an existing name", [](auto& m) { m["A"] = 2; }, false},
      {"insert_or_assign an existing name", [](auto& m) { m.insert_or_assign("A", 3); }, false},
      {"write through an entry", [](auto& m) { m.write(*m.entry("A"), 4); }, false},
      {"store an existing name", [](auto& m) { m.store("A", 5); }, false},
      {"store_if_absent an existing name", [](auto& m) { m.store_if_absent("A", 6); }, false},
      {"erase a missing name", [](auto& m) { m.erase("nope"); }, false},
      {"operator[] on a new name", [](auto& m) { m["B"]; }, true},
      {"insert_or_assign a new name", [](auto& m) { m.insert_or_assign("C", 1); }, true},
      {"erase by name", [](auto& m) { m.erase("C"); }, true},
      {"erase by iterator", [](auto& m) { m.erase(m.find("B")); }, true},
      {"store a new name", [](auto& m) { m.store("D", 1); }, true},
      {"store_if_absent a new name", [](auto& m) { m.store_if_absent("E", 1); }, true},
      {"assign a whole map", [](auto& m) { m = SignalMap{{"A", 1}}; }, true},
      {"clear", [](auto& m) { m.clear(); }, true},
  };
  for (const auto& c : cases) {
    // layout() changes only when names are added or removed; writing new values to existing names
    // leaves it as it was.
    auto before = m.layout();
    c.change(m);
    EXPECT_EQ(m.layout() != before, c.moves) << c.what;
  }
  SharedSignalMap other;
  // Two separate maps never share a layout value, even though both are freshly built or nearly
  // empty.
  EXPECT_NE(other.layout(), m.layout());
  EXPECT_THROW(m.at("missing"), std::out_of_range);
}

// What the clock takes into the simulator: the entries written since it last took them.
TEST(SharedSignalMap, RecordsWhatWasWrittenSinceTheLastTake) {
  // Collects one take into an ordered map and fails if take_written reports the same name twice in
  // a single take.
  const auto take = [](SharedSignalMap& m) {
    std::map<std::string, std::int64_t> out;
    m.take_written([&](const std::string& name, std::int64_t v) { EXPECT_TRUE(out.emplace(name, v).second) << name; });
    return out;
  };
  using Taken = std::map<std::string, std::int64_t>;
  SharedSignalMap m;
  // Assigning a whole map marks every entry as written, so the first take returns all three.
  m = SignalMap{{"A", 1}, {"B", 2}, {"C", 3}};
  EXPECT_EQ(take(m), (Taken{{"A", 1}, {"B", 2}, {"C", 3}})) << "a new map counts as written";
  EXPECT_EQ(take(m), Taken{});

  // The link's writes count where they change a value; each entry once, with its value now.
  m.write(*m.entry("A"), 1);
  // Writing the value an entry already holds records nothing.
  EXPECT_EQ(m.written_count(), 0u);
  m.write(*m.entry("A"), 5);
  m.write(*m.entry("B"), 6);
  m.write(*m.entry("A"), 7);
  EXPECT_EQ(take(m), (Taken{{"A", 7}, {"B", 6}}));

  // The clock's own copy is not news for the simulator; other writers always count.
  m.store("C", 9);
  m.store("New", 1);
  m.store_if_absent("Other", 2);
  EXPECT_EQ(take(m), Taken{});
  m["C"] = 3;
  m.insert_or_assign("D", 4);
  (void)m.at("A");
  EXPECT_EQ(take(m), (Taken{{"A", 7}, {"C", 3}, {"D", 4}}));

  // After an erase everything counts, once.
  m.write(*m.entry("B"), 0);
  m.erase("D");
  EXPECT_EQ(take(m).size(), m.size());
  EXPECT_EQ(take(m), Taken{});

  // Writes repeated without a take fold into one record each; the list stays bounded.
  for (int i = 0; i < 10000; ++i) m.write(*m.entry(i % 2 ? "A" : "B"), i);
  EXPECT_EQ(m.written_count(), 2u);
  EXPECT_EQ(take(m), (Taken{{"A", 9999}, {"B", 9998}}));
}

// ---------------------------------------------------------------------------------------------
// State machine

class CoreTest : public ::testing::Test {
 protected:
  // begin() takes the initial signals and start time; every CoreTest relies on it running before
  // the first datagram.
  void SetUp() override { core.begin(*signals, t0); }

  // Delivers a datagram from `from` and runs the pass's status step.
  std::optional<StatusOut> datagram(const Bytes& data, const PeerAddress& from, Clock::time_point now) {
    core.on_datagram(data, from, *signals);
    return core.poll_status(true, now, *signals);
  }
  std::optional<StatusOut> datagram(const Bytes& data, Clock::time_point now) { return datagram(data, a, now); }
  // Uses at(), so a name the test erased throws instead of being quietly re-created.
  std::int64_t& sig(const std::string& name) { return signals->map.at(name); }

  // Declared first, so it is built before the core and outlives it, and captures every line the
  // core logs.
  test::LogCapture log;
  std::shared_ptr<SharedSignals> signals = plant_signals();
  AntiRouterCore core;
  Clock::time_point t0 = Clock::time_point(100s);
  PeerAddress a = peer("127.0.0.1", 5000);
  PeerAddress b = peer("::1", 6000);
};

// The erased names DO_005 and AO_10 stay absent after the frame, so the link skips missing names
// rather than inserting them. DO_001 goes to 0 because bit 1 is clear in the frame.
TEST_F(CoreTest, ValidFrameWritesOutputs) {
  signals->map.erase("KELDU_DO_005");
  signals->map.erase("KELDU_AO_10");
  sig("KELDU_DO_200") = 7;
  sig("KELDU_DO_001") = 1;  // cleared by the frame
  auto out = datagram(command_frame({.seq = 1, .digital_on = {0, 5, 127}, .analog = {{0, -1}, {10, 5}, {63, -32768}}}), t0);
  ASSERT_TRUE(out);

  EXPECT_EQ(sig("KELDU_DO_000"), 1);
  EXPECT_EQ(sig("KELDU_DO_001"), 0);
  EXPECT_EQ(sig("KELDU_DO_127"), 1);
  EXPECT_EQ(sig("KELDU_AO_00"), -1);
  EXPECT_EQ(sig("KELDU_AO_63"), -32768);
  EXPECT_FALSE(signals->map.contains("KELDU_DO_005"));
  EXPECT_FALSE(signals->map.contains("KELDU_AO_10"));
  EXPECT_EQ(sig("KELDU_DO_200"), 7);  // not on the wire
  EXPECT_EQ(core.state().last_rx_seq, 1);
  EXPECT_TRUE(log.messages("warning").empty());
}

TEST_F(CoreTest, BadFramesAreSkipped) {
  auto good = command_frame({.seq = 4, .group = 2, .reset = 0xFF, .digital_on = {3}, .analog = {{1, 9}}});
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case cases[] = {{"header 0", 0, 0x00}, {"header 2", 2, 0x55}, {"tail", 151, 0x00}, {"checksum", 150, 0x00}};
  for (const auto& c : cases) {
    // Each case corrupts one byte of a copy of the good frame. Its group, reset, output and
    // sequence must all be ignored, leaving the state as begin() set it.
    auto bad = good;
    bad[c.at] = c.value;
    log.clear();
    auto out = datagram(bad, t0);
    EXPECT_TRUE(out) << c.name;  // the datagram is still answered
    EXPECT_EQ(log.messages("warning"), std::vector<std::string>{"err: header, tail or checksum"}) << c.name;
    EXPECT_EQ(sig("KELDU_DO_003"), 0) << c.name;
    EXPECT_EQ(sig("KELDU_AO_01"), 0) << c.name;
    auto st = core.state();
    EXPECT_FALSE(st.last_rx_seq) << c.name;
    EXPECT_EQ(st.counter_group, 0) << c.name;
  }
}

// The link resolves names again when the map's layout changes. Once DO_003 is erased it stays
// absent, and once it and AI_00 return they are written and read again.
TEST_F(CoreTest, FollowsNamesThatComeAndGo) {
  auto frame = [](std::uint8_t seq) { return command_frame({.seq = seq, .digital_on = {3}, .analog = {{4, -2}}}); };
  datagram(frame(0), t0);
  EXPECT_EQ(sig("KELDU_DO_003"), 1);

  signals->map.erase("KELDU_DO_003");
  signals->map.erase("KELDU_AI_00");
  datagram(frame(1), t0 + 1ms);
  EXPECT_FALSE(signals->map.contains("KELDU_DO_003"));

  signals->map["KELDU_DO_003"] = 0;
  signals->map["KELDU_AI_00"] = 77;
  auto out = datagram(frame(2), t0 + 2ms);
  EXPECT_EQ(sig("KELDU_DO_003"), 1);
  ASSERT_TRUE(out);
  // Offset 36 is analog input 0, so the re-inserted AI_00 = 77 reaches the status frame.
  EXPECT_EQ(u16_at(out->frame, 36), 77);

  // A whole new map: the old values are gone, the link writes and reads the new ones.
  signals->map = SignalMap{{"KELDU_AO_04", 0}, {"KELDU_DI_002", 1}};
  out = datagram(frame(3), t0 + 3ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(sig("KELDU_AO_04"), -2);
  EXPECT_EQ(signals->map.size(), 2u);
  EXPECT_TRUE(di_bit(out->frame, 2));
  EXPECT_FALSE(di_bit(out->frame, 0));
}

// The clock copies into the simulator only what the link changed since the last step.
TEST_F(CoreTest, FramesRecordTheOutputsTheyChange) {
  // Empties the records left by the fixture's setup so that only the frames' own writes are
  // counted.
  signals->map.take_written([](const std::string&, std::int64_t) {});
  std::map<std::string, std::int64_t> written;
  const auto take = [&] {
    written.clear();
    signals->map.take_written([&](const std::string& name, std::int64_t v) { written[name] = v; });
    return written;
  };
  datagram(command_frame({.seq = 1, .digital_on = {0, 5}, .analog = {{0, -1}}}), t0);
  // Outputs already at 0 are not recorded, since the frame does not change them; only the three
  // values that moved appear.
  EXPECT_EQ(take(), (std::map<std::string, std::int64_t>{{"KELDU_DO_000", 1}, {"KELDU_DO_005", 1}, {"KELDU_AO_00", -1}}));
  datagram(command_frame({.seq = 2, .digital_on = {0, 5}, .analog = {{0, -1}}}), t0 + 1ms);
  EXPECT_EQ(take(), (std::map<std::string, std::int64_t>{})) << "the same values again";
  datagram(command_frame({.seq = 3, .digital_on = {5}, .analog = {{0, -1}}}), t0 + 2ms);
  // Dropping channel 0 from the frame changes DO_000 alone, from 1 to 0.
  EXPECT_EQ(take(), (std::map<std::string, std::int64_t>{{"KELDU_DO_000", 0}}));
  // An invalid frame writes nothing.
  auto bad = command_frame({.seq = 4, .digital_on = {1}});
  bad[150] ^= 1;
  datagram(bad, t0 + 3ms);
  EXPECT_EQ(take(), (std::map<std::string, std::int64_t>{}));
}

TEST_F(CoreTest, SeveralFramesInOneDatagram) {
  auto f1 = command_frame({.seq = 1, .digital_on = {1, 2}, .analog = {{0, 1}}});
  auto f2 = command_frame({.seq = 2, .digital_on = {2}, .analog = {{0, 2}, {1, 20}}});
  auto f3 = command_frame({.seq = 3, .digital_on = {3}, .analog = {{0, 3}}});
  auto broken = command_frame({.seq = 4, .digital_on = {4}, .analog = {{0, 4}}});
  broken[150] ^= 1;
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::size_t> want_on;  // among DO 1..4
    std::int64_t want_ao0, want_ao1;
    std::optional<std::uint8_t> want_seq;
    std::size_t warnings;
  };
  // Frames apply in order, and each one rewrites every output. In the first case f3 leaves DO 3 on
  // and sets AO_00 to 3, and AO_01 falls back to 0 because f3 carries no analog 1. The 10 trailing
  // bytes are too short for a frame and raise no warning. A broken frame warns once and changes
  // nothing, and a good frame after it still applies.
  const Case cases[] = {
      {"three frames and a partial one", concat({f1, f2, f3, Bytes(10, 0x55)}), {3}, 3, 0, 3, 0},
      {"a broken frame after a good one", concat({f2, broken}), {2}, 2, 20, 2, 1},
      {"a good frame after a broken one", concat({broken, f1}), {1, 2}, 1, 0, 1, 1},
      {"only a broken frame", broken, {}, 0, 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto sigs = plant_signals();
    AntiRouterCore fresh;
    fresh.begin(*sigs, t0);
    log.clear();
    fresh.on_datagram(c.data, a, *sigs);
    EXPECT_EQ(fresh.state().last_rx_seq, c.want_seq) << c.name;
    EXPECT_EQ(fresh.state().seq_errors, 0u) << c.name;
    EXPECT_EQ(log.messages("warning").size(), c.warnings) << c.name;
    // One status frame for the datagram, then nothing until the interval has passed.
    EXPECT_TRUE(fresh.poll_status(true, t0, *sigs)) << c.name;
    // 1 ms later with no new datagram, the 20 ms interval has not passed, so no frame is built.
    EXPECT_FALSE(fresh.poll_status(false, t0 + 1ms, *sigs)) << c.name;
    for (std::size_t ch = 1; ch <= 4; ++ch) {
      bool on = std::find(c.want_on.begin(), c.want_on.end(), ch) != c.want_on.end();
      EXPECT_EQ(sigs->map.at(fmt::format("KELDU_DO_{:03}", ch)), on ? 1 : 0) << c.name << " DO " << ch;
    }
    EXPECT_EQ(sigs->map.at("KELDU_AO_00"), c.want_ao0) << c.name;
    EXPECT_EQ(sigs->map.at("KELDU_AO_01"), c.want_ao1) << c.name;
  }
}

TEST_F(CoreTest, ShortDatagramsHoldNoFrame) {
  // 0, 1 and 151 bytes are all shorter than one frame. Nothing is applied and nothing is warned,
  // but each datagram is answered, and each to its own sender, since the port changes every round.
  for (std::size_t n : {0u, 1u, 151u}) {
    auto frame = command_frame({.seq = 1, .digital_on = {0}});
    frame.resize(n);
    auto from = peer("192.0.2.1", static_cast<std::uint16_t>(1000 + n));
    auto out = datagram(frame, from, t0);
    ASSERT_TRUE(out) << n;
    EXPECT_EQ(out->to, from) << n;
    EXPECT_EQ(sig("KELDU_DO_000"), 0) << n;
    EXPECT_FALSE(core.state().last_rx_seq) << n;
  }
  EXPECT_TRUE(log.messages("warning").empty());
}

TEST_F(CoreTest, SequenceChecks) {
  // A zeroed tail makes this frame fail verify.
  const Bytes bad = [] {
    auto f = command_frame({.seq = 50});
    f[151] = 0;
    return f;
  }();
  struct Case {
    const char* name;
    std::vector<int> seqs;  // -1: an invalid frame
    std::uint32_t errors;
    std::vector<std::string> warnings;
  };
  // Expected counts show the rule: a frame is an error unless its seq is the previous valid seq
  // plus 1, modulo 256, and the next check follows the received value. After 7 then 9 (one error),
  // 10 is accepted because it follows 9. The first valid frame sets the baseline without a check,
  // and an invalid frame neither moves it nor counts as a sequence error.
  const Case cases[] = {
      {"wrap 255 to 0", {254, 255, 0, 1}, 0, {}},
      {"gap then continue", {7, 9, 10}, 1, {"err: seq 7 9"}},
      {"first frame any number", {200}, 0, {}},
      {"repeat", {3, 3}, 1, {"err: seq 3 3"}},
      {"backwards", {10, 9, 10}, 1, {"err: seq 10 9"}},
      {"invalid frames do not move the sequence", {5, -1, 6}, 0, {"err: header, tail or checksum"}},
      {"invalid first frame", {-1, 42, 43}, 0, {"err: header, tail or checksum"}},
  };
  for (const auto& c : cases) {
    AntiRouterCore fresh;
    fresh.begin(*signals, t0);
    log.clear();
    for (int s : c.seqs)
      fresh.on_datagram(s < 0 ? bad : command_frame({.seq = static_cast<std::uint8_t>(s)}), a, *signals);
    EXPECT_EQ(fresh.state().seq_errors, c.errors) << c.name;
    EXPECT_EQ(log.messages("warning"), c.warnings) << c.name;
  }
}

TEST_F(CoreTest, SequenceErrorByteWraps) {
  auto same = command_frame({.seq = 0});
  Bytes data;
  // 256 frames that all carry seq 0: the first sets the baseline and each of the other 255 is a
  // repeat error.
  for (int i = 0; i < 256; ++i) data.insert(data.end(), same.begin(), same.end());
  core.on_datagram(data, a, *signals);  // 255 errors
  auto out = core.poll_status(true, t0, *signals);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frame[3], 255);
  core.on_datagram(same, a, *signals);  // 256
  out = core.poll_status(true, t0 + 1ms, *signals);
  ASSERT_TRUE(out);
  EXPECT_EQ(core.state().seq_errors, 256u);
  // The state keeps the full count of 256, while the status byte carries it modulo 256, which is
  // 0.
  EXPECT_EQ(out->frame[3], 0);
}

TEST_F(CoreTest, StatusFrameCarriesInputs) {
  sig("KELDU_DI_000") = 1;
  sig("KELDU_DI_009") = 5;
  sig("KELDU_DI_127") = -1;
  sig("KELDU_DI_200") = 1;  // not on the wire
  signals->map.erase("KELDU_DI_050");
  sig("KELDU_AI_00") = 70000;
  sig("KELDU_AI_01") = -1;
  sig("KELDU_AI_63") = 8191;
  signals->map.erase("KELDU_AI_02");
  auto out = datagram({}, t0);
  ASSERT_TRUE(out);
  const auto& f = out->frame;
  for (std::size_t ch = 0; ch < kDigitalChannels; ++ch) EXPECT_EQ(di_bit(f, ch), ch == 0 || ch == 9 || ch == 127) << ch;
  EXPECT_EQ(u16_at(f, 36), 0x1170);
  EXPECT_EQ(u16_at(f, 38), 0xFFFF);
  EXPECT_EQ(u16_at(f, 40), 0);
  EXPECT_EQ(u16_at(f, 36 + 126), 8191);
  EXPECT_EQ(f[0], 0x55);
  EXPECT_EQ(f[1], 0);
  EXPECT_EQ(f[164], compute_checksum(std::span(f).subspan(1, 163)));
}

TEST_F(CoreTest, Cadence) {
  // Nothing arrives: the first pass runs a status step, but with no peer nothing goes out.
  EXPECT_FALSE(core.poll_status(false, t0, *signals));
  struct Step {
    bool datagram;
    std::chrono::milliseconds at;
    std::optional<int> want_seq;  // nullopt: no frame
  };
  // Trace: datagrams at 1 and 2 ms give seqs 0 and 1. 21 ms is 19 ms after the last step, so
  // nothing is sent; 22 ms gives seq 2. 30 ms is too early, and 10 ms is earlier than the last
  // step, which counts as no time passed. 42 and 63 ms are each at least 20 ms after the previous
  // step, giving seqs 3 and 4.
  const Step steps[] = {
      {true, 1ms, 0},         // every datagram is answered
      {true, 2ms, 1},         // even in quick succession
      {false, 21ms, std::nullopt},
      {false, 22ms, 2},       // 20 ms after the last status step
      {false, 30ms, std::nullopt},
      {false, 10ms, std::nullopt},  // a clock that steps back counts as no time passed
      {false, 42ms, 3},
      {false, 63ms, 4},
  };
  // Sets the peer. The 1 ms step uses this datagram, so the loop calls on_datagram only for later
  // datagram steps.
  core.on_datagram({}, a, *signals);
  for (const auto& s : steps) {
    if (s.datagram && s.at > 1ms) core.on_datagram({}, a, *signals);
    auto out = core.poll_status(s.datagram, t0 + s.at, *signals);
    ASSERT_EQ(out.has_value(), s.want_seq.has_value()) << s.at.count();
    if (out) {
      EXPECT_EQ(out->frame[1], *s.want_seq) << s.at.count();
    }
  }
}

TEST_F(CoreTest, AnswersTheLastSender) {
  auto out = datagram({}, a, t0);
  ASSERT_TRUE(out);
  // The reply goes to whoever sent last. "new peer" is logged only when the sender changes, so b's
  // second datagram adds no line.
  EXPECT_EQ(out->to, a);
  out = datagram({}, b, t0 + 1ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to, b);
  out = datagram({}, b, t0 + 2ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to, b);
  out = core.poll_status(false, t0 + 30ms, *signals);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->to, b);
  // The periodic step at 30 ms also goes to b, the latest sender.
  EXPECT_EQ(log.messages("info"), (std::vector<std::string>{"new peer [::ffff:127.0.0.1]:5000", "new peer [::1]:6000"}));

  log.clear();
  core.on_connection_reset();
  // After a reset there is no peer, so the 60 ms step sends nothing.
  EXPECT_FALSE(core.peer());
  EXPECT_FALSE(core.poll_status(false, t0 + 60ms, *signals));
  // Frames went out at 0, 1, 2 and 30 ms with seqs 0..3; the unsent step at 60 ms left the next
  // seq at 4.
  EXPECT_EQ(core.state().tx_seq, 4);  // frames only advance it when built
  out = datagram({}, b, t0 + 61ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frame[1], 4);
  EXPECT_EQ(log.messages("info"), (std::vector<std::string>{"peer disconnected (connection reset)", "new peer [::1]:6000"}));
}

TEST_F(CoreTest, DoNotSend) {
  // Any non-zero value silences the link; -7 below also counts as set.
  core.set_do_not_send(1);
  EXPECT_TRUE(log.contains("antirouter: setting do_not_send to 1"));
  EXPECT_EQ(log.lines().back().target, "morviksimulator_core::antirouter");
  EXPECT_EQ(log.lines().back().level, "debug");
  // Command frames are still applied, but no status step runs.
  sig("KELDU_DI_000") = 1;
  // Even the datagram's own step is suppressed, yet the command frame still sets DO_004.
  EXPECT_FALSE(datagram(command_frame({.seq = 1, .digital_on = {4}}), t0 + 1ms));
  EXPECT_EQ(sig("KELDU_DO_004"), 1);
  EXPECT_FALSE(core.poll_status(false, t0 + 100ms, *signals));
  sig("KELDU_DI_000") = 0;  // the pulse came and went while nothing ran
  EXPECT_EQ(core.state().tx_seq, 0);

  core.set_do_not_send(-7);
  EXPECT_TRUE(core.do_not_send());
  EXPECT_TRUE(log.contains("antirouter: setting do_not_send to -7"));
  core.set_do_not_send(0);
  EXPECT_FALSE(core.do_not_send());
  // More than 20 ms since the last status step: one runs at once.
  auto out = core.poll_status(false, t0 + 101ms, *signals);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->frame[1], 0);
  EXPECT_EQ(u16_at(out->frame, 4), 0);
}

// Pulse counters: each row sets inputs, then runs one status step.
TEST_F(CoreTest, PulseCounters) {
  struct Row {
    const char* what;
    std::optional<CommandFields> command;                        // sent before the step
    std::vector<std::pair<std::string, std::int64_t>> inputs;  // set before the step
    std::array<std::uint16_t, 8> want;
  };
  // Group g feeds DI 8g+i to counter i. Only rising edges between steps count, any non-zero value
  // counts as high, and counters keep their values when the group changes. Switching to group 2
  // while DI 16 is already high counts nothing. Groups 16 and 255 count nothing, yet reset bits
  // still clear counters, e.g. 0x01 clears counter 0 under group 255. Under group 15, DI 127 feeds
  // counter 7.
  const Row rows[] = {
      {"group 1 chosen", CommandFields{.seq = 0, .group = 1}, {}, {}},
      {"rising edge of DI 8 counts on counter 0", {}, {{"KELDU_DI_008", 1}}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"staying high counts once", {}, {}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"any non-zero value is high", {}, {{"KELDU_DI_013", -3}}, {1, 0, 0, 0, 0, 1, 0, 0}},
      {"other groups do not count", {}, {{"KELDU_DI_000", 1}, {"KELDU_DI_016", 1}}, {1, 0, 0, 0, 0, 1, 0, 0}},
      {"low again", {}, {{"KELDU_DI_008", 0}}, {1, 0, 0, 0, 0, 1, 0, 0}},
      {"high again counts", {}, {{"KELDU_DI_008", 1}}, {2, 0, 0, 0, 0, 1, 0, 0}},
      {"reset bit 5 only", CommandFields{.seq = 1, .group = 1, .reset = 0x20}, {}, {2, 0, 0, 0, 0, 0, 0, 0}},
      {"switch to group 2: DI 16 was already high", CommandFields{.seq = 2, .group = 2}, {}, {2, 0, 0, 0, 0, 0, 0, 0}},
      {"DI 23 counts on counter 7", {}, {{"KELDU_DI_023", 1}}, {2, 0, 0, 0, 0, 0, 0, 1}},
      {"group 16 counts nothing", CommandFields{.seq = 3, .group = 16}, {{"KELDU_DI_023", 0}}, {2, 0, 0, 0, 0, 0, 0, 1}},
      {"group 16, edge ignored", {}, {{"KELDU_DI_023", 1}}, {2, 0, 0, 0, 0, 0, 0, 1}},
      {"group 255, reset bits still clear", CommandFields{.seq = 4, .group = 255, .reset = 0x01}, {}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"group 15 counts DI 120..127", CommandFields{.seq = 5, .group = 15}, {{"KELDU_DI_127", 1}}, {0, 0, 0, 0, 0, 0, 0, 2}},
      {"reset 0xFF clears all", CommandFields{.seq = 6, .group = 15, .reset = 0xFF}, {}, {}},
  };
  auto now = t0;
  // Sets the peer so every step returns a frame that can be checked.
  core.on_datagram({}, a, *signals);
  for (const auto& r : rows) {
    now += 1ms;
    if (r.command) core.on_datagram(command_frame(*r.command), a, *signals);
    for (const auto& [name, v] : r.inputs) sig(name) = v;
    auto out = core.poll_status(true, now, *signals);
    ASSERT_TRUE(out) << r.what;
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(u16_at(out->frame, 4 + 2 * i), r.want[i]) << r.what << " counter " << i;
  }
  EXPECT_EQ(core.state().seq_errors, 0u);
}

TEST_F(CoreTest, PulseBetweenStepsAndInitialBaseline) {
  // Inputs high when the run starts are the baseline: no count.
  sig("KELDU_DI_000") = 1;
  AntiRouterCore fresh;
  fresh.begin(*signals, t0);
  fresh.on_datagram(command_frame({.seq = 0, .group = 0}), a, *signals);
  auto out = fresh.poll_status(true, t0, *signals);
  ASSERT_TRUE(out);
  EXPECT_EQ(u16_at(out->frame, 4), 0);

  // 0 -> 1 -> 0 between two status steps is not seen.
  sig("KELDU_DI_001") = 1;
  sig("KELDU_DI_001") = 0;
  out = fresh.poll_status(true, t0 + 1ms, *signals);
  ASSERT_TRUE(out);
  EXPECT_EQ(u16_at(out->frame, 6), 0);

  // Steps without a peer still count.
  fresh.on_connection_reset();
  // This step has no peer and sends nothing, but still samples DI_002's rise; counter 2 at offset
  // 8 shows it once a peer returns.
  sig("KELDU_DI_002") = 1;
  EXPECT_FALSE(fresh.poll_status(false, t0 + 30ms, *signals));
  fresh.on_datagram({}, a, *signals);
  out = fresh.poll_status(true, t0 + 31ms, *signals);
  ASSERT_TRUE(out);
  EXPECT_EQ(u16_at(out->frame, 8), 1);
}

// ---------------------------------------------------------------------------------------------
// Real sockets on loopback

class Peer {
 public:
  // A datagram socket for one address family. The 5 ms receive timeout lets receive() wake often
  // enough to check its own deadline.
  explicit Peer(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_DGRAM, 0);
    timeval tv{};
    tv.tv_usec = 5000;  // short, so that receive() can honour its patience
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends to the loopback address of the socket's family, and is true only when the whole datagram
  // was sent.
  bool send_to(std::uint16_t port, const Bytes& data) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family_ == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
           static_cast<ssize_t>(data.size());
  }

  // The next datagram, or nullopt after `patience` without one.
  std::optional<Bytes> receive(std::chrono::milliseconds patience = 2000ms) {
    // Failed receives, such as the 5 ms timeouts, are retried until the deadline passes. The
    // 2048-byte buffer is cut down to the datagram's length.
    auto until = Clock::now() + patience;
    Bytes buf(2048);
    while (Clock::now() < until) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
    }
    return std::nullopt;
  }

 private:
  int family_;
  int fd_ = -1;
};

// Takes the shared lock because the link thread writes the map at the same time.
std::int64_t shared_value(SharedSignals& s, const std::string& name) {
  std::shared_lock rl(s.lock);
  return s.map.at(name);
}

// Copies at most one status frame's worth of bytes, zero-padding a short reply, so the byte
// helpers can be used on it.
std::array<std::uint8_t, kStatusFrameSize> as_status(const Bytes& b) {
  std::array<std::uint8_t, kStatusFrameSize> f{};
  std::copy_n(b.begin(), std::min(b.size(), f.size()), f.begin());
  return f;
}

// The parameter is the client's address family; the link itself is opened the same way for both.
class LoopbackTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // AI_63 = 70000 should come back as 0x1170 at offset 162, and DI_001 as bit 1.
    signals->map["KELDU_DI_001"] = 1;
    signals->map["KELDU_AI_63"] = 70000;
    // Port 0 lets the system pick a free port, which local_port() then reports.
    link = AntiRouter::open(0);
    port = link->local_port();
    ASSERT_NE(port, 0);
  }

  test::LogCapture log;  // outlives the link thread
  std::shared_ptr<SharedSignals> signals = plant_signals();
  std::unique_ptr<AntiRouter> link;
  std::uint16_t port = 0;
};

TEST_P(LoopbackTest, CommandFrameInStatusFrameOut) {
  Peer client(GetParam());
  if (!client.ok()) GTEST_SKIP() << "address family not available";
  link->start(signals);
  ASSERT_TRUE(client.send_to(port, command_frame({.seq = 9, .digital_on = {3}, .analog = {{2, -5}}})));
  auto reply = client.receive();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), kStatusFrameSize);
  auto f = as_status(*reply);
  EXPECT_EQ(f[0], 0x55);
  // This is the first frame the link built, so its seq is 0.
  EXPECT_EQ(f[1], 0);  // the first frame sent
  EXPECT_EQ(f[2], 0xAA);
  EXPECT_EQ(f[165], 0xCC);
  EXPECT_EQ(f[164], compute_checksum(std::span(f).subspan(1, 163)));
  EXPECT_TRUE(di_bit(f, 1));
  EXPECT_FALSE(di_bit(f, 0));
  EXPECT_EQ(u16_at(f, 36 + 126), 0x1170);
  // The answer leaves after the frame has been applied.
  EXPECT_EQ(shared_value(*signals, "KELDU_DO_003"), 1);
  EXPECT_EQ(shared_value(*signals, "KELDU_AO_02"), -5);
  link->stop_and_join();
  EXPECT_TRUE(log.contains("exiting antirouter main loop"));
  auto infos = log.messages("info");
  // One client from one address and port registers as a peer exactly once.
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(), [](const auto& m) { return m.starts_with("new peer ["); }), 1);
}

TEST_P(LoopbackTest, PeriodicFramesWithoutTraffic) {
  Peer client(GetParam());
  if (!client.ok()) GTEST_SKIP() << "address family not available";
  link->start(signals);
  // An empty datagram carries no frame but still makes the client the peer, so periodic frames
  // follow.
  ASSERT_TRUE(client.send_to(port, {}));
  int frames = 0;
  std::optional<std::uint8_t> last_seq;
  bool consecutive = true;
  auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    if (auto r = client.receive(10ms)) {
      ++frames;
      // The uint8_t cast makes the check wrap, so a seq of 255 followed by 0 still counts as
      // consecutive.
      if (last_seq && (*r)[1] != static_cast<std::uint8_t>(*last_seq + 1)) consecutive = false;
      last_seq = (*r)[1];
    }
  }
  // About 50 at 20 ms; loose bounds for a loaded machine, yet far from one per 1 ms pass.
  EXPECT_GE(frames, 10);
  EXPECT_LE(frames, 60);
  EXPECT_TRUE(consecutive);
}

TEST_P(LoopbackTest, DoNotSendSilencesTheLink) {
  Peer client(GetParam());
  if (!client.ok()) GTEST_SKIP() << "address family not available";
  // Set before start, so not even the reply to the first datagram goes out.
  link->set_do_not_send(1);
  link->start(signals);
  ASSERT_TRUE(client.send_to(port, command_frame({.seq = 0, .digital_on = {7}})));
  EXPECT_FALSE(client.receive(150ms));
  EXPECT_EQ(shared_value(*signals, "KELDU_DO_007"), 1);  // still applied
  // Once cleared, the next periodic step sends; its seq is 0 because no frame was built while
  // silenced.
  link->set_do_not_send(0);
  auto r = client.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1], 0);
}

// Runs each loopback test once over IPv4 and once over IPv6, named by family.
INSTANTIATE_TEST_SUITE_P(Families, LoopbackTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(AntiRouterSocket, PortInUseIsFatal) {
  test::LogCapture log;
  auto first = AntiRouter::open(0);
  auto port = first->local_port();
  try {
    // The port is still held by `first`, so binding it again fails, and open reports that by
    // throwing PanicError.
    AntiRouter::open(port);
    FAIL() << "second bind succeeded";
  } catch (const PanicError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to create AntiRouter socket: "));
  }
  EXPECT_TRUE(log.contains(fmt::format("creating socket on port {}", port)));
}

TEST(AntiRouterSocket, UnusableHandleEndsOnlyTheThread) {
  test::LogCapture log;
  int fds[2];
  // The write end is closed, so the read end is a handle that is not a socket.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  auto signals = plant_signals();
  {
    AntiRouter link(fds[0]);  // not a socket: the receive timeout cannot be set
    // run() reports the failure to set the receive timeout as not_a_socket.
    EXPECT_EQ(link.run(*signals), std::errc::not_a_socket);
    link.start(signals);
    // The thread fails the same way; stop_and_join returns, and the error is logged without the
    // main-loop exit line.
    link.stop_and_join();
  }
  auto lines = log.lines();
  auto it = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.message.starts_with("AntiRouter error: "); });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(it->target, "morviksimulator");
  EXPECT_EQ(it->level, "error");
  EXPECT_FALSE(log.contains("exiting antirouter main loop"));
}

}  // namespace
}  // namespace msim
