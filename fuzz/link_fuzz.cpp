// The control-system link's protocol state machine fed with arbitrary datagrams of any length:
// the command-frame decoder, the sequence check, the pulse counters, the status frames and the
// shared signal map's record of written entries. Nothing may crash, and every result is checked
// against a model of the protocol written here independently of the link.
//
// Input: a series of records, each
//   byte 0   operation bits: 0-1 the sender (one of four addresses, IPv4 and IPv6), 2 do_not_send,
//            3 a connection reset before the datagram, 4 the map loses or regains some names,
//            5 a status step is due (20 ms pass) even without a datagram, 6 the clock takes the
//            written entries after the datagram, 7 no datagram in this pass (a receive timeout)
//   byte 1-2 the datagram's length, little-endian (cut to what the input still holds)
//   then     the datagram's bytes.
// A record is built around 152-byte frames most of the time: a length byte pattern of 0xFFFF
// means "whole frames with a valid checksum made from the next bytes", so that the fuzzer
// reaches the frame handling without having to find checksums.
#include "base/log.hpp"
#include "link/antirouter.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace msim;
using namespace msim::antirouter;
using Clock = AntiRouterCore::Clock;

void check(bool ok) {
  if (!ok) std::abort();
}

void quiet() {
  static const bool done = [] {
    set_log_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, spdlog::level::trace);
    return true;
  }();
  (void)done;
}

const ChannelNames& channel_names() {
  static const ChannelNames names;
  return names;
}

// The channels on the wire and a few names beyond them.
const SignalMap& plant_map() {
  static const SignalMap m = [] {
    SignalMap s;
    const ChannelNames& n = channel_names();
    for (std::size_t i = 0; i < kDigitalChannels; ++i) s[n.di[i]] = s[n.dout[i]] = 0;
    for (std::size_t i = 0; i < kAnalogChannels; ++i) s[n.ai[i]] = s[n.ao[i]] = 0;
    s["KELDU_DI_200"] = s["KELDU_DO_200"] = s["KELDU_DO_999"] = 0;
    return s;
  }();
  return m;
}

PeerAddress sender(unsigned which) {
  static const char* const kHosts[] = {"::ffff:127.0.0.1", "::1", "::ffff:10.0.0.7", "fe80::1"};
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(5000 + which));
  inet_pton(AF_INET6, kHosts[which % 4], &a.sin6_addr);
  if (which % 4 == 3) a.sin6_scope_id = 2;
  return PeerAddress{a};
}

// The model's own reading of a command frame.
struct ModelFrame {
  bool valid = false;
  std::uint8_t seq = 0, group = 0, reset = 0;
  std::array<int, 128> dout{};
  std::array<std::int64_t, 64> ao{};
};

ModelFrame read_frame(const std::uint8_t* f) {
  ModelFrame m;
  unsigned sum = 0;
  for (int i = 1; i <= 149; ++i) sum += f[i];
  m.valid = f[0] == 0x55 && f[2] == 0xAA && f[151] == 0xCC && f[150] == (sum & 0xFFu);
  m.seq = f[1];
  m.group = f[4];
  m.reset = f[5];
  for (int i = 0; i < 128; ++i) m.dout[i] = (f[6 + i / 8] >> (i % 8)) & 1;
  for (int i = 0; i < 64; ++i) {
    const auto u = static_cast<std::uint16_t>(f[22 + 2 * i] | (f[23 + 2 * i] << 8));
    m.ao[i] = u >= 0x8000 ? static_cast<std::int64_t>(u) - 0x10000 : u;
  }
  return m;
}

struct Model {
  std::array<std::uint16_t, 8> counters{};
  std::uint32_t seq_errors = 0;
  std::uint8_t tx_seq = 0;
  std::uint8_t group = 0;
  std::optional<std::uint8_t> last_rx;
  std::optional<PeerAddress> peer;
  std::array<std::int64_t, 128> prev_di{};
  Clock::time_point last_sent;
};

