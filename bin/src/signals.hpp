#pragma once
// Ctrl+C and SIGTERM become an orderly shutdown: a detached thread waits for them with sigwait,
// logs the interrupt and clears the running flag. The process is never ended by the signal itself.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace msim::signals {

// Blocks SIGINT and SIGTERM in the calling thread (every thread started afterwards inherits the
// mask, so only the handler thread takes them) and starts the handler thread. Call before any
// other thread exists. Returns the reason when it cannot.
std::optional<std::string> install_shutdown_handler(std::shared_ptr<std::atomic<bool>> running);

}  // namespace msim::signals
