#pragma once
// The control system's side of the link for end-to-end tests: frames and a free port.
#include "link/antirouter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace msim::test {

using antirouter::compute_checksum;
using antirouter::kCommandFrameSize;
using antirouter::kStatusFrameSize;

// A socket of `type` bound to a free port of the dual-stack wildcard address; fd -1 on failure.
struct BoundSocket {
  int fd = -1;
  std::uint16_t port = 0;
};
inline BoundSocket bind_wildcard(int type) {
  const int fd = ::socket(AF_INET6, type, 0);
  if (fd < 0) return {};
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(a.sin6_port)};
}

// A free UDP port (free when asked; the program binds it next).
inline std::uint16_t free_udp_port() {
  const auto b = bind_wildcard(SOCK_DGRAM);
  if (b.fd >= 0) ::close(b.fd);
  return b.port;
}

struct Command {
  std::uint8_t seq = 0;
  std::vector<int> digital_on;
  std::vector<std::pair<int, std::int16_t>> analog;
  bool corrupt_checksum = false;
};

inline std::array<std::uint8_t, kCommandFrameSize> encode(const Command& c) {
  std::array<std::uint8_t, kCommandFrameSize> b{};
  b[0] = 0x55;
  b[1] = c.seq;
  b[2] = 0xAA;
  for (int ch : c.digital_on) b[6 + ch / 8] |= static_cast<std::uint8_t>(1u << (ch % 8));
  for (auto [ch, v] : c.analog) {
    b[22 + 2 * ch] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v));
    b[23 + 2 * ch] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
  }
  b[150] = compute_checksum(std::span<const std::uint8_t>(b.data() + 1, 149));
  if (c.corrupt_checksum) b[150] = static_cast<std::uint8_t>(b[150] + 1);
  b[151] = 0xCC;
  return b;
}

struct Status {
  std::array<std::uint8_t, kStatusFrameSize> b{};
  std::uint8_t seq() const { return b[1]; }
  std::uint8_t seq_errors() const { return b[3]; }
  bool digital(int ch) const { return (b[20 + ch / 8] >> (ch % 8)) & 1u; }
  std::int16_t analog(int ch) const {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[36 + 2 * ch] | (b[37 + 2 * ch] << 8)));
  }
  bool well_formed() const {
    return b[0] == 0x55 && b[2] == 0xAA && b[165] == 0xCC &&
           b[164] == compute_checksum(std::span<const std::uint8_t>(b.data() + 1, 163));
  }
};

// The control system's socket: command frames to the program on loopback, status frames back.
class LinkSocket {
 public:
  LinkSocket(std::uint16_t program_port, std::chrono::microseconds receive_timeout) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    set_timeout(receive_timeout);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(program_port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~LinkSocket() { ::close(fd_); }
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  void set_timeout(std::chrono::microseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1'000'000), static_cast<suseconds_t>(t.count() % 1'000'000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Command& c) {
    const auto frame = encode(c);
    ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // The next status frame; nothing on timeout or a datagram of another size.
  std::optional<Status> receive() {
    std::array<std::uint8_t, 2048> buf{};
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n != static_cast<ssize_t>(kStatusFrameSize)) return std::nullopt;
    Status s;
    std::copy_n(buf.begin(), kStatusFrameSize, s.b.begin());
    return s;
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// The control system of the end-to-end tests: sends a command frame about every 20 ms, with
// consecutive sequence numbers and the digital outputs set, and reads the status frames that come
// back.
class ControlSystem {
 public:
  explicit ControlSystem(std::uint16_t program_port,
                         std::chrono::milliseconds default_timeout = std::chrono::seconds(10))
      : socket_(program_port, std::chrono::milliseconds(5)), default_timeout_(default_timeout) {}

  void set_outputs(std::vector<int> digital_on) { digital_on_ = std::move(digital_on); }

  // Keeps sending and hands every status frame to `seen` until it returns true; false on timeout.
  template <class Pred>
  bool until(Pred seen, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + timeout;
    auto next_send = Clock::now();
    while (Clock::now() < end) {
      if (Clock::now() >= next_send) {
        socket_.send(Command{seq_++, digital_on_, {}, false});
        next_send += std::chrono::milliseconds(20);
      }
      if (auto s = socket_.receive(); s && seen(*s)) return true;
    }
    return false;
  }
  template <class Pred>
  bool until(Pred seen) {
    return until(seen, default_timeout_);
  }
  // Keeps sending for a while, handing every status frame to `seen`.
  template <class Fn>
  void for_a_while(std::chrono::milliseconds duration, Fn seen) {
    until(
        [&](const Status& s) {
          seen(s);
          return false;
        },
        duration);
  }

 private:
  LinkSocket socket_;
  std::chrono::milliseconds default_timeout_;
  std::uint8_t seq_ = 0;
  std::vector<int> digital_on_;
};

}  // namespace msim::test
