// The web server: one io_context on the calling thread, HTTP/1.1 with persistent connections,
// the live event stream with its keep-alive comments and a graceful shutdown with a bounded drain.
//
// The io_context's thread never takes the simulator's lock: every piece of work that needs the
// simulator (the answer of a node route, a stream's snapshot) runs as a job on one worker thread,
// and the session waits for it on a timer. So while a step or a handler holds the lock for long,
// connections are still accepted, files and stream headers still served, streams still send their
// keep-alive comments and a shutdown is still seen at once. Jobs run one at a time, in the order
// they were started, as the handlers did on the single thread before.
#include "web/web.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"
#include "web/web_http.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <list>

namespace msim::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- ShutdownNotice

void ShutdownNotice::notify() {
  // The callback only posts onto the server's io_context; holding the mutex keeps the context alive
  // against a concurrent detach().
  std::lock_guard lock(mutex_);
  if (ended_ || notified_) return;
  notified_ = true;
  if (on_notice_) on_notice_();
}

void ShutdownNotice::attach(std::function<void()> on_notice) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  on_notice_ = std::move(on_notice);
  if (notified_) on_notice_();
}

void ShutdownNotice::detach() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  on_notice_ = nullptr;
}

namespace {

constexpr auto kStreamPause = 500ms;
constexpr std::string_view kKeepAlive = ":\n\n";  // an empty comment line and the end of the event
constexpr auto kDrainLimit = 5s;
constexpr auto kIdleTimeout = 60s;  // a persistent connection waiting for its next request
constexpr auto kAcceptPause = 1s;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;

spdlog::logger& log() { return logger("morviksimulator_core::web"); }

using Clock = std::chrono::steady_clock;

// One piece of simulator work on the worker thread. `wake` and `done` belong to the io thread; the
// worker fills the results, then posts the completion, which orders its writes before the reads.
struct Job {
  explicit Job(asio::io_context& ioc) : wake(ioc) {}
  asio::steady_timer wake;  // the session waits on it; the completion cancels it
  bool done = false;
  std::exception_ptr error;
  std::string text;  // a stream's snapshot
  Reply reply;       // a request's answer
};

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)), pause(stream.get_executor()) {}
  beast::tcp_stream stream;
  asio::steady_timer pause;  // the event stream's pause
  asio::steady_timer* job_wait = nullptr;  // the timer of the job the session waits for
  bool reading = false;      // waiting for a request: may be closed at shutdown
  bool streaming = false;

  void cancel_waits() {
    pause.cancel();
    if (job_wait) job_wait->cancel();
  }
  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    cancel_waits();
  }
};

struct Server {
  Server(asio::io_context& ioc, asio::thread_pool& worker, std::shared_ptr<SimulatorHandle> sim,
         std::chrono::milliseconds keep_alive)
      : ioc(ioc), worker(worker), acceptor(ioc), sim(std::move(sim)), keep_alive(keep_alive), drain(ioc),
        accept_pause(ioc) {}

  asio::io_context& ioc;
  asio::thread_pool& worker;
  tcp::acceptor acceptor;
  std::shared_ptr<SimulatorHandle> sim;
  std::chrono::milliseconds keep_alive;
  asio::steady_timer drain;
  asio::steady_timer accept_pause;
  bool stopping = false;
  std::list<Connection*> connections;

  // Runs work(job) on the worker. The io_context keeps running until the job has completed.
  std::shared_ptr<Job> start_job(std::function<void(Job&)> work) {
    auto job = std::make_shared<Job>(ioc);
    asio::post(worker, [this, job, work = std::move(work), guard = asio::make_work_guard(ioc)]() mutable {
      try {
        work(*job);
      } catch (...) {
        job->error = std::current_exception();  // a fatal error has been reported already
      }
      // The job's last owner must be on the io thread, where its timer lives: hand this one over.
      asio::post(ioc, [job = std::move(job)] {
        job->done = true;
        job->wake.cancel();
      });
    });
    return job;
  }

  void begin_shutdown() {
    if (stopping) return;
    stopping = true;
    log().info("web server shutting down");
    beast::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    for (Connection* c : connections) {
      if (c->reading)
        c->close();  // idle: nothing in progress to finish
      else if (c->streaming)
        c->cancel_waits();  // the stream ends at once, completing its response
    }
    if (connections.empty()) return;
    drain.expires_after(kDrainLimit);
    drain.async_wait([this](beast::error_code wait_ec) {
      if (wait_ec) return;
      // A client that stops reading must not hold the program's shutdown forever.
      for (Connection* c : connections) c->close();
    });
  }

  void connection_ended(std::list<Connection*>::iterator it) {
    connections.erase(it);
    if (stopping && connections.empty()) drain.cancel();
  }
};

