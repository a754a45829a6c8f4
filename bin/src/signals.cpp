/*
 * Turns SIGINT and SIGTERM into a cleared running flag: the caller blocks both, and a detached
 * thread takes them with sigwait.
 */
#include "signals.hpp"

#include "base/log.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace msim::signals {

std::optional<std::string> install_shutdown_handler(std::shared_ptr<std::atomic<bool>> running) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // pthread_sigmask returns the error number instead of setting errno, hence strerror(rc).
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return std::string(std::strerror(rc));
  try {
    std::thread([set, running = std::move(running)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        logger("morviksimulator").info("received Ctrl+C, shutting down");
        running->store(false);
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Unblocking restores the normal handling when no thread could take the signals.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace msim::signals
