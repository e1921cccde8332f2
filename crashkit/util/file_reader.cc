/*
 * Implements reading at two levels: WeakFileHandleFileReader works on a handle it does not own,
 * and FileReader owns a file and passes its calls on to such a reader. Open gives the inner reader
 * the handle and Close takes it back, so both refer to the same open file in between. Read and
 * Seek on a FileReader that is not open end the process.
 */
#include "crashkit/util/file_reader.h"

#include <cstdio>
#include <limits>

#include "minibase/base/logging.h"

namespace crashkit {
namespace {

class ReaderReadExactly final : public internal::ReadExactlyInternal {
 public:
  explicit ReaderReadExactly(FileReaderInterface* reader) : reader_(reader) {}

 private:
  // The log flag is ignored because the reader's own Read logs its errors; a message here would be
  // a second one.
  FileOperationResult Read(void* data, size_t size, bool) override {
    return reader_->Read(data, size);
  }
  FileReaderInterface* const reader_;
};

}  // namespace

bool FileSeekerInterface::SeekSet(FileOffset offset) {
  FileOffset result = Seek(offset, SEEK_SET);
  // Seek has already logged this failure; only a wrong position needs a message of its own.
  if (result < 0) return false;
  if (result != offset) {
    MB_LOG(ERROR) << "SeekSet(): expected " << offset << ", observed " << result;
    return false;
  }
  return true;
}

bool FileReaderInterface::ReadExactly(void* data, size_t size) {
  ReaderReadExactly reader(this);
  return reader.ReadExactly(data, size, true);
}

FileOperationResult WeakFileHandleFileReader::Read(void* data, size_t size) {
  // The count is returned as a signed number in which negative means error, so a size it cannot
  // hold is refused.
  MB_CHECK_LE(size, static_cast<size_t>(std::numeric_limits<FileOperationResult>::max()));
  FileOperationResult result = ReadFile(file_handle_, data, size);
  if (result < 0) MB_PLOG(ERROR) << "ReadFile";
  return result;
}

FileOffset WeakFileHandleFileReader::Seek(FileOffset offset, int whence) {
  return LoggingSeekFile(file_handle_, offset, whence);
}

FileReader::FileReader() : weak_file_handle_file_reader_(kInvalidFileHandle) {}

FileReader::~FileReader() = default;

bool FileReader::Open(const base::FilePath& path) {
  MB_CHECK(!file_.is_valid());
  file_.reset(LoggingOpenFileForRead(path));
  if (!file_.is_valid()) return false;
  weak_file_handle_file_reader_.set_file_handle(file_.get());
  return true;
}

void FileReader::Close() {
  MB_CHECK(file_.is_valid());
  // The inner reader lets go of the handle before it is closed, so it never holds a number the
  // system may give to another file.
  weak_file_handle_file_reader_.set_file_handle(kInvalidFileHandle);
  file_.reset();
}

FileOperationResult FileReader::Read(void* data, size_t size) {
  MB_CHECK(file_.is_valid());
  return weak_file_handle_file_reader_.Read(data, size);
}

FileOffset FileReader::Seek(FileOffset offset, int whence) {
  MB_CHECK(file_.is_valid());
  return weak_file_handle_file_reader_.Seek(offset, whence);
}

}  // namespace crashkit
