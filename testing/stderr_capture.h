// Captures what the process writes to file descriptor 2, through a pipe that
// a reader thread drains (so a large output cannot block the writer). Only
// one capture may be active at a time in a process.
#ifndef TESTING_STDERR_CAPTURE_H_
#define TESTING_STDERR_CAPTURE_H_

#include <string>
#include <thread>

namespace mv_testing {

class StderrCapture {
 public:
  // Starts capturing.
  StderrCapture();
  // Stops capturing if Stop was not called.
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores fd 2 and returns everything written since construction. Later
  // calls return the same text.
  const std::string& Stop();

 private:
  int saved_fd_ = -1;
  int read_fd_ = -1;
  bool stopped_ = false;
  std::string captured_;
  std::thread reader_;
};

}  // namespace mv_testing

#endif  // TESTING_STDERR_CAPTURE_H_
