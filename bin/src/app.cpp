/*
 * Runs the simulator process: parses the command line, finds the structure in an HJSON file or in
 * three INI files, loads it, then starts the AntiRouter link, the web-server thread and the
 * quit-file watcher around a clock loop on the main thread. The simulator (SimulatorHandle, under
 * its lock) and the link's SharedSignals (under theirs) hold separate signal maps; SignalCopier
 * moves changed signals between them before and after each step, so neither lock is held with the
 * other. Fatal errors travel as PanicError: thread bodies stop it at their edge, and run turns it
 * into kPanicExitCode after flushing the logs. Shutdown runs in reverse start order once `running`
 * is cleared.
 */
#include "app.hpp"

#include "link/antirouter.hpp"
#include "cli.hpp"
#include "config/config.hpp"
#include "filesig.hpp"
#include "base/log.hpp"
#include "logging.hpp"
#include "base/panic.hpp"
#include "signals.hpp"
#include "sim/simulator.hpp"
#include "web/web.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

namespace msim::app {
namespace {

using namespace std::chrono_literals;

spdlog::logger& mlog() { return logger("morviksimulator"); }

void flush_logs() {
  for (auto& sink : log_sinks()) sink->flush();
}

// Thread entry points end only their own thread on a fatal error; anything else that escapes
// is reported the same way.
template <class F>
void run_thread_body(const char* what, F&& body) {
  // The inner handler turns any other std::exception into a panic; a PanicError from the body is
  // rethrown past it, not wrapped twice. The outer handler stops PanicError at the thread's edge,
  // where an escaping exception would call std::terminate.
  try {
    try {
      body();
    } catch (const PanicError&) {
      throw;
    } catch (const std::exception& e) {
      panic(fmt::format("{}: {}", what, e.what()));
    }
  } catch (const PanicError&) {
    // already reported
  }
}

// An optional INI path from the command line and the four places searched when it is absent.
struct IniFile {
  // Points into the Args, so an IniFile must not outlive them.
  const std::optional<std::string>* option;
  std::array<std::string, 4> candidates;
};

IniFile ini_file(const char* stem, const std::optional<std::string>& option) {
  // For stem "base" the candidates are ../set/base.ini, then ../set/base/base.ini, then the two
  // same forms under /dunmere/set, tried in that order.
  return {&option,
          {fmt::format("../set/{}.ini", stem), fmt::format("../set/{0}/{0}.ini", stem),
           fmt::format("/dunmere/set/{}.ini", stem), fmt::format("/dunmere/set/{0}/{0}.ini", stem)}};
}

// The structure tree, or the exit code when an INI file is neither given nor found.
std::variant<json, int> structure_source(const cli::Args& args) {
  std::optional<std::string> structure = args.structure_hjson;
  // Autodetection of the HJSON structure runs only when neither it nor base.ini was given, so
  // --base-ini alone selects the INI route even when a structure.hjson exists.
  if (!structure && !args.base_ini) {
    mlog().warn("structure.hjson path not specified, trying autodetection");
    for (const char* candidate : {"../set/structure.hjson", "/dunmere/set/structure.hjson"}) {
      if ((structure = try_file(candidate))) break;
    }
  }
  // An HJSON structure, given or found, takes precedence over the INI files.
  if (structure) {
    mlog().info("using structure.hjson: {}", *structure);
    return config::structure_from_hjson(*structure);
  }

  std::array<IniFile, 3> files = {ini_file("base", args.base_ini), ini_file("parameters", args.parameters_ini),
                                  ini_file("settings", args.settings_ini)};
  const std::array<const char*, 3> names = {"base.ini", "parameters.ini", "settings.ini"};
  std::array<std::optional<std::string>, 3> paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A path given on the command line is used as is, without checking that it exists.
    if (*files[i].option) {
      paths[i] = *files[i].option;
      continue;
    }
    mlog().warn("{} path not specified, trying autodetection", names[i]);
    for (const auto& candidate : files[i].candidates) {
      if ((paths[i] = try_file(candidate))) break;
    }
  }
  // All three files are needed; every one is searched first, then the first missing one in base,
  // parameters, settings order ends start-up with kMissingIniExitCode.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i]) {
      mlog().error("no {} file!", names[i]);
      return kMissingIniExitCode;
    }
    mlog().info("using {}: {}", names[i], *paths[i]);
  }
  return config::structure_from_base_ini_pre(*paths[0], *paths[1], *paths[2]);
}

