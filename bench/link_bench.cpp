// Round trip on loopback: a command frame to the link and its status frame back, side by side with
// a bare UDP echo on a socket set up the same way (dual-stack [::], 1 ms receive timeout).
#include "link/antirouter.hpp"
#include "base/log.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using msim::antirouter::kCommandFrameSize;
using msim::antirouter::kStatusFrameSize;

constexpr int kWarmup = 1000;
constexpr int kRounds = 10;
constexpr int kPerRound = 2000;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The same socket the link opens, answering every datagram with a status-sized reply.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    if (fd_ < 0) die("echo socket");
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("echo bind");
    timeval tv{};
    tv.tv_usec = 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~Echo() {
    running_ = false;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const {
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin6_port);
  }

 private:
  void serve() {
    std::vector<std::uint8_t> buf(msim::antirouter::kReceiveBufferSize);
    std::vector<std::uint8_t> reply(kStatusFrameSize, 0);
    while (running_.load(std::memory_order_relaxed)) {
      sockaddr_in6 from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0)
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) die("client socket");
    timeval tv{};
    tv.tv_sec = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Client() { ::close(fd_); }

  // Microseconds from sending the frame to receiving the reply.
  double round_trip(const std::uint8_t* data, std::size_t size) {
    std::uint8_t buf[2048];
    // Periodic status frames that came in meanwhile are not replies.
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
    auto t0 = Clock::now();
    if (::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_) < 0) die("sendto");
    if (::recv(fd_, buf, sizeof buf, 0) < 0) die("no reply");
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

std::vector<std::uint8_t> command_frame(std::uint8_t seq) {
  std::vector<std::uint8_t> f(kCommandFrameSize, 0);
  f[0] = 0x55;
  f[1] = seq;
  f[2] = 0xAA;
  for (std::size_t i = 6; i < 22; ++i) f[i] = static_cast<std::uint8_t>(seq * 31 + i);
  for (std::size_t i = 22; i < 150; ++i) f[i] = static_cast<std::uint8_t>(seq + i);
  f[150] = msim::antirouter::compute_checksum(std::span(f).subspan(1, 149));
  f[151] = 0xCC;
  return f;
}

struct Figures {
  double median, p99;
};

Figures figures(std::vector<double> v) {
  auto at = [&](double q) {
    auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
  };
  return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  msim::set_log_sinks({}, spdlog::level::warn);
  // All threads on one CPU: otherwise the figures mostly show where the scheduler happened to
  // place the server thread relative to the client (cross-CPU wake-ups cost more than the work).
  bool pin = !(argc > 1 && std::string_view(argv[1]) == "--no-pin");
  if (pin) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  }

  auto signals = std::make_shared<msim::SharedSignals>();
  for (int i = 0; i < 256; ++i) {
    signals->map[fmt::format("KELDU_DI_{:03}", i)] = i % 3 == 0;
    signals->map[fmt::format("KELDU_DO_{:03}", i)] = 0;
  }
  signals->map["KELDU_DO_999"] = 0;
  for (int i = 0; i < 64; ++i) {
    signals->map[fmt::format("KELDU_AI_{:02}", i)] = i * 100;
    signals->map[fmt::format("KELDU_AO_{:02}", i)] = 0;
  }
  // The rest of a plant's signals share the map.
  for (int i = 0; i < 2000; ++i) signals->map[fmt::format("Node{}_signal", i)] = i;

  auto link = msim::AntiRouter::open(0);
  link->start(signals);
  Echo echo;
  Client link_client(link->local_port());
  Client echo_client(echo.port());

  std::vector<std::vector<std::uint8_t>> frames;
  for (int s = 0; s < 256; ++s) frames.push_back(command_frame(static_cast<std::uint8_t>(s)));

  int seq = 0;
  auto link_once = [&] {
    const auto& f = frames[static_cast<std::size_t>(seq++ % 256)];
    return link_client.round_trip(f.data(), f.size());
  };
  auto echo_once = [&] { return echo_client.round_trip(frames[0].data(), frames[0].size()); };

  for (int i = 0; i < kWarmup; ++i) {
    link_once();
    echo_once();
  }
  std::vector<double> link_us, echo_us;
  link_us.reserve(kRounds * kPerRound);
  echo_us.reserve(kRounds * kPerRound);
  // Alternate in rounds so that both see the same machine load.
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPerRound; ++i) echo_us.push_back(echo_once());
    for (int i = 0; i < kPerRound; ++i) link_us.push_back(link_once());
  }
  link->stop_and_join();

  auto l = figures(link_us);
  auto e = figures(echo_us);
  std::printf("round trips on loopback, %d each%s\n", kRounds * kPerRound, pin ? ", all threads on one CPU" : "");
  std::printf("  bare echo:  median %8.1f us   p99 %8.1f us\n", e.median, e.p99);
  std::printf("  link:       median %8.1f us   p99 %8.1f us\n", l.median, l.p99);
  std::printf("  link / echo median: %.2f (target <= 1.50)\n", l.median / e.median);
  return 0;
}
