/*
 * Walks a directory through a search handle whose opening already yields the first entry. Open
 * leaves that entry in entry_ and sets first_entry_pending_; NextFile hands it out before it asks
 * for further ones. Without a successful Open, NextFile gives kError.
 */
#include "crashkit/util/directory_reader.h"

#include "minibase/base/logging.h"

namespace crashkit {

bool DirectoryReader::Open(const base::FilePath& path) {
  if (path.empty()) {
    MB_LOG(ERROR) << "Empty directory path";
    return false;
  }
  handle_.reset(platform::files::FindFirstFile(path.Append(u"*").value(), &entry_));
  if (!handle_.is_valid()) {
    MB_PLOG(ERROR) << "FindFirstFile";
    first_entry_pending_ = false;
    return false;
  }
  first_entry_pending_ = true;
  return true;
}

DirectoryReader::Result DirectoryReader::NextFile(base::FilePath* name) {
  if (!handle_.is_valid()) return Result::kError;
  for (;;) {
    if (first_entry_pending_) {
      first_entry_pending_ = false;
    } else if (!platform::files::FindNextFile(handle_.get(), &entry_)) {
      // The end of the listing also arrives as a failed call; only the error code tells it from a
      // real failure.
      if (platform::GetLastError() == platform::files::kErrorNoMoreFiles) {
        return Result::kNoMoreFiles;
      }
      MB_PLOG(ERROR) << "FindNextFile";
      return Result::kError;
    }
    if (entry_.file_name == u"." || entry_.file_name == u"..") continue;
    *name = base::FilePath(entry_.file_name);
    return Result::kSuccess;
  }
}

}  // namespace crashkit