// Sends the shutdown notice and waits for the web-server thread, also when start-up or the
// clock ends by a fatal error.
class WebThread {
 public:
  // The thread starts at once and owns its own copies of the handle and the notice pointer.
  WebThread(std::shared_ptr<SimulatorHandle> sim, std::uint16_t port)
      : notice_(std::make_shared<web::ShutdownNotice>()) {
    thread_ = std::thread([sim = std::move(sim), port, notice = notice_] {
      run_thread_body("web server", [&] { web::run_server(sim, port, notice); });
    });
  }
  WebThread(const WebThread&) = delete;
  WebThread& operator=(const WebThread&) = delete;
  // The destructor also stops, so a panic thrown between construction and the explicit
  // stop_and_join still ends and joins the server thread; after a join the thread is no longer
  // joinable.
  ~WebThread() { stop_and_join(); }

  void stop_and_join() {
    notice_->notify();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<web::ShutdownNotice> notice_;
  std::thread thread_;
};

int run_program(int argc, char** argv) {
  auto parsed = cli::parse_args(argc, argv, std::cout, std::cerr);
  // Help, version or a usage error end here with the parser's exit code.
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const cli::Args& args = std::get<cli::Args>(parsed);

  mlog().info("****************************************");
  mlog().info("starting morviksimulator v{}", cli::kVersion);

  auto source = structure_source(args);
  if (const int* code = std::get_if<int>(&source)) return *code;

  auto sim = std::make_shared<SimulatorHandle>();
  {
    std::unique_lock lock(sim->lock);
    sim->sim.load_structure_json(std::get<json>(source));
    sim->sim.mem_init();
  }
  // Replacing the alternative destroys the tree before the long-running part starts.
  source.emplace<int>(0);  // the tree is not needed any more

  auto shared = std::make_shared<SharedSignals>();
  {
    // Seeds the shared map with the loaded signals before the link is started on it.
    std::shared_lock lock(sim->lock);
    shared->map = sim->sim.signals;
  }

  auto running = std::make_shared<std::atomic<bool>>(true);
  // panic throws PanicError, which run catches and turns into kPanicExitCode.
  if (auto err = signals::install_shutdown_handler(running)) panic("error setting Ctrl+C handler: " + *err);

  auto link = AntiRouter::open(args.port);
  link->start(shared);

  WebThread web(sim, args.web_port);

  auto [sender, receiver] = FileChannel::make();
  FileSig filesig({"quit"}, std::move(sender));
  if (auto ec = filesig.start()) panic(ec.message());

  mlog().info("simulator running (port={}, web={})", args.port, args.web_port);
  // Blocks until `running` is cleared; the callback captures `link` by reference, which stays
  // valid because run_clock returns before link is stopped.
  run_clock({*running, receiver, *shared, *sim, [&link](std::int32_t v) { link->set_do_not_send(v); }});

  mlog().info("shutting down");
  // Stops in reverse start order: watcher, link, then the web server.
  filesig.stop();
  link->stop_and_join();
  web.stop_and_join();
  mlog().info("done");
  return 0;
}

}  // namespace

