#include "testing/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif

#include <cerrno>
#include <cstdio>

namespace mv_testing {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  int fds[2];
#if defined(_WIN32)
  if (::_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) {
#endif
    stopped_ = true;
    return;
  }
  read_fd_ = fds[0];
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof(buf));
      if (n > 0) {
        captured_.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  });
}

StderrCapture::~StderrCapture() { Stop(); }

const std::string& StderrCapture::Stop() {
  if (stopped_) return captured_;
  stopped_ = true;
  std::fflush(stderr);
  // Closing the last write end lets the reader see the end of the pipe.
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  reader_.join();
  ::close(read_fd_);
  return captured_;
}

}  // namespace mv_testing