// Waits until the job is done, or until `until`, or until the connection cancels the wait
// (shutdown, close). True when the job is done.
asio::awaitable<bool> wait_for_job(Connection& c, Job& job, Clock::time_point until) {
  if (job.done) co_return true;
  job.wake.expires_at(until);
  c.job_wait = &job.wake;
  beast::error_code ec;
  co_await job.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  c.job_wait = nullptr;
  co_return job.done;
}

// Keeps a connection in the server's list for as long as its session runs.
class Registration {
 public:
  Registration(Server& server, Connection& c) : server_(server) {
    it_ = server_.connections.insert(server_.connections.end(), &c);
  }
  ~Registration() { server_.connection_ended(it_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Server& server_;
  std::list<Connection*>::iterator it_;
};

void rethrow_if_failed(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The answer to a request that could not be read; the connection closes afterwards.
asio::awaitable<void> write_rejection(Connection& c, const beast::error_code& ec) {
  http::status status = http::status::bad_request;
  std::string body = "bad request\n";
  if (ec == http::error::header_limit) {
    status = http::status::request_header_fields_too_large;
    body = "request header too large\n";
  } else if (ec == http::error::body_limit) {
    status = http::status::payload_too_large;
    body = "request body too large\n";
  }
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  beast::error_code write_ec;
  c.stream.expires_after(kIdleTimeout);
  co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, write_ec));
}

// One piece of the event stream's body: a chunk, or plain bytes for HTTP/1.0.
asio::awaitable<void> write_body(Connection& c, bool chunked, std::string_view piece, beast::error_code& ec) {
  if (chunked)
    co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(piece.data(), piece.size())),
                               asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await asio::async_write(c.stream, asio::buffer(piece.data(), piece.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
}

// The live event stream; returns whether the connection may carry further requests.
//
// Keep-alive: whenever `keep_alive` passes without an event or a comment (counted from the start
// of the stream), a comment goes out. Normally the 500 ms cycle prevents it; it shows when the
// snapshots stall, for example while a step or a handler holds the simulator's lock.
asio::awaitable<bool> write_event_stream(Server& server, Connection& c, const Request& req, const Reply& reply) {
  const bool chunked = req.version() >= 11;
  http::response<http::empty_body> res{reply.status, req.version()};
  for (const auto& [field, value] : reply.headers) res.set(field, value);
  if (chunked)
    res.chunked(true);
  else
    res.keep_alive(false);  // HTTP/1.0: the body ends when the connection closes
  http::response_serializer<http::empty_body> serializer{res};
  beast::error_code ec;
  co_await http::async_write_header(c.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;

  c.streaming = true;
  auto keep_alive_due = Clock::now() + server.keep_alive;
  // Waits until `until`, sending keep-alive comments meanwhile; false when the stream must end.
  // With a job, the wait also ends when the job is done.
  auto wait = [&](Job* job, Clock::time_point until) -> asio::awaitable<bool> {
    while (true) {
      if (server.stopping) co_return false;
      if (job && job->done) co_return true;
      const auto now = Clock::now();
      if (!job && now >= until) co_return true;
      if (now >= keep_alive_due) {
        co_await write_body(c, chunked, kKeepAlive, ec);
        if (ec) co_return false;
        keep_alive_due = Clock::now() + server.keep_alive;
        continue;
      }
      const auto next = std::min(until, keep_alive_due);
      if (job) {
        co_await wait_for_job(c, *job, next);
      } else {
        c.pause.expires_at(next);
        beast::error_code wait_ec;
        co_await c.pause.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      }
    }
  };

  while (true) {
    // The event's text is built on the worker under the read lock and sent from here. The next one
    // is started only once this one has been taken, so a slow client gets fewer events, not a
    // backlog.
    auto job = server.start_job([sim = server.sim](Job& j) { j.text = snapshot_text(*sim); });
    if (!co_await wait(job.get(), Clock::time_point::max())) break;
    if (job->error) std::rethrow_exception(job->error);
    job->text.insert(0, "data: ");
    job->text += "\n\n";
    co_await write_body(c, chunked, job->text, ec);
    if (ec || server.stopping) break;
    keep_alive_due = Clock::now() + server.keep_alive;
    if (!co_await wait(nullptr, Clock::now() + kStreamPause)) break;
  }
  c.streaming = false;
  if (ec) co_return false;
  if (!chunked) co_return false;
  co_await asio::async_write(c.stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> session(std::shared_ptr<Server> server, tcp::socket socket) {
  Connection c(std::move(socket));
  Registration registration(*server, c);
  beast::flat_buffer buffer;

  while (!server->stopping) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    c.reading = true;
    c.stream.expires_after(kIdleTimeout);
    co_await http::async_read(c.stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    c.reading = false;
    c.stream.expires_never();
    if (ec) {
      if (is_parse_error(ec)) co_await write_rejection(c, ec);
      break;
    }

    // The request is shared with a job: a connection closed meanwhile must not take it away.
    auto shared_req = std::make_shared<const Request>(parser.release());
    const Request& req = *shared_req;
    Reply reply;
    std::exception_ptr error;
    if (needs_simulator(req)) {
      auto job = server->start_job(
          [shared_req, sim = server->sim](Job& j) { j.reply = handle_request(*shared_req, *sim); });
      if (!co_await wait_for_job(c, *job, Clock::time_point::max())) break;  // closed meanwhile
      reply = std::move(job->reply);
      error = job->error;
    } else {
      try {
        reply = handle_request(req, *server->sim);  // takes no lock
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const PanicError&) {
        throw;  // fatal for this thread
      } catch (const std::exception& e) {
        log().error("web request {} failed: {}", std::string(req.target()), e.what());
        reply = Reply{};
        reply.status = http::status::internal_server_error;
      }
    }
    const bool head = req.method() == http::verb::head;
    bool keep_alive = req.keep_alive() && !server->stopping;

    if (reply.event_stream && !head) {
      keep_alive = co_await write_event_stream(*server, c, req, reply) && keep_alive && !server->stopping;
    } else {
      const std::string_view body = reply.body();
      http::response<http::span_body<const char>> res{reply.status, req.version()};
      for (const auto& [field, value] : reply.headers) res.set(field, value);
      res.body() = http::span_body<const char>::value_type(body.data(), body.size());
      if (reply.event_stream) res.chunked(true);  // HEAD of the stream: the headers GET would have
      else res.prepare_payload();
      res.keep_alive(keep_alive);
      if (head) {
        http::response_serializer<http::span_body<const char>> serializer{res};
        co_await http::async_write_header(c.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
    }
    if (!keep_alive) break;
  }
  c.close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server) {
  while (true) {
    tcp::socket socket(server->ioc);
    beast::error_code ec;
    co_await server->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (server->stopping) co_return;
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
          ec == asio::error::connection_reset)
        continue;
      log().error("accept error: {}", ec.message());
      server->accept_pause.expires_after(kAcceptPause);
      co_await server->accept_pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (server->stopping) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(server->ioc, session(server, std::move(socket)), rethrow_if_failed);
  }
}

// Later notices are ignored once the server has ended, whichever way it ends.
class NoticeGuard {
 public:
  explicit NoticeGuard(std::shared_ptr<ShutdownNotice> notice) : notice_(std::move(notice)) {}
  ~NoticeGuard() {
    if (notice_) notice_->detach();
  }
  NoticeGuard(const NoticeGuard&) = delete;
  NoticeGuard& operator=(const NoticeGuard&) = delete;

 private:
  std::shared_ptr<ShutdownNotice> notice_;
};

}  // namespace

void run_server(std::shared_ptr<SimulatorHandle> sim, std::uint16_t port, std::shared_ptr<ShutdownNotice> notice) {
  run_server(std::move(sim), port, std::move(notice), nullptr);
}

void run_server(std::shared_ptr<SimulatorHandle> sim, std::uint16_t port, std::shared_ptr<ShutdownNotice> notice,
                std::function<void(std::uint16_t)> on_listening) {
  ServerOptions options;
  options.on_listening = std::move(on_listening);
  run_server(std::move(sim), port, std::move(notice), std::move(options));
}

void run_server(std::shared_ptr<SimulatorHandle> sim, std::uint16_t port, std::shared_ptr<ShutdownNotice> notice,
                ServerOptions options) {
  asio::io_context ioc(1);
  // Destroyed before the io_context: waits for a job in progress; a job that was never started is
  // dropped together with its completion.
  asio::thread_pool worker(1);
  NoticeGuard notice_guard(notice);
  auto server = std::make_shared<Server>(ioc, worker, std::move(sim), options.keep_alive);

  const std::string requested = fmt::format("[::]:{}", port);
  const tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  beast::error_code ec;
  server->acceptor.open(endpoint.protocol(), ec);
  if (ec) panic(fmt::format("cannot open the web server socket for {}: {}", requested, ec.message()));
  // Dual-stack: IPv4 clients reach the server through mapped addresses.
  server->acceptor.set_option(asio::ip::v6_only(false), ec);
  server->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  server->acceptor.bind(endpoint, ec);
  if (ec) panic(fmt::format("cannot bind the web server to {}: {}", requested, ec.message()));
  server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) panic(fmt::format("cannot listen on {}: {}", requested, ec.message()));
  const std::uint16_t bound_port = server->acceptor.local_endpoint(ec).port();
  log().info("web server listening on {}", fmt::format("[::]:{}", bound_port));
  if (options.on_listening) options.on_listening(bound_port);

  if (notice) {
    notice->attach([&ioc, weak = std::weak_ptr<Server>(server)] {
      asio::post(ioc, [weak] {
        if (auto s = weak.lock()) s->begin_shutdown();
      });
    });
  }
  asio::co_spawn(ioc, accept_loop(server), rethrow_if_failed);
  server.reset();  // the accept loop and the sessions keep it alive
  ioc.run();
  log().info("web server stopped");
}

}  // namespace msim::web
