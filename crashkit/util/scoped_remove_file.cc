/*
 * Removes the held file before taking the new path; a failed removal is only logged.
 */
#include "crashkit/util/scoped_remove_file.h"

#include "crashkit/util/filesystem.h"

namespace crashkit {

ScopedRemoveFile::~ScopedRemoveFile() { reset(); }

void ScopedRemoveFile::reset(const base::FilePath& path) {
  if (!file_.empty()) LoggingRemoveFile(file_);
  file_ = path;
}

}  // namespace crashkit
