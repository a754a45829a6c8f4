/*
 * Runs a UDP link on a dual-stack IPv6 socket. A background thread receives fixed-size command
 * frames, checks them, and writes their digital and analog outputs into a shared signal map. It
 * also sends status frames with input values, edge counters and sequence numbers back to the last
 * peer, either after each datagram or once the status interval has passed. SharedSignalMap numbers
 * each key-set layout so that cached entry pointers are looked up again only after keys change,
 * and it records which entries were written. AntiRouterCore keeps the protocol state behind a
 * mutex. AntiRouter owns the socket and the thread that drives the core.
 */
#include "link/antirouter.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace msim {
namespace antirouter {

// The checksum is the byte sum modulo 256: 200 + 100 gives 44.
std::uint8_t compute_checksum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (auto b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

OutPacket2 OutPacket2::from_bytes(std::span<const std::uint8_t, kCommandFrameSize> raw) {
  OutPacket2 p;
  std::memcpy(p.bytes.data(), raw.data(), kCommandFrameSize);
  return p;
}

// A frame is valid only when its fixed bytes at 0, 2 and 151 match and byte 150 equals the
// checksum of the 149 bytes from 1 to 149.
bool OutPacket2::verify() const {
  return bytes[0] == 0x55 && bytes[2] == 0xAA && bytes[151] == 0xCC &&
         bytes[150] == compute_checksum(std::span(bytes).subspan(1, 149));
}

// A status frame starts with its fixed bytes in place, and serialize adds the checksum.
InPacket2::InPacket2() {
  bytes[0] = 0x55;
  bytes[2] = 0xAA;
  bytes[165] = 0xCC;
}

std::array<std::uint8_t, kStatusFrameSize> InPacket2::serialize() const {
  auto out = bytes;
  // The checksum at byte 164 covers bytes 1 to 163. It is computed on a copy, so the stored bytes
  // are left unchanged.
  out[164] = compute_checksum(std::span(out).subspan(1, 163));
  return out;
}

// Gives "[host]:port", adds "%scope" when a scope id is set, and gives "[?]" when the address
// cannot be formatted.
std::string PeerAddress::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &addr.sin6_addr, host, sizeof host) == nullptr) return "[?]";
  if (addr.sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", host, addr.sin6_scope_id, port());
  return fmt::format("[{}]:{}", host, port());
}

// Compares family, port, scope id and address bytes. Flow info is ignored, so two datagrams from
// the same endpoint compare equal.
bool PeerAddress::operator==(const PeerAddress& o) const {
  return addr.sin6_family == o.addr.sin6_family && addr.sin6_port == o.addr.sin6_port &&
         addr.sin6_scope_id == o.addr.sin6_scope_id &&
         std::memcmp(&addr.sin6_addr, &o.addr.sin6_addr, sizeof addr.sin6_addr) == 0;
}

ChannelNames::ChannelNames() {
  for (std::size_t i = 0; i < kDigitalChannels; ++i) {
    // Indexes are zero-padded: digital channel 7 gets 007 and analog channel 3 gets 03.
    di[i] = fmt::format("KELDU_DI_{:03}", i);
    dout[i] = fmt::format("KELDU_DO_{:03}", i);
  }
  for (std::size_t i = 0; i < kAnalogChannels; ++i) {
    ai[i] = fmt::format("KELDU_AI_{:02}", i);
    ao[i] = fmt::format("KELDU_AO_{:02}", i);
  }
}

}  // namespace antirouter

// The counter is shared by every map in the process, so a layout number is never reused. The first
// number is 1, which lets a cached layout of 0 always look up again.
std::uint64_t SharedSignalMap::next_layout() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Replacing the whole map starts a new layout and marks every entry as written.
SharedSignalMap& SharedSignalMap::operator=(const SignalMap& m) {
  map_ = m;
  layout_ = next_layout();
  all_written();
  return *this;
}

// The const lookup throws for an unknown name and records nothing.
std::int64_t SharedSignalMap::at(std::string_view name) const {
  auto it = map_.find(name);
  if (it == map_.end()) throw std::out_of_range(fmt::format("no signal {}", name));
  return it->second;
}

// Returns the entry or null. Callers cache the pointer together with layout() and look up again
// when the layout changes.
SharedSignalMap::Entry* SharedSignalMap::entry(std::string_view name) {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &*it;
}

// The non-const lookup throws for an unknown name, and otherwise records the entry as written.
std::int64_t& SharedSignalMap::at(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) throw std::out_of_range(fmt::format("no signal {}", name));
  record(&*it);
  return it->second;
}

