#pragma once
// The browser's side of the web server for end-to-end tests: one GET over a fresh connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace msim::test {

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One HTTP/1.1 GET over a fresh connection; nothing on a connection or read failure.
inline std::optional<HttpReply> http_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // A 5 s receive timeout makes `recv` fail instead of blocking on a server that never closes;
  // that failure ends as `nullopt`.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  if (ok) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    // `MSG_NOSIGNAL` turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  while (ok) {
    std::array<char, 4096> buf{};
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) ok = false;
    // 0 means the server closed the connection, the normal end given "Connection: close".
    if (n <= 0) break;
    raw.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;

  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  HttpReply reply;
  // `atoi` reads the digits after the 9-character prefix just checked, for example 200 from
  // "HTTP/1.1 200 OK".
  reply.status = std::atoi(raw.c_str() + 9);
  reply.body = raw.substr(head_end + 4);
  std::optional<std::size_t> length;
  std::istringstream head(raw.substr(0, head_end));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Spaces after the colon are skipped before the value is taken.
    const auto value = line.substr(line.find_first_not_of(' ', colon + 1));
    if (name == "content-type") reply.content_type = value;
    if (name == "content-length") length = std::stoul(value);
  }
  if (length) {
    if (reply.body.size() < *length) return std::nullopt;  // cut short
    // Bytes beyond Content-Length are dropped.
    reply.body.resize(*length);
  }
  return reply;
}

// The body of GET `target` when it answers 200; nothing otherwise.
inline std::optional<std::string> http_get_body(std::uint16_t port, const std::string& target) {
  auto reply = http_get(port, target);
  if (!reply || reply->status != 200) return std::nullopt;
  return std::move(reply->body);
}

}  // namespace msim::test
