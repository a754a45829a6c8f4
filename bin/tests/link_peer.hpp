#pragma once
// The control system's side of the link for end-to-end tests: frames and a free port.
#include "antirouter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace msim::test {

using antirouter::compute_checksum;
using antirouter::kCommandFrameSize;
using antirouter::kStatusFrameSize;

// A free UDP port on the dual-stack wildcard address (free when asked; the program binds it next).
inline std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin6_port);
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

}  // namespace msim::test
