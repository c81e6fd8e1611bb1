#include "exit/exit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "logsink/log.h"

namespace nesko {

void exit_process(int status) {
  // The last lines before an exit are the ones an operator needs most.
  log::wait_until_written(std::chrono::milliseconds(1000));
  {
    // try_lock with a bound: a writer stuck on a blocked stdout holds the
    // lock, and the exit must not wait on it forever.
    std::unique_lock lock(log::stdout_mutex(), std::defer_lock);
    for (int i = 0; i < 100 && !lock.try_lock(); ++i) usleep(1000);
    if (lock.owns_lock()) std::fflush(stdout);
  }
  std::fflush(stderr);
  _exit(status);
}

}  // namespace nesko