std::int64_t value_or_zero(const SharedSignalMap& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quiet();
  SharedSignals signals;
  signals.map = plant_map();
  const ChannelNames& names = channel_names();
  // Inputs with values, so that the status frames and the counters have something to show.
  for (std::size_t i = 0; i < 128; i += 3) signals.map[names.di[i]] = 1;
  for (std::size_t i = 0; i < 64; i += 5) signals.map[names.ai[i]] = static_cast<std::int64_t>(i) * 1000 - 30000;

  AntiRouterCore core;
  Model model;
  Clock::time_point now(std::chrono::seconds(1000));
  core.begin(signals, now);
  model.last_sent = now - std::chrono::seconds(1);
  for (std::size_t i = 0; i < 128; ++i) model.prev_di[i] = value_or_zero(signals.map, names.di[i]);
  // Values the clock last took from the map: every written entry must be reported.
  SignalMap taken = signals.map.get();
  signals.map.take_written([](const std::string&, std::int64_t) {});

  std::size_t pos = 0;
  std::vector<std::uint8_t> datagram;
  while (pos + 3 <= size && pos < 1 << 20) {
    const std::uint8_t op = data[pos];
    std::size_t len = static_cast<std::size_t>(data[pos + 1] | (data[pos + 2] << 8));
    pos += 3;
    now += std::chrono::milliseconds((op & 0x20) ? 25 : 1);

    if (op & 0x08) {
      core.on_connection_reset();
      model.peer.reset();
    }
    core.set_do_not_send((op & 0x04) ? 1 : 0);
    if (op & 0x10) {
      // Names come and go: the link must look its channels up again.
      const std::size_t ch = len % 128;
      if (signals.map.contains(names.dout[ch])) {
        signals.map.erase(names.dout[ch]);
        signals.map.erase(names.ao[ch % 64]);
        signals.map.erase(names.di[(ch + 1) % 128]);
      } else {
        signals.map[names.dout[ch]] = 0;
        signals.map[names.ao[ch % 64]] = 0;
        signals.map[names.di[(ch + 1) % 128]] = 1;
      }
    }

    datagram.clear();
    const bool arrived = !(op & 0x80);
    if (arrived) {
      if (len == 0xFFFF) {
        // Whole frames with valid checksums, built from the next bytes (count from the first).
        const std::size_t frames = pos < size ? (data[pos++] % 5) : 0;
        for (std::size_t k = 0; k < frames; ++k) {
          std::array<std::uint8_t, kCommandFrameSize> f{};
          const std::size_t take = std::min<std::size_t>(kCommandFrameSize, size - pos);
          if (take > 0) std::memcpy(f.data(), data + pos, take);
          pos += take;
          f[0] = 0x55;
          f[2] = 0xAA;
          f[151] = 0xCC;
          f[150] = compute_checksum(std::span(f).subspan(1, 149));
          datagram.insert(datagram.end(), f.begin(), f.end());
        }
      } else {
        len = std::min(len, size - pos);
        datagram.assign(data + pos, data + pos + len);
        pos += len;
      }

      const PeerAddress from = sender(op & 0x03u);
      const std::size_t names_before = signals.map.size();
      core.on_datagram(datagram, from, signals);
      check(signals.map.size() == names_before);
      model.peer = from;
      // The model applies the frames.
      for (std::size_t off = 0; off + kCommandFrameSize <= datagram.size(); off += kCommandFrameSize) {
        const ModelFrame m = read_frame(datagram.data() + off);
        check(m.valid == OutPacket2::from_bytes(std::span(datagram).subspan(off).first<kCommandFrameSize>()).verify());
        if (!m.valid) continue;
        if (model.last_rx && m.seq != static_cast<std::uint8_t>(*model.last_rx + 1)) ++model.seq_errors;
        model.last_rx = m.seq;
        model.group = m.group;
        for (int i = 0; i < 8; ++i)
          if ((m.reset >> i) & 1) model.counters[i] = 0;
      }
      // After the datagram, every output present holds the value of the last valid frame; names
      // absent from the map are not created.
      std::optional<ModelFrame> last;
      for (std::size_t off = 0; off + kCommandFrameSize <= datagram.size(); off += kCommandFrameSize) {
        ModelFrame m = read_frame(datagram.data() + off);
        if (m.valid) last = m;
      }
      if (last) {
        for (std::size_t i = 0; i < 128; ++i)
          if (auto it = signals.map.find(names.dout[i]); it != signals.map.end()) check(it->second == last->dout[i]);
        for (std::size_t i = 0; i < 64; ++i)
          if (auto it = signals.map.find(names.ao[i]); it != signals.map.end()) check(it->second == last->ao[i]);
      }
    }

    const auto st = core.state();
    check(st.seq_errors == model.seq_errors);
    check(st.last_rx_seq == model.last_rx);
    check(st.counter_group == model.group);

    // The status step, as the link's loop runs it.
    auto out = core.poll_status(arrived, now, signals);
    const bool due = !(op & 0x04) && (arrived || now - model.last_sent >= kStatusInterval);
    if (due) {
      model.last_sent = now;
      std::array<std::int64_t, 128> di{};
      for (std::size_t i = 0; i < 128; ++i) di[i] = value_or_zero(signals.map, names.di[i]);
      if (model.group < 16)
        for (std::size_t i = 0; i < 8; ++i)
          if (di[model.group * 8 + i] != 0 && model.prev_di[model.group * 8 + i] == 0) ++model.counters[i];
      model.prev_di = di;
      check(out.has_value() == model.peer.has_value());
      if (out) {
        const auto& f = out->frame;
        check(out->to == *model.peer);
        check(f[0] == 0x55 && f[2] == 0xAA && f[165] == 0xCC);
        unsigned sum = 0;
        for (int i = 1; i <= 163; ++i) sum += f[i];
        check(f[164] == (sum & 0xFFu));
        check(f[1] == model.tx_seq);
        check(f[3] == static_cast<std::uint8_t>(model.seq_errors));
        for (int i = 0; i < 8; ++i) check((f[4 + 2 * i] | (f[5 + 2 * i] << 8)) == model.counters[i]);
        for (int i = 0; i < 128; ++i) check(((f[20 + i / 8] >> (i % 8)) & 1) == (di[i] != 0 ? 1 : 0));
        for (std::size_t i = 0; i < 64; ++i) {
          const auto v = static_cast<std::uint16_t>(value_or_zero(signals.map, names.ai[i]));
          check((f[36 + 2 * i] | (f[37 + 2 * i] << 8)) == v);
        }
        ++model.tx_seq;
      }
    } else {
      check(!out.has_value());
    }
    check(core.state().counters == model.counters);
    check(core.state().tx_seq == model.tx_seq);

    if (op & 0x40) {
      // The clock's copy in: every entry whose value differs from what it took last is reported.
      std::set<std::string> reported;
      signals.map.take_written([&](const std::string& name, std::int64_t value) {
        check(reported.insert(name).second);  // each entry once
        check(std::as_const(signals.map).at(name) == value);
      });
      for (const auto& [name, value] : signals.map) {
        auto it = taken.find(name);
        if (it == taken.end() || it->second != value) check(reported.count(name) == 1);
      }
      taken = signals.map.get();
    }
  }
  return 0;
}