// An unknown name is inserted with 0 and starts a new layout. Either way the entry is recorded as
// written.
std::int64_t& SharedSignalMap::operator[](std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) {
    layout_ = next_layout();
    it = map_.emplace(std::string(name), 0).first;
  }
  record(&*it);
  return it->second;
}

// Returns the entry and whether it was new. Only an insertion starts a new layout, and the entry
// is recorded as written in both cases.
std::pair<SharedSignalMap::const_iterator, bool> SharedSignalMap::insert_or_assign(std::string_view name,
                                                                                 std::int64_t value) {
  auto it = map_.find(name);
  const bool inserted = it == map_.end();
  if (inserted) {
    layout_ = next_layout();
    it = map_.emplace(std::string(name), value).first;
  } else {
    it->second = value;
  }
  record(&*it);
  return {it, inserted};
}

std::size_t SharedSignalMap::erase(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) return 0;
  map_.erase(it);
  layout_ = next_layout();
  all_written();  // the recorded entries may include the erased one
  return 1;
}

SharedSignalMap::const_iterator SharedSignalMap::erase(const_iterator it) {
  auto next = map_.erase(it);
  layout_ = next_layout();
  all_written();
  return next;
}

void SharedSignalMap::clear() {
  map_.clear();
  layout_ = next_layout();
  all_written();
}

// Unlike the members above, store does not record the entry as written. It changes the layout only
// when it inserts.
void SharedSignalMap::store(std::string_view name, std::int64_t value) {
  auto it = map_.find(name);
  if (it != map_.end()) {
    it->second = value;
    return;
  }
  layout_ = next_layout();
  map_.emplace(std::string(name), value);
}

// An existing value is left untouched, and an insertion starts a new layout.
void SharedSignalMap::store_if_absent(std::string_view name, std::int64_t value) {
  if (map_.find(name) != map_.end()) return;
  layout_ = next_layout();
  map_.emplace(std::string(name), value);
}

// Repeats are folded first, so the count is of distinct entries.
std::size_t SharedSignalMap::written_count() {
  if (all_written_) return map_.size();
  compact();
  return written_.size();
}

// Nothing is recorded once everything counts as written. With 300 entries, for example, the list
// is compacted when it reaches 664 pointers.
void SharedSignalMap::record(const Entry* e) {
  if (all_written_) return;
  written_.push_back(e);
  // Repeated writes of the same entries (a command frame every millisecond) must not grow the
  // list without bound: fold the repeats once the list is twice as long as it can be without them.
  if (written_.size() >= 2 * map_.size() + 64) compact();
}

// Every entry counts as written from here on, so the individual list is dropped.
void SharedSignalMap::all_written() {
  all_written_ = true;
  written_.clear();
}

// Sorting by address and dropping neighbours leaves each entry once, in address order rather than
// write order.
void SharedSignalMap::compact() {
  if (written_.size() < 2) return;
  std::sort(written_.begin(), written_.end());
  written_.erase(std::unique(written_.begin(), written_.end()), written_.end());
}

