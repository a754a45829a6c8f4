// The web server driven over loopback sockets with a small plant.
#include "sim/simulator.hpp"
#include "web/web.hpp"
#include "web/web_http.hpp"

#include "base/panic.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace msim::web {
namespace {

using namespace std::chrono_literals;

// The plant used by most tests: four nodes, where the Reservoir names Final1 as its sink. The
// tests address Scale1 and Horn1 by these names, and the route table relies on "static" and
// "nosuch" not being node names.
constexpr const char* kPlant = R"({
  "Scale1": {"_type": "Scale"},
  "Horn1": {"_type": "Horn"},
  "Final1": {"_type": "Final"},
  "Reservoir1": {"_type": "Reservoir", "sink": "Final1"}
})";

std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(MORVIK_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  // Streaming the whole rdbuf copies every byte, including the NULs of the GIF, so bodies can be
  // compared byte for byte with what the server sends.
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------- a small blocking HTTP client

struct Response {
  // Parsed from the status line by Client::read_head; 0 means no answer was read, which is the
  // value get() returns on failure.
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Presence check, needed because header() gives an empty string both for an absent header and
  // for one sent with an empty value.
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One blocking TCP connection to the loopback server. buf_ holds bytes received but not yet
// consumed, so several answers pipelined on one connection are parsed in order by successive read
// calls.
class Client {
 public:
  // A failed connect is not thrown; connected() reports it. A positive rcvbuf shrinks the receive
  // buffer so the server's sends fill the socket sooner, which is how a client that stops reading
  // is simulated.
  explicit Client(std::uint16_t port, bool ipv6 = false, int rcvbuf = 0) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Set before connect, since the TCP receive window is settled during the handshake.
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Only the connect result decides; if socket() failed, fd_ is -1 and connect fails as well.
    connected_ = rc == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so two objects never close the same descriptor.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // send may write only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return instead of SIGPIPE; on error the rest is dropped and the
      // next read reports the failure.
      const auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads more bytes; false on close, error or after 10 s without data.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    // The 10000 ms poll bounds every wait, so a server that never answers fails the test instead
    // of hanging it.
    if (::poll(&p, 1, 10000) <= 0) return false;
    char tmp[65536];
    const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    // Whatever arrives is appended, possibly more than one answer; the read_* methods take only
    // what they need and leave the rest in buf_.
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // The delimiter is consumed but not copied to out; bytes after it stay buffered for the next
  // call. On failure the partial data stays in buf_ and out is untouched.
  bool read_until(const std::string& delim, std::string& out) {
    while (true) {
      const auto pos = buf_.find(delim);
      if (pos != std::string::npos) {
        out = buf_.substr(0, pos);
        buf_.erase(0, pos + delim.size());
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Fills until at least n bytes are buffered, then takes exactly n, leaving any following answer
  // in buf_.
  bool read_exact(std::size_t n, std::string& out) {
    while (buf_.size() < n)
      if (!fill()) return false;
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  // Reads the status line and headers.
  std::optional<Response> read_head() {
    std::string head;
    if (!read_until("\r\n\r\n", head)) return std::nullopt;
    Response r;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // The status line reads like "HTTP/1.1 200 OK"; the nine characters "HTTP/1.1 " put the
    // three-digit code at index 9. The '\r' left on this first line by getline does not matter,
    // since only those three characters are read.
    r.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      // getline splits on '\n' only, so the '\r' of each CRLF is stripped here before splitting
      // name and value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header is joined with ", ", so a header sent on two lines compares as one
      // string.
      r.headers[name] = r.headers.count(name) ? r.headers[name] + ", " + value : value;
    }
    return r;
  }

  // One chunk of a chunked body; nullopt at the last chunk or on failure.
  std::optional<std::string> read_chunk() {
    std::string size_line;
    if (!read_until("\r\n", size_line)) return std::nullopt;
    // The size line is hexadecimal: "1a" gives 26 data bytes, followed by a CRLF that is read and
    // dropped.
    const auto size = std::stoul(size_line, nullptr, 16);
    std::string data, crlf;
    if (!read_exact(size, data) || !read_exact(2, crlf)) return std::nullopt;
    // The zero-size last chunk and its CRLF are consumed before returning nullopt, so the buffer
    // is positioned at the next answer on the connection.
    if (size == 0) return std::nullopt;
    return data;
  }

  // head_request must be true for HEAD: such answers carry Content-Length but no body, and reading
  // that many bytes would swallow the next pipelined answer.
  std::optional<Response> read_response(bool head_request = false) {
    auto r = read_head();
    if (!r || head_request) return r;
    // Framing is chosen as HTTP does: chunked first, then Content-Length, else the body runs until
    // the server closes.
    if (r->header("transfer-encoding") == "chunked") {
      while (auto chunk = read_chunk()) r->body += *chunk;
    } else if (r->has("content-length")) {
      if (!read_exact(std::stoul(r->header("content-length")), r->body)) return std::nullopt;
    } else {
      // This drains until close or a 10 s silence, so it is only reached for close-delimited
      // answers such as HTTP/1.0 ones.
      while (fill()) {
      }
      r->body = std::move(buf_);
      // After the move buf_ is in an unspecified state; clearing makes it empty for any further
      // read.
      buf_.clear();
    }
    return r;
  }

  // True when the server has closed the connection (read returns 0).
  bool closed_by_peer() {
    // Unread buffered bytes mean the server sent more, so it is not reported closed. Otherwise
    // fill() fails on EOF, on error, or after 10 s of silence, so a server that merely stays quiet
    // that long also counts as closed.
    if (!buf_.empty()) return false;
    return !fill();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// extra must be whole header lines, each ending in CRLF; the last CRLF ends the header block.
std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// ---------------------------------------------------------------- server fixture

class WebServer : public ::testing::Test {
 protected:
  // Loads the plant into a fresh handle, runs the server on its own thread with port 0 so the
  // system picks a free port, and blocks until on_listening reports that port. Every test using
  // port_ must call this first.
  void start(const char* plant = kPlant, ServerOptions options = {}) {
    handle_ = std::make_shared<SimulatorHandle>();
    handle_->sim.load_structure_json(json::parse(plant));
    notice_ = std::make_shared<ShutdownNotice>();
    std::promise<std::uint16_t> bound;
    auto bound_future = bound.get_future();
    // The promise is captured by reference; this holds because start waits on the future below
    // before the promise goes out of scope.
    options.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    server_ = std::thread([this, options = std::move(options)] {
      try {
        // A PanicError escaping the thread would terminate the whole test program, so it is caught
        // and recorded in failed_.
        run_server(handle_, 0, notice_, options);
      } catch (const PanicError&) {
        failed_ = true;
      }
    });
    port_ = bound_future.get();
  }

  void stop() {
    // Tests that join the server themselves leave the thread unjoinable, so the TearDown call then
    // does nothing.
    if (!server_.joinable()) return;
    notice_->notify();
    server_.join();
  }

  // Joining here guarantees the std::thread is not destroyed while joinable, which would call
  // std::terminate.
  void TearDown() override { stop(); }

  // Opens a new connection per call, so no state carries over between requests. On failure the
  // problem is recorded and a default Response with status 0 is returned so the test can go on.
  Response get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    c.send(request(method, target, extra));
    auto r = c.read_response(method == "HEAD");
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(Response{});
  }

  void tick() {
    // The exclusive lock is the same one the server's handlers take, so this step excludes every
    // request that reads or changes the simulator.
    std::unique_lock lock(handle_->lock);
    auto changed = handle_->sim.tick(0.0, 0.01);
    // The buffer of changes is handed back to the simulator rather than dropped.
    handle_->sim.return_changed_buf(std::move(changed));
  }

  std::shared_ptr<SimulatorHandle> handle_;
  std::shared_ptr<ShutdownNotice> notice_;
  std::thread server_;
  std::uint16_t port_ = 0;
  // Atomic because the server thread writes it while the test thread may read it.
  std::atomic<bool> failed_{false};
};

// ---------------------------------------------------------------- routes

TEST_F(WebServer, RouteTable) {
  start();
  struct Case {
    std::string method, target;
    int status;
    std::string content_type;  // "" = no content-type header
    // Only compared when exact is true; the vendor scripts are large and are only checked for
    // status and type here.
    std::string body;          // checked when `exact`
    bool exact;
  };
  const std::string js = "application/javascript";
  const std::string text = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", read_source("core/web/index.html"), true},
      {"GET", "/favicon.ico", 200, text, "", true},
      {"GET", "/static/script.js", 200, js, read_source("core/web/app.js"), true},
      {"GET", "/static/style.css", 200, "text/css", read_source("core/web/style.css"), true},
      {"GET", "/static/arrow.gif", 200, "image/gif", read_source("core/web/arrow.gif"), true},
      {"GET", "/static/vendor/react.js", 200, js, "", false},
      {"GET", "/static/vendor/react-dom.js", 200, js, "", false},
      {"GET", "/static/vendor/browser.min.js", 200, js, "", false},
      {"GET", "/static/vendor/jquery.min.js", 200, js, "", false},
      {"GET", "/static/vendor/marked.min.js", 200, js, "", false},
      // Decoded after matching: the capture names the file.
      {"GET", "/static/%73cript.js", 200, js, read_source("core/web/app.js"), true},
      {"GET", "/static/Script.js", 404, "", "", true},
      {"GET", "/static/vendor/other.js", 404, "", "", true},
      {"GET", "/static/index.html", 404, "", "", true},
      {"GET", "/static/./script.js", 404, "", "", true},
      {"GET", "/static/", 404, "", "", true},
      {"GET", "/static", 200, text, "", true},  // the node route, and no such node
      {"GET", "/nosuch", 200, text, "", true},
      {"GET", "/Scale1/", 404, "", "", true},
      {"GET", "/a/b", 404, "", "", true},
      {"GET", "/a/b/c", 404, "", "", true},
      {"GET", "/a/b/c/d/e", 404, "", "", true},
      {"GET", "//override/open/1", 404, "", "", true},
      {"GET", "/Scale1//open/1", 404, "", "", true},
      {"GET", "*", 404, "", "", true},
      {"POST", "/", 405, "", "", true},
      {"DELETE", "/Scale1", 405, "", "", true},
      {"PUT", "/static/script.js", 405, "", "", true},
      {"POST", "/a/b", 404, "", "", true},
      {"GET", "/%ZZ", 400, text, "", false},
      {"GET", "/%4", 400, text, "", false},
      {"GET", "/%C3%28", 400, text, "", false},       // invalid UTF-8 after decoding
      {"GET", "/%ED%A0%80", 400, text, "", false},    // a UTF-16 surrogate
      {"GET", "/a\xff" "b", 400, text, "", false},    // raw invalid byte
      {"GET", "/Scale1/override/tare/%E0%80", 400, text, "", false},
  };
  // Each case runs on its own connection through get(); every answer, including 404, 405 and 400,
  // must carry the same CORS and Vary headers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = get(c.target, "", c.method);
    EXPECT_EQ(r.status, c.status);
    // An empty content_type means the header must be absent, not merely empty, hence has() instead
    // of header().
    if (c.content_type.empty())
      EXPECT_FALSE(r.has("content-type")) << r.header("content-type");
    else
      EXPECT_EQ(r.header("content-type"), c.content_type);
    if (c.exact) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-expose-headers"), "*");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    // Only 405 answers list the allowed methods.
    if (c.status == 405) {
      EXPECT_EQ(r.header("allow"), "GET,HEAD");
    }
  }
}

TEST_F(WebServer, VendorLibrariesAreThePinnedBuilds) {
  start();
  struct Case {
    std::string path, marker;
  };
  // Each marker is a string known to occur in one specific build of the vendor script, so a
  // different file fails the find.
  for (const auto& c : std::vector<Case>{{"vendor/react.js", "React v0.14.6"},
                                         {"vendor/react-dom.js", "ReactDOM v0.14.6"},
                                         {"vendor/jquery.min.js", "jQuery v2.1.1"},
                                         {"vendor/marked.min.js", "marked - a markdown parser"},
                                         {"vendor/browser.min.js", "5.8.23"}}) {
    const Response r = get("/static/" + c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_NE(r.body.find(c.marker), std::string::npos) << c.path;
    // The body was read by Content-Length, so this mainly asserts the header is present: a chunked
    // answer would give an empty header() and fail.
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  }
}

TEST_F(WebServer, HeadGivesTheHeadersOfGetWithoutBody) {
  start();
  // "/nosuch" is an unknown node answered 200 with plain text, "/missing/route" is a 404, so both
  // kinds of answer are covered.
  for (const std::string target : {"/", "/static/vendor/react.js", "/Scale1", "/nosuch", "/missing/route"}) {
    SCOPED_TRACE(target);
    const Response g = get(target);
    Client c(port_);
    // Two requests on one connection: the HEAD answer must not carry body bytes.
    c.send(request("HEAD", target) + request("GET", "/favicon.ico"));
    const auto h = c.read_response(true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, g.status);
    EXPECT_EQ(h->header("content-type"), g.header("content-type"));
    EXPECT_EQ(h->header("content-length"), g.header("content-length"));
    // If the HEAD answer had carried body bytes, this read would take them as the status line and
    // fail or mismatch.
    const auto next = c.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(WebServer, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  start();
  // The targets include an override route and a path with too many segments that is otherwise 404;
  // the preflight must still be 200.
  for (const std::string target : {"/", "/Scale1", "/Scale1/override/tare/1", "/no/such/route/at/all"}) {
    const Response r = get(target, "Origin: http://elsewhere.example\r\nAccess-Control-Request-Method: GET\r\n",
                           "OPTIONS");
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_TRUE(r.body.empty());
  }
  // A preflight never reaches the override handler.
  EXPECT_TRUE(json::parse(get("/Scale1").body)["overrides"]["tare"].is_null());
}

TEST_F(WebServer, PersistentConnectionAnswersPipelinedRequestsInOrder) {
  start();
  Client c(port_);
  // Three requests in one send; the answers must come back in request order, which the differing
  // content types and the empty body of "/nosuch" show.
  c.send(request("GET", "/favicon.ico") + request("GET", "/Scale1") + request("GET", "/nosuch"));
  const auto a = c.read_response(), b = c.read_response(), d = c.read_response();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(b->header("content-type"), "application/json");
  EXPECT_EQ(d->body, "");
  // Connection: close asks the server to close after this answer, which closed_by_peer then
  // observes.
  c.send("GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.read_response());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(WebServer, Http10RequestClosesAfterTheAnswer) {
  start();
  Client c(port_);
  // No Host and no Connection header: an HTTP/1.0 request is closed after its answer by default.
  c.send("GET /Scale1 HTTP/1.0\r\n\r\n");
  const auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(json::parse(r->body).contains("info"));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(WebServer, OversizedAndMalformedRequestsAreRefusedAndTheServerGoesOn) {
  start();
  struct Case {
    std::string bytes;
    int status;
  };
  // The 100000-byte target and header exceed the header limit (431); the Content-Length of 1000000
  // is refused (413) without any body being sent; an unknown version, a malformed request line and
  // a header without a colon give 400.
  const std::vector<Case> cases = {
      {"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 413},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"BAD LINE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client client(port_);
    client.send(c.bytes);
    const auto r = client.read_response();
    ASSERT_TRUE(r) << c.bytes.substr(0, 40);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 40);
    // Every refused request also ends its connection.
    EXPECT_TRUE(client.closed_by_peer());
  }
  // A long but acceptable path is simply a node that does not exist.
  EXPECT_EQ(get("/" + std::string(20000, 'n')).status, 200);
  // The server still serves normally after all the refused connections.
  EXPECT_EQ(get("/favicon.ico").status, 200);
}

TEST_F(WebServer, ListensDualStack) {
  start();
  // Connects over the IPv6 loopback to the same port the IPv4 tests use.
  Client v6(port_, true);
  ASSERT_TRUE(v6.connected());
  v6.send(request("GET", "/favicon.ico"));
  const auto r = v6.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// ---------------------------------------------------------------- node routes

TEST_F(WebServer, NodeInfoAndSimulatorPseudoNode) {
  start();
  const Response scale = get("/Scale1");
  EXPECT_EQ(scale.header("content-type"), "application/json");
  const json s = json::parse(scale.body);
  // The body must be an object with exactly two keys, info then overrides.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.begin().key(), "info");
  EXPECT_EQ(std::next(s.begin()).key(), "overrides");
  {
    // A shared lock suffices for reading; the server's answer must equal what the simulator gives
    // directly.
    std::shared_lock lock(handle_->lock);
    EXPECT_EQ(s["info"], handle_->sim.get_node_info_json("Scale1"));
    EXPECT_EQ(s["overrides"], handle_->sim.get_node_overrides_json("Scale1"));
  }
  // Compact text: no blanks between tokens.
  EXPECT_EQ(scale.body, s.dump());

  // The pseudo-node "simulator" answers even though no node has that name in this plant; here it
  // has empty signal lists and no overrides.
  const Response sim = get("/simulator");
  EXPECT_EQ(json::parse(sim.body),
            json::parse(R"({"info":{"d":{"connected_signals":[],"shared_signals":[]}},"overrides":{}})"));
  // Horn has no "d" and no slots, but is a node all the same.
  EXPECT_EQ(get("/Horn1").header("content-type"), "application/json");
}

TEST_F(WebServer, OverrideRequests) {
  start();
  struct Case {
    std::string target;
    json expected_tare;  // the Scale1 "tare" slot after the request
  };
  // Cases run in order and share the tare slot: "%2B5" decodes to "+5" and gives 5.0, "True" gives
  // 1.0, an empty value and "None" give null, and the "nooverride" case keeps the 1000.0 set just
  // before it.
  const std::vector<Case> cases = {
      {"/Scale1/override/tare/2.5", 2.5},
      {"/Scale1/override/tare/", nullptr},
      {"/Scale1/override/tare/%2B5", 5.0},  // "+5", encoded
      {"/Scale1/override/tare/None", nullptr},
      {"/Scale1/override/tare/1e3", 1000.0},
      {"/Scale1/nooverride/tare/7", 1000.0},  // another command changes nothing
      {"/Scale1/override/tare/abc", nullptr},
      {"/Scale1/override/tare/True", 1.0},
      {"/Scale1/override/tare/nan", nullptr},  // NaN is shown as null
      {"/Scale%31/override/t%61re/-2", -2.0},  // every segment is decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    const json reply = json::parse(r.body);
    // The reply to the override already shows the new slot, and the later GET below confirms it
    // was stored.
    EXPECT_EQ(reply["overrides"]["tare"], c.expected_tare);
    EXPECT_EQ(json::parse(get("/Scale1").body)["overrides"]["tare"], c.expected_tare);
  }

  // Unknown node: nothing changes, an empty snapshot.
  EXPECT_EQ(json::parse(get("/Nobody/override/tare/1").body), json::parse(R"({"info":{},"overrides":{}})"));

  // The simulator's own table.
  const json sim = json::parse(get("/simulator/override/do_not_send/True").body);
  EXPECT_EQ(sim["overrides"]["do_not_send"], "(set)");
  {
    std::unique_lock lock(handle_->lock);
    // take_do_not_send, under the exclusive lock, returns 1; the check below shows it also empties
    // the slot.
    EXPECT_EQ(handle_->sim.take_do_not_send(), std::optional<std::int64_t>(1));
  }
  EXPECT_TRUE(json::parse(get("/simulator").body)["overrides"]["do_not_send"].is_null());
}

TEST_F(WebServer, OverrideTakesEffectFromTheNextStep) {
  start();
  const json before = json::parse(get("/Scale1/override/amount/42").body);
  // The override slot changes at once, but info.amount stays as it was until the simulator steps.
  EXPECT_EQ(before["overrides"]["amount"], 42.0);
  EXPECT_NE(before["info"]["amount"], 42.0);
  tick();
  EXPECT_EQ(json::parse(get("/Scale1").body)["info"]["amount"], 42.0);
  // HEAD acts like GET on the override route.
  get("/Scale1/override/amount/7", "", "HEAD");
  tick();
  EXPECT_EQ(json::parse(get("/Scale1").body)["info"]["amount"], 7.0);
}

TEST_F(WebServer, CrossSiteOverridesAreRefused) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    std::string headers;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site: Cross-Site\r\n", true},
      {"Origin: http://evil.example\r\n", true},
      {"Origin: null\r\n", true},
      {"Origin: http://127.0.0.1:1\r\n", true},
      {"Origin: http://127.0.0.1\r\n", true},  // port 80 is not this server's
      {"Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n", false},
      {"Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"Sec-Fetch-Site: same-origin\r\n", false},
      {"Sec-Fetch-Site: none\r\n", false},
      {"", false},
  };
  // Each case sends a distinct tare, 2 for the first case, 3 for the next, and so on, so a refused
  // request is detected by the slot not holding this case's value.
  double value = 1.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    value += 1.0;
    Client client(port_);
    // Cast to int so the path reads "2" rather than to_string's "2.000000".
    client.send("GET /Scale1/override/tare/" + std::to_string(static_cast<int>(value)) + " HTTP/1.1\r\n" + host +
                c.headers + "\r\n");
    const auto r = client.read_response();
    ASSERT_TRUE(r);
    const json tare = json::parse(get("/Scale1").body)["overrides"]["tare"];
    if (c.refused) {
      EXPECT_EQ(r->status, 403);
      // A refused override answer carries no allow-origin header, unlike the 403 check's other
      // routes.
      EXPECT_FALSE(r->has("access-control-allow-origin"));
      EXPECT_NE(tare, value);
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(tare, value);
    }
  }
  // The trailing-slash route is protected too; read routes stay open to any origin.
  EXPECT_EQ(get("/Scale1/override/tare/", "Sec-Fetch-Site: cross-site\r\n").status, 403);
  // Read routes ignore both Origin and Sec-Fetch-Site.
  const Response read = get("/Scale1", "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.header("access-control-allow-origin"), "*");
}

// ---------------------------------------------------------------- event stream

struct StreamReader {
  explicit StreamReader(std::uint16_t port) : client(port) {}
  Client client;
  std::optional<Response> head;

  bool open() {
    // Only the head is read here; the body chunks stay on the connection for next_event.
    client.send(request("GET", "/stream"));
    head = client.read_head();
    return head.has_value();
  }
  // The JSON of the next event; nullopt when the stream ends.
  std::optional<json> next_event() {
    auto chunk = client.read_chunk();
    if (!chunk) return std::nullopt;
    EXPECT_TRUE(chunk->starts_with("data: ")) << *chunk;
    EXPECT_TRUE(chunk->ends_with("\n\n"));
    // "data: " is 6 bytes and "\n\n" is 2, so substr(6, size - 8) keeps the JSON between: a chunk
    // "data: {}\n\n" of 10 bytes gives substr(6, 2), "{}".
    const std::string text = chunk->substr(6, chunk->size() - 8);
    // The JSON must be on one line, since a newline inside would split the event's data field.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    return json::parse(text);
  }
};

TEST_F(WebServer, StreamSendsSnapshotsOfAllNodes) {
  start();
  StreamReader s(port_);
  ASSERT_TRUE(s.open());
  EXPECT_EQ(s.head->status, 200);
  EXPECT_EQ(s.head->header("content-type"), "text/event-stream");
  EXPECT_EQ(s.head->header("cache-control"), "no-cache");
  EXPECT_EQ(s.head->header("access-control-allow-origin"), "*");
  // The stream is chunked and open-ended, so it has no Content-Length.
  EXPECT_FALSE(s.head->has("content-length"));

  const auto first = s.next_event();
  ASSERT_TRUE(first);
  std::vector<std::string> names;
  // Every top-level key is a node name whose value has info and overrides in that order.
  for (const auto& [name, value] : first->items()) {
    names.push_back(name);
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(value.begin().key(), "info");
    EXPECT_EQ(std::next(value.begin()).key(), "overrides");
  }
  {
    std::shared_lock lock(handle_->lock);
    // Node order in the event equals get_node_names, and the simulator pseudo-node comes last.
    EXPECT_EQ(names, handle_->sim.get_node_names());
  }
  EXPECT_EQ(names.back(), "simulator");

  // The next event shows a change made in between.
  get("/Scale1/override/tare/3");
  const auto second = s.next_event();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["Scale1"]["overrides"]["tare"], 3.0);
}

TEST_F(WebServer, StreamOfAnEmptyPlantHoldsOnlyTheSimulator) {
  start("{}");
  StreamReader s(port_);
  ASSERT_TRUE(s.open());
  const auto e = s.next_event();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 1u);
  EXPECT_TRUE(e->contains("simulator"));
}

// The event text equals a snapshot object filled name by name (a repeated name keeps its first
// place and takes the last value), also for a node that is itself called "simulator".
TEST(WebSnapshot, EventTextMatchesTheSnapshotObject) {
  for (const char* plant : {"{}", kPlant,
                            R"({"A": {"_type": "Final"}, "simulator": {"_type": "Scale"}, "B": {"_type": "Horn"},
                                "\u00e9t\u00e9": {"_type": "Final"}})"}) {
    SCOPED_TRACE(plant);
    // No server here: snapshot_text is called directly on a local handle, with no other thread to
    // lock against.
    SimulatorHandle handle;
    handle.sim.load_structure_json(json::parse(plant));
    json expected = json::object();
    for (const auto& name : handle.sim.get_node_names())
      expected[name] = {{"info", handle.sim.get_node_info_json(name)},
                        {"overrides", handle.sim.get_node_overrides_json(name)}};
    const std::string text = snapshot_text(handle);
    EXPECT_EQ(text, expected.dump());
    const json parsed = json::parse(text);
    // The final "simulator" entry carries a "d" object with connected_signals in every plant,
    // including the one with a node of that name.
    EXPECT_EQ(parsed["simulator"]["info"]["d"].count("connected_signals"), 1u);
  }
}

TEST_F(WebServer, HeadOfStreamSendsNoEvents) {
  start();
  Client c(port_);
  // HEAD of the stream sends only headers; if any event were sent, the following favicon answer
  // would not parse.
  c.send(request("HEAD", "/stream") + request("GET", "/favicon.ico"));
  const auto h = c.read_response(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("content-type"), "text/event-stream");
  const auto next = c.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(WebServer, Http10StreamIsDelimitedByTheConnection) {
  start();
  Client c(port_);
  c.send("GET /stream HTTP/1.0\r\n\r\n");
  const auto h = c.read_head();
  ASSERT_TRUE(h);
  // HTTP/1.0 has no chunked encoding, so the events run raw and the stream ends with the
  // connection.
  EXPECT_NE(h->header("transfer-encoding"), "chunked");
  std::string event;
  ASSERT_TRUE(c.read_until("\n\n", event));
  EXPECT_TRUE(event.starts_with("data: {"));
  notice_->notify();
  // "never" does not occur, so read_until returns only when fill fails, that is when the server
  // closes after the notice.
  EXPECT_TRUE(c.read_until("never", event) == false);  // the server closes the connection
  // Joined here because the test stopped the server itself; TearDown's stop then finds the thread
  // unjoinable.
  server_.join();
}

TEST_F(WebServer, MainLoopKeepsSteppingWhileFiftyStreamsAreOpen) {
  start();
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> ticks{0};
  // Stands in for a main loop: it steps the simulator under the exclusive lock about every 10 ms
  // while fifty streams keep building snapshots.
  std::thread main_loop([&] {
    while (running) {
      tick();
      ++ticks;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (int i = 0; i < 50; ++i) {
    streams.push_back(std::make_unique<StreamReader>(port_));
    ASSERT_TRUE(streams.back()->open());
  }
  const std::uint64_t ticks_before = ticks;
  for (int round = 0; round < 3; ++round)
    for (auto& s : streams) ASSERT_TRUE(s->next_event());
  // Counted only while the three rounds of events were read, so a loop starved by the streams
  // would show few ticks.
  const std::uint64_t ticks_during = ticks - ticks_before;
  running = false;
  main_loop.join();
  // Three events per stream span at least two 500 ms pauses; the loop sleeps 10 ms per tick.
  EXPECT_GE(ticks_during, 10u);
}

// ---------------------------------------------------------------- keep-alive comments

// The next piece of a stream's body: an event ("data: ...") or a keep-alive comment (":\n\n").
std::optional<std::string> next_piece(Client& c) { return c.read_chunk(); }

TEST_F(WebServer, StalledStreamSendsKeepAliveComments) {
  ServerOptions options;
  // A short interval so keep-alive comments appear within the test's time.
  options.keep_alive = 300ms;
  start(kPlant, options);
  StreamReader s(port_);
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(s.next_event());

  // A step that holds the simulator's lock for long: no snapshot can be built.
  std::unique_lock step(handle_->lock);
  const auto stalled_at = std::chrono::steady_clock::now();
  // A handler that waits for the lock too (the worker is blocked behind it).
  Client blocked(port_);
  blocked.send(request("GET", "/Scale1"));
  int comments = 0;
  // Three pieces in a row must all be comments; any event while the lock is held fails the test.
  while (comments < 3) {
    const auto piece = next_piece(s.client);
    ASSERT_TRUE(piece) << "the stream ended";
    ASSERT_EQ(*piece, ":\n\n") << "no event while the lock is held";
    ++comments;
  }
  const auto elapsed = std::chrono::steady_clock::now() - stalled_at;
  // The first comment 300 ms after the event (less the pause already gone), then every 300 ms.
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 3s);
  // Meanwhile the server still answers what does not need the simulator.
  {
    Client other(port_);
    other.send(request("GET", "/favicon.ico"));
    const auto r = other.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Releasing the lock lets the blocked GET and the pending snapshot proceed.
  step.unlock();

  // The stall is over: the waiting request is answered and events follow again.
  const auto answer = blocked.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  std::optional<std::string> piece;
  // Comments sent before the release may still be queued, so they are skipped until the first
  // event.
  do {
    piece = next_piece(s.client);
    ASSERT_TRUE(piece);
  } while (*piece == ":\n\n");
  EXPECT_TRUE(piece->starts_with("data: {")) << *piece;
}

TEST_F(WebServer, KeepAliveCountsFromTheLastEventOrComment) {
  // With an interval shorter than the pause, comments fall into every pause: 200 ms and 400 ms into
  // the 500 ms pause, and one more when the machine is slow to send the next event. A comment never
  // comes right after another event's start without a pause.
  ServerOptions options;
  options.keep_alive = 200ms;
  start(kPlant, options);
  StreamReader s(port_);
  ASSERT_TRUE(s.open());
  int events = 0;
  // -1 marks the time before the first event, during which any comment fails the test; from then
  // on it counts the comments between two events, which must be 1 to 3.
  int comments_in_gap = -1;  // before the first event
  while (events < 4) {
    const auto piece = next_piece(s.client);
    ASSERT_TRUE(piece);
    if (piece->starts_with("data: ")) {
      if (comments_in_gap >= 0) {
        EXPECT_GE(comments_in_gap, 1) << "after event " << events;
        EXPECT_LE(comments_in_gap, 3) << "after event " << events;
      }
      ++events;
      comments_in_gap = 0;
    } else {
      ASSERT_EQ(*piece, ":\n\n");
      ASSERT_GE(comments_in_gap, 0) << "a comment before the first event";
      ++comments_in_gap;
    }
  }
}

TEST_F(WebServer, NoKeepAliveWhileEventsFlow) {
  start();  // the specified 15 s
  StreamReader s(port_);
  ASSERT_TRUE(s.open());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.next_event());  // next_event expects "data: " pieces only
}

TEST_F(WebServer, ShutdownEndsAStalledStreamAtOnce) {
  ServerOptions options;
  options.keep_alive = 200ms;
  start(kPlant, options);
  StreamReader s(port_);
  ASSERT_TRUE(s.open());
  ASSERT_TRUE(s.next_event());
  // Holding the exclusive lock keeps the stream from building its next snapshot.
  std::unique_lock step(handle_->lock);
  std::this_thread::sleep_for(600ms);  // the next snapshot is waiting for the lock
  const auto t0 = std::chrono::steady_clock::now();
  notice_->notify();
  // The stream ends (last chunk) without waiting for the snapshot.
  while (auto piece = next_piece(s.client)) EXPECT_EQ(*piece, ":\n\n");
  // The stream must end promptly rather than waiting for the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  step.unlock();
  server_.join();
}

// ---------------------------------------------------------------- shutdown and start-up

TEST_F(WebServer, ShutdownEndsOpenStreamsAndLogsInOrder) {
  // Capture starts before start() so the listening message is recorded too.
  test::LogCapture logs;
  start();
  StreamReader a(port_), b(port_);
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  ASSERT_TRUE(a.next_event());
  ASSERT_TRUE(b.next_event());
  // A kept-alive connection with nothing in progress, which shutdown must close.
  Client idle(port_);  // a persistent connection with no request in progress
  idle.send(request("GET", "/favicon.ico"));
  ASSERT_TRUE(idle.read_response());

  notice_->notify();
  // Each stream's response completes (last chunk), whatever was still in flight.
  while (a.next_event()) {
  }
  while (b.next_event()) {
  }
  EXPECT_TRUE(idle.closed_by_peer());
  server_.join();
  notice_->notify();  // after the end: does nothing

  const auto messages = logs.messages("info");
  // Returns an iterator, so comparing two results orders the messages: shutting down must be
  // logged before stopped.
  const auto pos = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m); };
  ASSERT_NE(pos("web server shutting down"), messages.end());
  ASSERT_NE(pos("web server stopped"), messages.end());
  EXPECT_LT(pos("web server shutting down"), pos("web server stopped"));
  // The listening message names [::], matching the dual-stack listener used by ListensDualStack.
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.starts_with("web server listening on [::]:"); }),
            messages.end());
}

TEST_F(WebServer, ShutdownClosesAClientThatStopsReading) {
  start();
  // A 4096-byte receive buffer makes the server's sends block soon, since the answers below are
  // never read.
  Client stalled(port_, false, 4096);
  std::string pipelined;
  // Twenty pipelined requests for a large vendor script, so answers pile up on the server side.
  for (int i = 0; i < 20; ++i) pipelined += request("GET", "/static/vendor/browser.min.js");
  stalled.send(pipelined);  // 27 MB of answers that are never read
  std::this_thread::sleep_for(200ms);
  notice_->notify();
  server_.join();  // returns once the drain limit has passed
  SUCCEED();
}

TEST_F(WebServer, NoticeBeforeListeningStopsAtOnce) {
  // No start(): run_server runs on the test thread, and a notice given beforehand must make it
  // return without serving. server_ is never started, so TearDown does nothing.
  handle_ = std::make_shared<SimulatorHandle>();
  notice_ = std::make_shared<ShutdownNotice>();
  notice_->notify();
  run_server(handle_, 0, notice_);
  notice_->notify();
}

TEST_F(WebServer, PortInUseIsFatalForTheServerOnly) {
  start();
  // Capture starts after the first server is up, so the panic line looked for comes from the
  // second run_server.
  test::LogCapture logs;
  auto other = std::make_shared<ShutdownNotice>();
  // Binding the port the running server already holds makes run_server throw PanicError and log a
  // panic line that names the port.
  EXPECT_THROW(run_server(handle_, port_, other), PanicError);
  other->notify();  // nobody listens: ignored
  bool logged = false;
  for (const auto& line : logs.lines())
    if (line.target == "panic" && line.message.find(std::to_string(port_)) != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
  // The running server is unaffected.
  EXPECT_EQ(get("/favicon.ico").status, 200);
}

// ---------------------------------------------------------------- helpers

TEST(WebHelpers, PercentDecode) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  // percent_decode returns nullopt for a malformed escape or for decoded bytes that are not valid
  // UTF-8; "%41%62c" gives "Abc", lower-case hex as in "%2b5" is accepted, '+' stays as is, and
  // "%00" gives one NUL byte.
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"%41%62c", "Abc"},
      {"a%2Fb", "a/b"},
      {"%2b5", "+5"},
      {"+", "+"},  // no form decoding in paths
      {"%C3%A9", "\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%G1", std::nullopt},
      {"50%", std::nullopt},
      {"%FF", std::nullopt},
      {"%C0%AF", std::nullopt},        // overlong "/"
      {"%F4%90%80%80", std::nullopt},  // beyond U+10FFFF
      {"%E2%82", std::nullopt},        // truncated
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.raw), c.decoded) << c.raw;
}

TEST(WebHelpers, CrossSiteDetection) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool cross;
  };
  // Host is compared case-insensitively and an http Origin without a port equals port 80; the
  // scheme must be http; an Origin with no Host to compare counts as cross-site, as does "null";
  // Sec-Fetch-Site counts only for cross-site; no headers at all is not cross-site.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"Host", "localhost:8080"}}, false},
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, false},
      {{{"Host", "LocalHost:8080"}, {"Origin", "http://localhost:8080"}}, false},
      {{{"Host", "localhost"}, {"Origin", "http://localhost"}}, false},
      {{{"Host", "localhost"}, {"Origin", "http://localhost:80"}}, false},
      {{{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8080"}}, false},
      {{{"Host", "[::1]:8080"}, {"Origin", "http://[::1]:8081"}}, true},
      {{{"Host", "localhost:8080"}, {"Origin", "http://localhost:3000"}}, true},
      {{{"Host", "localhost:8080"}, {"Origin", "http://evil.example:8080"}}, true},
      {{{"Host", "localhost"}, {"Origin", "https://localhost"}}, true},
      {{{"Origin", "http://localhost:8080"}}, true},  // nothing to compare with
      {{{"Host", "localhost:8080"}, {"Origin", "null"}}, true},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-site"}}, false},
  };
  for (const auto& c : cases) {
    // 11 is the version number for HTTP/1.1; the target is an override route.
    Request req{http::verb::get, "/x/override/y/1", 11};
    std::string trace;
    for (const auto& [k, v] : c.headers) {
      req.set(k, v);
      // Collects the headers so a failing case names them in its message.
      trace += k + ": " + v + "; ";
    }
    EXPECT_EQ(is_cross_site(req), c.cross) << trace;
  }
}

}  // namespace
}  // namespace msim::web
