// Writing and seeking through interfaces, on a borrowed handle
// (WeakFileHandleFileWriter) or on a file the writer opens and owns
// (FileWriter). One object belongs to one thread at a time.
#ifndef CRASHKIT_UTIL_FILE_WRITER_H_
#define CRASHKIT_UTIL_FILE_WRITER_H_

#include <cstddef>
#include <vector>

#include "crashkit/util/file_io.h"
#include "crashkit/util/file_reader.h"
#include "crashkit/util/scoped_handle.h"
#include "minibase/base/file_path.h"

namespace crashkit {

class FileWriterInterface : public virtual FileSeekerInterface {
 public:
  virtual ~FileWriterInterface() = default;
  // Every byte, or false after a logged error.
  virtual bool Write(const void* data, size_t size) = 0;
  // Each buffer in order, stopping at the first failure; an empty list logs
  // "WriteIoVec(): no iovecs" and fails.
  virtual bool WriteIoVec(std::vector<WritableIoVec>* iovecs) = 0;
};

class WeakFileHandleFileWriter : public FileWriterInterface {
 public:
  explicit WeakFileHandleFileWriter(FileHandle file_handle) : file_handle_(file_handle) {}
  WeakFileHandleFileWriter(const WeakFileHandleFileWriter&) = delete;
  WeakFileHandleFileWriter& operator=(const WeakFileHandleFileWriter&) = delete;
  ~WeakFileHandleFileWriter() override = default;

  bool Write(const void* data, size_t size) override;
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override;
  FileOffset Seek(FileOffset offset, int whence) override;

  void set_file_handle(FileHandle file_handle) { file_handle_ = file_handle; }

 private:
  FileHandle file_handle_;
};

class FileWriter : public FileWriterInterface {
 public:
  FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() override;

  // Opening twice ends the process. False after "CreateFile <path>".
  bool Open(const base::FilePath& path, FileWriteMode write_mode, FilePermissions permissions);
  // Closing a writer that is not open ends the process.
  void Close();
  bool is_open() const { return file_.is_valid(); }
  // The open file (kInvalidFileHandle when closed), owned by the writer.
  FileHandle file_handle() const { return file_.get(); }

  bool Write(const void* data, size_t size) override;
  bool WriteIoVec(std::vector<WritableIoVec>* iovecs) override;
  FileOffset Seek(FileOffset offset, int whence) override;

 private:
  ScopedFileHANDLE file_;
  WeakFileHandleFileWriter weak_file_handle_file_writer_;
};

}  // namespace crashkit

#endif  // CRASHKIT_UTIL_FILE_WRITER_H_
