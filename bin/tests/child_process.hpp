/*
 * Scratch makes a temporary tree and removes it when it goes out of scope, ignoring errors. Child
 * forks and execs the binary at MORVIK_BINARY with a merged environment, stdin from /dev/null and
 * output sent to files. A test waits with Child::wait or polls with eventually, then reads the
 * captured files and the log through the string helpers. A Child that was never waited to its end
 * is killed with SIGKILL and reaped when it is destroyed.
 */
#pragma once
// Runs the real program in a scratch folder for the program-level tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The process environment, read by Child to build the child's.
extern char** environ;

namespace msim::test {

namespace fs = std::filesystem;

// A file that cannot be opened yields empty text, so a log that was never written reads as "".
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A scratch tree: <root>/work is the working directory, <root>/set the "../set" folder,
// <root>/log the log folder.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the Xs in place, hence the writable buffer from data().
    std::string templ = (fs::temp_directory_path() / "msim-prog-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    fs::create_directories(work());
    fs::create_directories(log_dir());
  }
  // The error_code overload keeps the destructor from throwing.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  fs::path root() const { return root_; }
  fs::path work() const { return root_ / "work"; }
  fs::path set() const { return root_ / "set"; }
  fs::path log_dir() const { return root_ / "log"; }
  fs::path log_file() const { return log_dir() / "simulator.log"; }
  std::string log() const { return slurp(log_file()); }

 private:
  fs::path root_;
};

class Child {
 public:
  // env: variables to set ("" value = unset).
  Child(const std::vector<std::string>& args, const fs::path& cwd, const std::map<std::string, std::string>& env,
        const fs::path& capture_dir)
      : out_path_(capture_dir / "stdout.txt"), err_path_(capture_dir / "stderr.txt") {
    std::vector<std::string> argv_s{MORVIK_BINARY};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::map<std::string, std::string> vars;
    // Entries without "=" are dropped.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // An empty value unsets the variable, so a variable cannot be passed as empty.
    for (const auto& [k, v] : env) {
      if (v.empty())
        vars.erase(k);
      else
        vars[k] = v;
    }
    std::vector<std::string> env_s;
    for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
    // The pointers point into argv_s and env_s and are built before fork, so the child only needs
    // to pass them to execve.
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string cwd_s = cwd.string(), out_s = out_path_.string(), err_s = err_path_.string();

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::chdir(cwd_s.c_str()) != 0) ::_exit(120);
      int out = ::open(out_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_s.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0) ::_exit(121);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(122);
    }
  }
  // Only a child whose exit was never collected is killed, including one still running after a
  // wait that timed out.
  ~Child() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int sig) { ::kill(pid_, sig); }

  // The exit code (128 + signal when killed by one); none on timeout (the child keeps running).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    // A reaped pid cannot be waited for again, so the first result is kept.
    if (exit_code_) return exit_code_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // For example, a child ended by SIGTERM (15) gives 143.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }

 private:
  fs::path out_path_, err_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Polls until pred() holds or the time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The lines of a text, without their line feeds.
// The web server's port, from the program's "web server listening on [::]:{port}" line.
inline std::optional<std::uint16_t> web_port_from_log(const std::string& log) {
  const std::string marker = "web server listening on [::]:";
  const auto at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // atoi stops at the first non-digit, so the line feed after the port is ignored; only the first
  // such line counts.
  const int port = std::atoi(log.c_str() + at + marker.size());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// A last line without a line feed still counts, an empty text gives no lines, and a "\r" stays in
// the line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message part of a log line ("... [INFO] done" -> "done"); DEBUG/TRACE keep their prefix.
inline std::string message_of(const std::string& line) {
  // The date and time hold no "] ", so the first match closes the level tag.
  const auto close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

}  // namespace msim::test
