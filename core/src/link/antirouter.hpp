#pragma once
// The UDP link with the control system: command frames in, status frames out.
//
// AntiRouterCore is the protocol state machine (frames, sequence checks, pulse counters,
// status cadence) and never touches a socket; AntiRouter owns the socket and the link thread
// and drives the core from it.
#include "base/signal_map.hpp"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace msim {

// The signal map shared by the link and the simulation clock: a SignalMap that knows two things
// about its entries.
//
// - When entries were added or removed: the link keeps pointers to the entries of its channels
//   and looks the names up again only after such a change. Every change of the set of names gives
//   the map a layout number no other map or state of this map has had.
// - Which entries were written since the clock last took them (`take_written`): the clock copies
//   only those into the simulator instead of the whole signal image. The link's writes through
//   `write` are recorded when they change the value; every other mutable access is recorded
//   as a write, whether or not it changes anything. The clock's own copy of the step's signals
//   (`store`) is not recorded: it is the clock's, not news for the simulator.
//
// Entries are never handed out as mutable iterators, so nothing can change a value unseen.
class SharedSignalMap {
 public:
  using Entry = SignalMap::value_type;
  using const_iterator = SignalMap::const_iterator;

  SharedSignalMap() : layout_(next_layout()) {}
  SharedSignalMap(const SharedSignalMap&) = delete;
  SharedSignalMap& operator=(const SharedSignalMap&) = delete;
  // Replaces the whole map; every entry then counts as written.
  SharedSignalMap& operator=(const SignalMap& m);

  const SignalMap& get() const { return map_; }
  operator const SignalMap&() const { return map_; }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator find(std::string_view name) const { return map_.find(name); }
  bool contains(std::string_view name) const { return map_.find(name) != map_.end(); }
  std::int64_t at(std::string_view name) const;

  // The entry of a name, or null. Valid until the layout changes.
  Entry* entry(std::string_view name);
  // A write through an entry found before: recorded when it changes the value.
  void write(Entry& e, std::int64_t value) {
    if (e.second == value) return;
    e.second = value;
    record(&e);
  }

  // Mutable access for any other writer (tests, tools): recorded as a write.
  std::int64_t& at(std::string_view name);
  std::int64_t& operator[](std::string_view name);
  std::pair<const_iterator, bool> insert_or_assign(std::string_view name, std::int64_t value);
  std::size_t erase(std::string_view name);
  const_iterator erase(const_iterator it);
  void clear();

  // The clock's copy of a step's signal: sets (creating when absent) without recording a write.
  void store(std::string_view name, std::int64_t value);
  // The same through an entry found before.
  void store(Entry& e, std::int64_t value) { e.second = value; }
  // Creates the entry when absent, without recording a write; an existing value stays.
  void store_if_absent(std::string_view name, std::int64_t value);

  // Calls fn(name, value) for every entry written since the last call (each entry once, with its
  // value now) and forgets them. Mutates: hold the lock exclusively.
  template <class F>
  void take_written(F&& fn) {
    if (all_written_) {
      for (const auto& [name, value] : map_) fn(name, value);
    } else {
      compact();
      for (const Entry* e : written_) fn(e->first, e->second);
    }
    written_.clear();
    all_written_ = false;
  }
  // How many entries take_written would hand over now (every entry after a wholesale change).
  std::size_t written_count();

  std::uint64_t layout() const { return layout_; }

 private:
  static std::uint64_t next_layout();
  void record(const Entry* e);
  void all_written();
  // Drops repeated entries from `written_`.
  void compact();

  SignalMap map_;
  std::uint64_t layout_;
  // Entries written since the last take_written, possibly repeated; node pointers of the map stay
  // valid until the entry is erased, and an erase makes every entry count as written instead.
  std::vector<const Entry*> written_;
  bool all_written_ = true;  // a new map: the first take hands over everything
};

// The signal map shared by the main thread and the link thread, behind its own lock.
struct SharedSignals {
  std::shared_mutex lock;
  SharedSignalMap map;
};

namespace antirouter {

inline constexpr std::size_t kCommandFrameSize = 152;
inline constexpr std::size_t kStatusFrameSize = 166;
inline constexpr std::size_t kDigitalChannels = 128;
inline constexpr std::size_t kAnalogChannels = 64;
inline constexpr std::size_t kCounterCount = 8;
// Largest datagram the link reads at once.
inline constexpr std::size_t kReceiveBufferSize = 65536;
// Status frames go out at least this often while a peer is known.
inline constexpr std::chrono::milliseconds kStatusInterval{20};

// 8-bit wrapping sum of the bytes.
std::uint8_t compute_checksum(std::span<const std::uint8_t> bytes);

// Command frame from the control system (little-endian multi-byte fields).
struct OutPacket2 {
  std::array<std::uint8_t, kCommandFrameSize> bytes{};

  static OutPacket2 from_bytes(std::span<const std::uint8_t, kCommandFrameSize> raw);
  // Header 0x55/0xAA, tail 0xCC and checksum of bytes 1..149 in byte 150.
  bool verify() const;

  std::uint8_t seq() const { return bytes[1]; }
  std::uint8_t counter_group() const { return bytes[4]; }
  std::uint8_t counter_reset() const { return bytes[5]; }
  bool digital(std::size_t channel) const { return (bytes[6 + channel / 8] >> (channel % 8)) & 1u; }
  std::int16_t analog(std::size_t channel) const {
    auto lo = bytes[22 + 2 * channel];
    auto hi = bytes[23 + 2 * channel];
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
};

// Status frame to the control system (little-endian multi-byte fields).
struct InPacket2 {
  std::array<std::uint8_t, kStatusFrameSize> bytes{};

  // Header and tail set, every other byte 0.
  InPacket2();

