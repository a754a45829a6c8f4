// CPU of the idle program against a bare loop of 1 ms sleeps, measured in the same run.
//
// The program (the built morviksimulator with the example plant, no link traffic, no browser)
// runs as a child process; at the same time a thread of this process runs nothing but
// sleep_for(1 ms) in a loop. Both are measured by their CPU-time clocks over the same interval.
// The clock thread sleeps in 1 ms slices between steps by design, so the bare loop is
// the floor; target: the whole idle program at most 1.3 times that.
//
// Usage: idle_cpu_bench [seconds [program]]   (default 10 s and the program of this build; another
// program, an older build for example, is measured the same way)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// CPU nanoseconds of each thread of a process, from /proc/<pid>/task/<tid>/schedstat.
std::vector<std::pair<int, double>> thread_cpu(pid_t pid) {
  std::vector<std::pair<int, double>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    const int tid = std::atoi(e.path().filename().c_str());
    std::istringstream in(slurp(e.path() / "schedstat"));
    double ns = 0;
    if (in >> ns) out.emplace_back(tid, ns * 1e-9);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
  const std::string program = argc > 2 ? argv[2] : MORVIK_BINARY;

  std::string templ = (fs::temp_directory_path() / "msim-idle-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = templ;
  const fs::path log = dir / "simulator.log";
  const std::string plant = MORVIK_SOURCE_DIR "/examples/plant/structure.hjson";

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setenv("MORVIKSIMULATOR_LOG_FILE", log.c_str(), 1);
    ::setenv("MORVIKSIMULATOR_LOG", "error", 1);
    ::execl(program.c_str(), program.c_str(), "--structure-hjson", plant.c_str(), "--port", "0", "--web-port", "0",
            static_cast<char*>(nullptr));
    _exit(127);
  }

  // Running once the start-up message is in the log.
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    std::this_thread::sleep_for(10ms);
    running = slurp(log).find("simulator running") != std::string::npos;
  }
  int code = 0;
  if (running) {
    std::this_thread::sleep_for(1s);  // past start-up

    clockid_t child_clock{};
    if (clock_getcpuclockid(pid, &child_clock) != 0) {
      std::fprintf(stderr, "no CPU clock for the program\n");
      code = 1;
    } else {
      std::atomic<bool> go{true};
      double loop_cpu = 0.0;
      long loops = 0;
      std::thread bare([&] {
        const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        while (go.load(std::memory_order_relaxed)) {
          std::this_thread::sleep_for(1ms);
          ++loops;
        }
        loop_cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
      });
      const auto threads_before = thread_cpu(pid);
      const double prog0 = cpu_seconds(child_clock);
      const auto wall0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const double prog1 = cpu_seconds(child_clock);
      const auto threads_after = thread_cpu(pid);
      go = false;
      bare.join();
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

      const double prog_pct = 100.0 * (prog1 - prog0) / wall;
      const double loop_pct = 100.0 * loop_cpu / wall;
      std::printf("idle CPU over %.1f s (%% of one core)\n", wall);
      std::printf("  bare 1 ms sleep loop: %6.3f %%  (%ld sleeps)\n", loop_pct, loops);
      std::printf("  idle program:         %6.3f %%\n", prog_pct);
      for (const auto& [tid, after] : threads_after) {
        auto it = std::find_if(threads_before.begin(), threads_before.end(), [&](const auto& b) { return b.first == tid; });
        if (it == threads_before.end()) continue;
        const std::string comm = slurp(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(tid) / "comm");
        // The main thread (its id is the process's) runs the clock.
        const std::string name = tid == pid ? "main: the clock" : comm.substr(0, comm.find('\n'));
        std::printf("    thread %-8d %-16s %6.3f %%\n", tid, name.c_str(), 100.0 * (after - it->second) / wall);
      }
      std::printf("  program / bare loop: %.2f (target <= 1.30)\n", prog_pct / loop_pct);
    }
  } else {
    std::fprintf(stderr, "the program did not start; log:\n%s\n", slurp(log).c_str());
    code = 1;
  }

  std::ofstream(dir / "quit") << "";
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(10ms);
    if (i == 499) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
