// Keeps errno and the thread's last system error unchanged across a piece
// of code: the constructor saves both and sets them to 0, the destructor
// restores them. One object belongs to one thread.
#ifndef MINIBASE_BASE_LAST_ERROR_SAVER_H_
#define MINIBASE_BASE_LAST_ERROR_SAVER_H_

#include <cstdint>

namespace base {

class LastErrorSaver {
 public:
  LastErrorSaver();
  ~LastErrorSaver();
  LastErrorSaver(const LastErrorSaver&) = delete;
  LastErrorSaver& operator=(const LastErrorSaver&) = delete;

 private:
  int errno_;
  uint32_t last_error_;
};

}  // namespace base

#endif  // MINIBASE_BASE_LAST_ERROR_SAVER_H_