  void set_seq(std::uint8_t v) { bytes[1] = v; }
  void set_seq_errors(std::uint8_t v) { bytes[3] = v; }
  void set_counter(std::size_t i, std::uint16_t v) {
    bytes[4 + 2 * i] = static_cast<std::uint8_t>(v);
    bytes[5 + 2 * i] = static_cast<std::uint8_t>(v >> 8);
  }
  void set_digital(std::size_t channel, bool on) {
    auto bit = static_cast<std::uint8_t>(1u << (channel % 8));
    auto& b = bytes[20 + channel / 8];
    b = on ? static_cast<std::uint8_t>(b | bit) : static_cast<std::uint8_t>(b & ~bit);
  }
  // Low 16 bits (two's complement) of the value.
  void set_analog(std::size_t channel, std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    bytes[36 + 2 * channel] = static_cast<std::uint8_t>(v);
    bytes[37 + 2 * channel] = static_cast<std::uint8_t>(v >> 8);
  }

  // The frame bytes with the checksum of bytes 1..163 in byte 164.
  std::array<std::uint8_t, kStatusFrameSize> serialize() const;
};

// Protocol state kept for the whole run.
struct State {
  std::array<std::uint16_t, kCounterCount> counters{};
  std::uint32_t seq_errors = 0;
  std::uint8_t tx_seq = 0;
  std::uint8_t counter_group = 0;
  std::optional<std::uint8_t> last_rx_seq;
};

// The sender of a datagram on the dual-stack socket (IPv4 senders appear as ::ffff:a.b.c.d).
struct PeerAddress {
  sockaddr_in6 addr{};

  std::uint16_t port() const { return ntohs(addr.sin6_port); }
  // "[address]:port", with "%scope" when the address has a scope id.
  std::string to_string() const;
  bool operator==(const PeerAddress& o) const;
};

// "KELDU_DI_000" ... as they travel on the wire.
struct ChannelNames {
  std::array<std::string, kDigitalChannels> di, dout;
  std::array<std::string, kAnalogChannels> ai, ao;
  ChannelNames();
};

struct StatusOut {
  std::array<std::uint8_t, kStatusFrameSize> frame;
  PeerAddress to;
};

}  // namespace antirouter

// The link's protocol state machine. The protocol state sits under a mutex that is always taken
// before the shared signal map's lock. Everything but set_do_not_send and state() belongs to the
// link thread.
class AntiRouterCore {
 public:
  using Clock = std::chrono::steady_clock;

  AntiRouterCore() = default;
  AntiRouterCore(const AntiRouterCore&) = delete;
  AntiRouterCore& operator=(const AntiRouterCore&) = delete;

  // Any thread: non-zero stops all status steps, 0 lets them run again.
  void set_do_not_send(std::int32_t value);
  bool do_not_send() const { return do_not_send_.load(std::memory_order_relaxed); }

  // Start of a run: the pulse-counter baseline from the map, and a status step due at once.
  void begin(SharedSignals& signals, Clock::time_point now);
  // One received datagram: its sender becomes the peer, each whole 152-byte frame is applied.
  void on_datagram(std::span<const std::uint8_t> data, const antirouter::PeerAddress& from,
                   SharedSignals& signals);
  // The platform reported that an earlier status frame was not delivered.
  void on_connection_reset();
  // Runs the status step when a datagram arrived in this pass or the interval has passed (and
  // sending is not switched off); returns the frame to send when there is a peer.
  std::optional<antirouter::StatusOut> poll_status(bool datagram_arrived, Clock::time_point now,
                                                   SharedSignals& signals);

  antirouter::State state() const;
  const std::optional<antirouter::PeerAddress>& peer() const { return peer_; }

 private:
  void apply_frame(const antirouter::OutPacket2& frame, SharedSignals& signals);
  // Points the channel slots at the map's entries (null where a name is absent). Map lock held.
  void resolve_slots(SharedSignalMap& map);

  mutable std::mutex state_mutex_;
  antirouter::State state_;
  std::atomic<bool> do_not_send_{false};

  // Working data of the link thread.
  antirouter::ChannelNames names_;
  std::array<std::int64_t, antirouter::kDigitalChannels> prev_di_{};
  Clock::time_point last_sent_{};
  std::optional<antirouter::PeerAddress> peer_;
  struct Slots {
    std::array<SharedSignalMap::Entry*, antirouter::kDigitalChannels> di{}, dout{};
    std::array<SharedSignalMap::Entry*, antirouter::kAnalogChannels> ai{}, ao{};
  } slots_;
  std::optional<std::uint64_t> slots_layout_;
};

// The link: a dual-stack UDP socket bound to [::]:port and the thread that serves it.
class AntiRouter {
 public:
  // Creates and binds the socket; failure is fatal ("failed to create AntiRouter socket: ...").
  static std::unique_ptr<AntiRouter> open(std::uint16_t port);
  // Takes ownership of an already bound socket.
  explicit AntiRouter(int socket_fd);
  AntiRouter(const AntiRouter&) = delete;
  AntiRouter& operator=(const AntiRouter&) = delete;
  // Stops and joins the thread, then closes the socket.
  ~AntiRouter();

  // Starts the link thread. Call at most once.
  void start(std::shared_ptr<SharedSignals> signals);
  void set_do_not_send(std::int32_t value) { core_.set_do_not_send(value); }
  // Clears the running flag and waits for the thread; safe to call more than once.
  void stop_and_join();
  std::uint16_t local_port() const;

  AntiRouterCore& core() { return core_; }

  // The thread's body: serves the link until the running flag is cleared. Returns the error
  // when the thread's socket handle cannot be prepared.
  std::error_code run(SharedSignals& signals);

 private:
  int fd_;
  AntiRouterCore core_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace msim
