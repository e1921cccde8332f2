/*
 * The writing counterpart of the reader classes: WeakFileHandleFileWriter writes to a borrowed
 * handle, and FileWriter owns the file and forwards to it. Open must succeed before Write,
 * WriteIoVec or Seek, which otherwise end the process, as does a second Open without a Close
 * between.
 */
#include "crashkit/util/file_writer.h"

#include "minibase/base/logging.h"

namespace crashkit {

bool WeakFileHandleFileWriter::Write(const void* data, size_t size) {
  return LoggingWriteFile(file_handle_, data, size);
}

bool WeakFileHandleFileWriter::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  if (iovecs->empty()) {
    MB_LOG(ERROR) << "WriteIoVec(): no iovecs";
    return false;
  }
  for (const WritableIoVec& iov : *iovecs) {
    // Pieces are written in order by separate writes. If the third of four fails, the first two
    // are already in the file and the fourth is not tried.
    if (!Write(iov.iov_base, iov.iov_len)) return false;
  }
  return true;
}

FileOffset WeakFileHandleFileWriter::Seek(FileOffset offset, int whence) {
  return LoggingSeekFile(file_handle_, offset, whence);
}

FileWriter::FileWriter() : weak_file_handle_file_writer_(kInvalidFileHandle) {}

FileWriter::~FileWriter() = default;

bool FileWriter::Open(const base::FilePath& path, FileWriteMode write_mode,
                      FilePermissions permissions) {
  MB_CHECK(!file_.is_valid());
  file_.reset(LoggingOpenFileForWrite(path, write_mode, permissions));
  if (!file_.is_valid()) return false;
  // Handed over only after a successful open; after a failed one the inner writer keeps the
  // invalid handle and Open may be tried again.
  weak_file_handle_file_writer_.set_file_handle(file_.get());
  return true;
}

void FileWriter::Close() {
  MB_CHECK(file_.is_valid());
  weak_file_handle_file_writer_.set_file_handle(kInvalidFileHandle);
  file_.reset();
}

bool FileWriter::Write(const void* data, size_t size) {
  MB_CHECK(file_.is_valid());
  return weak_file_handle_file_writer_.Write(data, size);
}

bool FileWriter::WriteIoVec(std::vector<WritableIoVec>* iovecs) {
  MB_CHECK(file_.is_valid());
  return weak_file_handle_file_writer_.WriteIoVec(iovecs);
}

FileOffset FileWriter::Seek(FileOffset offset, int whence) {
  MB_CHECK(file_.is_valid());
  return weak_file_handle_file_writer_.Seek(offset, whence);
}

}  // namespace crashkit