namespace {

using namespace antirouter;

spdlog::logger& link_log() {
  static spdlog::logger& lg = logger("morviksimulator_core::antirouter");
  return lg;
}

// An input with no signal in the map reads as 0.
std::int64_t value_or_zero(const SharedSignalMap::Entry* e) { return e ? e->second : 0; }

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// AntiRouterCore

void AntiRouterCore::set_do_not_send(std::int32_t value) {
  // Any non-zero value stops status frames. poll_status then returns nothing before doing any
  // work, including the edge counting.
  link_log().debug("antirouter: setting do_not_send to {}", value);
  do_not_send_.store(value != 0, std::memory_order_relaxed);
}

antirouter::State AntiRouterCore::state() const {
  // Returns a copy taken under the mutex.
  std::lock_guard g(state_mutex_);
  return state_;
}

void AntiRouterCore::begin(SharedSignals& signals, Clock::time_point now) {
  // Dating the last send a second back makes the first poll find the interval already passed,
  // unless kStatusInterval is longer than that.
  last_sent_ = now - std::chrono::seconds(1);
  peer_.reset();
  std::shared_lock rl(signals.lock);
  resolve_slots(signals.map);
  // Seeding the previous inputs means an input that is already high at start does not count as a
  // rising edge.
  for (std::size_t i = 0; i < kDigitalChannels; ++i) prev_di_[i] = value_or_zero(slots_.di[i]);
}

void AntiRouterCore::resolve_slots(SharedSignalMap& map) {
  // Slots are looked up again only when the map's layout number differs from the cached one. A
  // missing name leaves a null slot.
  if (slots_layout_ == map.layout()) return;
  for (std::size_t i = 0; i < kDigitalChannels; ++i) {
    slots_.di[i] = map.entry(names_.di[i]);
    slots_.dout[i] = map.entry(names_.dout[i]);
  }
  for (std::size_t i = 0; i < kAnalogChannels; ++i) {
    slots_.ai[i] = map.entry(names_.ai[i]);
    slots_.ao[i] = map.entry(names_.ao[i]);
  }
  slots_layout_ = map.layout();
}

void AntiRouterCore::on_datagram(std::span<const std::uint8_t> data, const PeerAddress& from,
                                 SharedSignals& signals) {
  // Any datagram, even one with no valid frame, makes its sender the peer that receives status
  // frames.
  bool is_new = !peer_ || !(*peer_ == from);
  peer_ = from;
  if (is_new) link_log().info("new peer {}", from.to_string());

  std::lock_guard g(state_mutex_);
  // The data is cut into consecutive whole frames, and leftover bytes are ignored: two and a half
  // frames' worth gives two frames. A bad frame is skipped without stopping the rest.
  for (std::size_t off = 0; off + kCommandFrameSize <= data.size(); off += kCommandFrameSize) {
    auto frame = OutPacket2::from_bytes(data.subspan(off).first<kCommandFrameSize>());
    if (!frame.verify()) {
      link_log().warn("err: header, tail or checksum");
      continue;
    }
    apply_frame(frame, signals);
  }
}

void AntiRouterCore::apply_frame(const OutPacket2& frame, SharedSignals& signals) {
  std::uint8_t s = frame.seq();
  // The expected sequence is the previous one plus one modulo 256, so 255 followed by 0 is
  // accepted. A gap is counted, but the frame is still applied.
  if (state_.last_rx_seq && s != static_cast<std::uint8_t>(*state_.last_rx_seq + 1)) {
    link_log().warn("err: seq {} {}", *state_.last_rx_seq, s);
    ++state_.seq_errors;
  }
  state_.last_rx_seq = s;
  state_.counter_group = frame.counter_group();
  // Bit i of the reset mask clears counter i.
  for (std::size_t i = 0; i < kCounterCount; ++i)
    if ((frame.counter_reset() >> i) & 1u) state_.counters[i] = 0;

  // state_mutex_ is already held here, as in poll_status, so both paths take it before
  // signals.lock. A new path should keep that order.
  std::unique_lock wl(signals.lock);
  SharedSignalMap& map = signals.map;
  resolve_slots(map);
  // Recorded as written only where the value changes: the clock carries just those to the simulator.
  for (std::size_t i = 0; i < kDigitalChannels; ++i)
    if (auto* e = slots_.dout[i]) map.write(*e, frame.digital(i) ? 1 : 0);
  // Analog outputs are written as the frame gives them. The digital outputs above are reduced to 0
  // or 1.
  for (std::size_t i = 0; i < kAnalogChannels; ++i)
    if (auto* e = slots_.ao[i]) map.write(*e, frame.analog(i));
}

void AntiRouterCore::on_connection_reset() {
  link_log().info("peer disconnected (connection reset)");
  // Without a peer, polls still count edges but send nothing until the next datagram.
  peer_.reset();
}

std::optional<StatusOut> AntiRouterCore::poll_status(bool datagram_arrived, Clock::time_point now,
                                                     SharedSignals& signals) {
  if (do_not_send()) return std::nullopt;
  // If the clock reads earlier than the last send, the elapsed time counts as zero.
  auto elapsed = now > last_sent_ ? now - last_sent_ : Clock::duration::zero();
  if (!datagram_arrived && elapsed < kStatusInterval) return std::nullopt;

  std::lock_guard g(state_mutex_);
  std::shared_lock rl(signals.lock);
  // The send time advances even when no peer exists, so the interval restarts either way.
  last_sent_ = now;

  // An absent input reads as 0, which is also what the edge test and the frame need.
  resolve_slots(signals.map);
  std::array<std::int64_t, kDigitalChannels> di{};
  for (std::size_t i = 0; i < kDigitalChannels; ++i) di[i] = value_or_zero(slots_.di[i]);

  std::size_t group = state_.counter_group;
  // Group g counts rising edges on digital channels g*8 upward. A group number beyond the digital
  // channels counts nothing.
  if (group < kDigitalChannels / 8) {
    for (std::size_t i = 0; i < kCounterCount; ++i) {
      std::size_t ch = group * 8 + i;
      // A rising edge is a change from 0 to non-zero since the last poll: 0 then 5 counts once,
      // and 5 then 7 does not.
      if (di[ch] != 0 && prev_di_[ch] == 0) ++state_.counters[i];
    }
  }
  prev_di_ = di;

  if (!peer_) return std::nullopt;

  InPacket2 p;
  p.set_seq(state_.tx_seq);
  // The error count is sent truncated to one byte: 300 goes out as 44.
  p.set_seq_errors(static_cast<std::uint8_t>(state_.seq_errors));
  for (std::size_t i = 0; i < kCounterCount; ++i) p.set_counter(i, state_.counters[i]);
  for (std::size_t i = 0; i < kDigitalChannels; ++i) p.set_digital(i, di[i] != 0);
  for (std::size_t i = 0; i < kAnalogChannels; ++i) p.set_analog(i, value_or_zero(slots_.ai[i]));
  // The sequence number goes out first and is then advanced for the next frame.
  ++state_.tx_seq;
  return StatusOut{p.serialize(), *peer_};
}

// ---------------------------------------------------------------------------------------------
// AntiRouter

std::unique_ptr<AntiRouter> AntiRouter::open(std::uint16_t port) {
  // The socket accepts IPv4 peers too, as mapped IPv6 addresses, because V6ONLY is turned off.
  // Port 0 lets the system pick a port, which local_port reports. Any failure closes the
  // descriptor and panics with the system error.
  link_log().info("creating socket on port {}", port);
  auto fail = [](std::error_code ec) -> std::unique_ptr<AntiRouter> {
    panic(fmt::format("failed to create AntiRouter socket: {}", ec.message()));
  };
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail(last_error());
  auto close_and_fail = [&] {
    auto ec = last_error();
    ::close(fd);
    return fail(ec);
  };
  int off = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return close_and_fail();
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return close_and_fail();
  return std::make_unique<AntiRouter>(fd);
}

// The object takes ownership of the descriptor and closes it on destruction.
AntiRouter::AntiRouter(int socket_fd) : fd_(socket_fd) {}

AntiRouter::~AntiRouter() {
  // The thread is stopped and joined before the descriptor is closed.
  stop_and_join();
  if (fd_ >= 0) ::close(fd_);
}

void AntiRouter::start(std::shared_ptr<SharedSignals> signals) {
  // A second start panics rather than replacing a running thread.
  if (thread_.joinable()) panic("AntiRouter thread started twice");
  // The thread holds the shared signals, so they outlive it. Errors from run are logged, and a
  // panic ends only this thread.
  thread_ = std::thread([this, signals = std::move(signals)] {
    try {
      if (auto ec = run(*signals)) logger("morviksimulator").error("AntiRouter error: {}", ec.message());
    } catch (const PanicError&) {
      // Already reported; only this thread ends.
    }
  });
}

void AntiRouter::stop_and_join() {
  // The loop checks the flag once per pass, so with the 1 ms receive timeout it stops within about
  // one pass.
  running_.store(false, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

std::uint16_t AntiRouter::local_port() const {
  sockaddr_in6 addr{};
  socklen_t len = sizeof addr;
  // Returns 0 when the socket address cannot be read.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin6_port);
}

std::error_code AntiRouter::run(SharedSignals& signals) {
  // The thread works on its own handle so that the owner's descriptor stays untouched.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  // closer closes the duplicate on every return path below.
  if (fd < 0) return last_error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval timeout{};
  // Receiving waits at most 1 ms, so the loop regularly polls for status frames and checks the
  // running flag.
  timeout.tv_usec = 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return last_error();

  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  core_.begin(signals, AntiRouterCore::Clock::now());

  while (running_.load(std::memory_order_relaxed)) {
    sockaddr_in6 from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // errno is saved before the clock read and any logging can change it.
    int err = errno;
    auto now = AntiRouterCore::Clock::now();

    // A zero-length datagram still counts as arrived: it updates the peer and triggers a status
    // frame, but it carries no frames.
    bool arrived = n >= 0;
    if (arrived) {
      core_.on_datagram(std::span(buffer.data(), static_cast<std::size_t>(n)), PeerAddress{from}, signals);
    } else if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      // timeout: nothing arrived in this pass
    } else if (err == ECONNRESET) {
      core_.on_connection_reset();
    } else {
      link_log().error("socket error: {}", std::error_code(err, std::system_category()).message());
    }

    // A send failure is logged and the loop carries on.
    if (auto out = core_.poll_status(arrived, now, signals)) {
      if (::sendto(fd, out->frame.data(), out->frame.size(), 0, reinterpret_cast<const sockaddr*>(&out->to.addr),
                   sizeof out->to.addr) < 0)
        link_log().error("send error: {}", last_error().message());
    }
  }
  link_log().info("exiting antirouter main loop");
  return {};
}

}  // namespace msim
