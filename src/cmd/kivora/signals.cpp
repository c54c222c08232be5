/*
 * Turns SIGINT and SIGTERM into cancellation of the context's source through a pipe: the handler
 * writes one byte, and a watcher task polling the pipe cancels the source. The destructor restores
 * the previous handlers, then closes a second pipe to end the watcher and waits for it.
 */
#include "cmd/kivora/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>

namespace kivora::cli {
namespace {

std::atomic<int> g_write_fd{-1};

// Only async-signal-safe work here: one byte into the pipe.
void OnSignal(int) {
  // errno is restored because write may change it under the interrupted code.
  int saved = errno;
  int fd = g_write_fd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalContext::Impl {
  int pipe_fds[2] = {-1, -1};
  int stop_fds[2] = {-1, -1};
  struct sigaction old_int {}, old_term {};
  TaskGroup watcher;
};

SignalContext::SignalContext() : impl_(std::make_unique<Impl>()) {
  // If either pipe fails, no handlers are installed and no signal ever cancels the token; the
  // non-blocking write end keeps the handler from blocking on a full pipe.
  if (::pipe2(impl_->pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(impl_->stop_fds, O_CLOEXEC) != 0) return;
  g_write_fd.store(impl_->pipe_fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->old_int);
  ::sigaction(SIGTERM, &sa, &impl_->old_term);
  int sig_fd = impl_->pipe_fds[0];
  int stop_fd = impl_->stop_fds[0];
  CancelSource src = source_;
  impl_->watcher.Go([sig_fd, stop_fd, src] {
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // Closing the stop pipe's write end shows up here as POLLHUP and ends the watcher.
      if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP))) return;
      if (fds[0].revents & POLLIN) {
        src.Cancel();
        return;
      }
    }
  });
}

SignalContext::~SignalContext() {
  if (impl_->stop_fds[1] >= 0) {
    ::sigaction(SIGINT, &impl_->old_int, nullptr);
    ::sigaction(SIGTERM, &impl_->old_term, nullptr);
    // Cleared before any pipe is closed so a late signal does not write to a closed descriptor.
    g_write_fd.store(-1);
    ::close(impl_->stop_fds[1]);
    impl_->stop_fds[1] = -1;
    impl_->watcher.Wait();
  }
  for (int fd : {impl_->pipe_fds[0], impl_->pipe_fds[1], impl_->stop_fds[0]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace kivora::cli