std::optional<std::string> try_file(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

void SignalCopier::put(Buffer& buf, std::size_t& n, std::string_view name, std::int64_t value) {
  // The buffer grows only when n reaches its size; entries at n and beyond keep older contents and
  // are overwritten in place. E.g. size 3 and n = 3 appends one entry, then writes index 3.
  if (n == buf.size()) buf.emplace_back();
  buf[n].first.assign(name);
  buf[n].second = value;
  ++n;
}

void SignalCopier::copy_in(SharedSignals& shared, SimulatorHandle& sim) {
  in_size_ = 0;
  {
    std::unique_lock shared_lock(shared.lock);
    // Only the shared lock is held here; the simulator lock is taken after it is released.
    shared.map.take_written([&](const std::string& name, std::int64_t value) { put(in_, in_size_, name, value); });
  }
  // With nothing written the simulator lock is not taken at all.
  if (in_size_ == 0) return;
  std::unique_lock sim_lock(sim.lock);
  SignalMap& signals = sim.sim.signals;
  for (std::size_t i = 0; i < in_size_; ++i) {
    const auto& [name, value] = in_[i];
    // A name the simulator does not hold yet is added to its map.
    if (auto it = signals.find(name); it != signals.end())
      it->second = value;
    else
      signals.emplace(name, value);
  }
}

void SignalCopier::copy_out(SimulatorHandle& sim, SharedSignals& shared) {
  out_size_ = 0;
  std::size_t written = 0;  // out_[0, written) the step's writes; the rest only fill gaps
  {
    std::shared_lock sim_lock(sim.lock);
    const Simulator& s = sim.sim;
    // The list holds each write with the value stored, a later write of a name after an earlier
    // one; the copy takes them in order. A connected signal whose target the simulator does not
    // hold is listed but not stored: as with a copy of the whole map, it stays out.
    unheld_.clear();
    for (const auto& [from, to] : s.connected_signals)
      if (s.signals.find(to) == s.signals.end()) unheld_.push_back(&to);
    // A linear scan over unheld_ per changed entry; skipped entirely when every connected target
    // is held.
    for (const auto& [name, value] : s.changed_buf) {
      if (!unheld_.empty() &&
          std::any_of(unheld_.begin(), unheld_.end(), [&](const std::string* u) { return *u == name; }))
        continue;
      put(out_, out_size_, name, value);
    }
    written = out_size_;
    // On the first copy out only, the whole signal map follows the writes; those entries are only
    // stored when absent.
    if (first_out_)
      for (const auto& [name, value] : s.signals) put(out_, out_size_, name, value);
  }
  first_out_ = false;

  // Taken after the simulator's read lock was released at the end of the block above.
  std::unique_lock shared_lock(shared.lock);
  SharedSignalMap& map = shared.map;
  // A layout change can leave cached pointers dangling, so the whole cache is dropped.
  if (out_entries_layout_ != map.layout()) out_entries_.clear();
  // Grown with null pointers to cover this step's writes; positions past `written` keep older
  // pointers for later steps.
  if (out_entries_.size() < written) out_entries_.resize(written, nullptr);
  for (std::size_t i = 0; i < written; ++i) {
    const auto& [name, value] = out_[i];
    auto*& e = out_entries_[i];
    // The cached pointer is reused when it points at the same name; otherwise the entry is looked
    // up, and when absent it is inserted by store and fetched again. When each step writes the
    // same names in the same order, no lookups happen.
    if (e == nullptr || e->first != name) {
      if ((e = map.entry(name)) == nullptr) {
        map.store(name, value);
        e = map.entry(name);
      }
    }
    map.store(*e, value);
  }
  // Fills gaps only, so the first copy's full map does not overwrite values the link has already
  // written.
  for (std::size_t i = written; i < out_size_; ++i) map.store_if_absent(out_[i].first, out_[i].second);
  out_entries_layout_ = map.layout();  // an insert above moves it, but leaves the entries in place
}

void run_step(SignalCopier& copier, SharedSignals& shared, SimulatorHandle& sim, double now, double dt,
              const std::function<void(std::int32_t)>& set_do_not_send) {
  // Order matters: the link's writes reach the simulator before the step, and the step's writes
  // reach the link after it.
  copier.copy_in(shared, sim);
  {
    std::unique_lock lock(sim.lock);
    sim.sim.return_changed_buf(sim.sim.tick(now, dt));
    // The flag is only passed on when take_do_not_send yields one; any nonzero value is sent as 1.
    if (auto flag = sim.sim.take_do_not_send()) set_do_not_send(*flag != 0 ? 1 : 0);
  }
  copier.copy_out(sim, shared);
}

void run_clock(const ClockParts& parts) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  double last = since_start();
  SignalCopier copier;

  while (parts.running.load()) {
    // Drains every pending message; only "quit" acts. Clearing `running` ends the loop at its next
    // check, so one more step may still run.
    while (auto msg = parts.watcher.try_recv()) {
      if (msg->first == "quit") {
        mlog().info("quit file signal received, shutting down");
        parts.running.store(false);
      }
    }

    const double now = since_start();
    const double dt = now - last;
    // E.g. with the last step at 0.000 s and now 0.004 s, dt is 0.004: sleep 1 ms and check again.
    // dt is always the whole time since the last step, so a late step gets a larger dt.
    if (dt < 0.01) {
      std::this_thread::sleep_for(1ms);
      continue;
    }

    run_step(copier, parts.shared, parts.sim, now, dt, parts.set_do_not_send);
    last = now;
  }
}

int run(int argc, char** argv) {
  set_thread_name("main");
  // The environment variable wins when set and non-empty; otherwise the default log file.
  const char* file_env = std::getenv(logging::kLogFileEnvVar);
  const std::string log_path = file_env != nullptr && *file_env != '\0' ? file_env : logging::kDefaultLogFile;
  if (auto err = logging::log_init(log_path)) {
    // Logging could not start, so the message goes straight to stderr.
    std::fprintf(stderr, "thread 'main' panicked at '%s'\n", err->c_str());
    return kPanicExitCode;
  }

  // Same nested pattern as run_thread_body; logs are flushed before the panic exit code is
  // returned.
  try {
    try {
      return run_program(argc, argv);
    } catch (const PanicError&) {
      throw;
    } catch (const std::exception& e) {
      panic(e.what());
    }
  } catch (const PanicError&) {
    flush_logs();
    return kPanicExitCode;
  }
}

}  // namespace msim::app
