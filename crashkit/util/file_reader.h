// Reading and seeking through interfaces, on a borrowed handle
// (WeakFileHandleFileReader) or on a file the reader opens and owns
// (FileReader). One object belongs to one thread at a time.
#ifndef CRASHKIT_UTIL_FILE_READER_H_
#define CRASHKIT_UTIL_FILE_READER_H_

#include <cstddef>

#include "crashkit/util/file_io.h"
#include "crashkit/util/scoped_handle.h"
#include "minibase/base/file_path.h"

namespace crashkit {

class FileSeekerInterface {
 public:
  // whence as for LoggingSeekFile; the new position or -1.
  virtual FileOffset Seek(FileOffset offset, int whence) = 0;
  // Seeks from the start; true when the position is offset.
  bool SeekSet(FileOffset offset);

 protected:
  ~FileSeekerInterface() = default;
};

class FileReaderInterface : public virtual FileSeekerInterface {
 public:
  virtual ~FileReaderInterface() = default;
  // The count read, 0 at end of file, -1 after a logged error.
  virtual FileOperationResult Read(void* data, size_t size) = 0;
  // All size bytes or false (a short read is logged).
  bool ReadExactly(void* data, size_t size);
};

class WeakFileHandleFileReader : public FileReaderInterface {
 public:
  explicit WeakFileHandleFileReader(FileHandle file_handle) : file_handle_(file_handle) {}
  WeakFileHandleFileReader(const WeakFileHandleFileReader&) = delete;
  WeakFileHandleFileReader& operator=(const WeakFileHandleFileReader&) = delete;
  ~WeakFileHandleFileReader() override = default;

  FileOperationResult Read(void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

  void set_file_handle(FileHandle file_handle) { file_handle_ = file_handle; }

 private:
  FileHandle file_handle_;
};

class FileReader : public FileReaderInterface {
 public:
  FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  // Opening twice ends the process. False after "CreateFile <path>".
  bool Open(const base::FilePath& path);
  // Closing a reader that is not open ends the process.
  void Close();

  FileOperationResult Read(void* data, size_t size) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  ScopedFileHANDLE file_;
  WeakFileHandleFileReader weak_file_handle_file_reader_;
};

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_FILE_READER_H_
