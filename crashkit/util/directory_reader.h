// Lists the entries of one directory by name, without "." and "..". One
// object belongs to one thread at a time.
#ifndef CRASHKIT_UTIL_DIRECTORY_READER_H_
#define CRASHKIT_UTIL_DIRECTORY_READER_H_

#include "crashkit/util/scoped_handle.h"
#include "minibase/base/file_path.h"
#include "platform/files/files.h"

namespace crashkit {

class DirectoryReader {
 public:
  enum class Result : int { kError = -1, kSuccess = 0, kNoMoreFiles = 1 };

  DirectoryReader() = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // False after "Empty directory path" or "FindFirstFile". Reopening closes
  // the previous listing.
  bool Open(const base::FilePath& path);
  // The next entry's name alone. kError after "FindNextFile".
  Result NextFile(base::FilePath* name);

 private:
  platform::files::FindData entry_;
  ScopedSearchHANDLE handle_;
  bool first_entry_pending_ = false;
};

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_DIRECTORY_READER_H_
