/*
 * Reads and changes one fixed-size record in a file that several processes may use. Getters go
 * through OpenForRead and setters through Update and OpenForUpdate; both paths let ReadSettings
 * judge the record, then use it, refuse it or hand it to RecoverSettings. A lock lasts as long as
 * its LockedFileHandle, so handle lifetimes decide what is atomic between processes. Initialize
 * has to come first because it sets the path the other operations use.
 */
#include "crashkit/client/settings.h"

#include <cstdio>
#include <functional>

#include "minibase/base/logging.h"

namespace crashkit {

// The order matters: the handle must still be open to be unlocked. OpenLocked wraps a handle after
// locking it, so this does not meet an unlocked one.
void Settings::LockedFileHandleTraits::Free(FileHandle handle) {
  LoggingUnlockFile(handle);
  CheckedCloseFile(handle);
}

Settings::~Settings() { state_.store(kDestroyed, std::memory_order_release); }

// The path is stored before the open, so later calls can try again after a failure. The state then
// stays kInitializing, and updates keep using the quiet, creating way of opening.
bool Settings::Initialize(const base::FilePath& path) {
  state_.store(kInitializing, std::memory_order_release);
  file_path_ = path;
  Data data;
  LockedFileHandle handle = OpenForUpdate(&data);
  if (!handle.is_valid()) return false;
  // Releases the lock before the object is marked valid; the record itself is not kept in memory.
  handle.reset();
  state_.store(kValid, std::memory_order_release);
  return true;
}

// Reads the file anew on each call. A getter can also write, since OpenForRead repairs a damaged
// file.
bool Settings::GetClientId(UUID* client_id) {
  Data data;
  if (!OpenForRead(&data)) return false;
  *client_id = data.client_id;
  return true;
}

bool Settings::GetUploadsEnabled(bool* enabled) {
  Data data;
  if (!OpenForRead(&data)) return false;
  *enabled = (data.options & kOptionUploadsEnabled) != 0;
  return true;
}

bool Settings::GetLastUploadAttemptTime(time_t* time) {
  Data data;
  if (!OpenForRead(&data)) return false;
  *time = static_cast<time_t>(data.last_upload_attempt_time);
  return true;
}

bool Settings::SetUploadsEnabled(bool enabled) {
  // Touches one bit and keeps the others: options 5 becomes 4 when uploads are turned off and
  // stays 5 when they are turned on.
  return Update([enabled](Data* data) {
    data->options =
        enabled ? data->options | kOptionUploadsEnabled : data->options & ~kOptionUploadsEnabled;
  });
}

bool Settings::SetLastUploadAttemptTime(time_t time) {
  return Update(
      [time](Data* data) { data->last_upload_attempt_time = static_cast<int64_t>(time); });
}

// The handle lives until the write has returned, so reading, changing and writing happen under one
// exclusive lock and no update by another locking process is lost between them.
bool Settings::Update(const std::function<void(Data*)>& change) {
  Data data;
  LockedFileHandle handle = OpenForUpdate(&data);
  if (!handle.is_valid()) return false;
  change(&data);
  return WriteSettings(handle.get(), data);
}

// Returns a handle that is both open and locked, or an invalid one. It waits while another holder
// has a conflicting lock; mode has no effect for kRead.
Settings::LockedFileHandle Settings::OpenLocked(const base::FilePath& path, OpenWay way,
                                                FileWriteMode mode, FileLocking locking) {
  FileHandle file;
  switch (way) {
    case OpenWay::kRead:
      file = LoggingOpenFileForRead(path);
      break;
    case OpenWay::kSilentUpdate:
      file = OpenFileForReadAndWrite(path, mode, FilePermissions::kOwnerOnly);
      break;
    case OpenWay::kLoggedUpdate:
    default:
      file = LoggingOpenFileForReadAndWrite(path, mode, FilePermissions::kOwnerOnly);
      break;
  }
  if (file == kInvalidFileHandle) return LockedFileHandle();
  if (LoggingLockFile(file, locking, FileLockingBlocking::kBlocking) !=
      FileLockingResult::kSuccess) {
    // Closed directly because the handle's Free would also unlock a file that was not locked.
    CheckedCloseFile(file);
    return LockedFileHandle();
  }
  return LockedFileHandle(file);
}

// A valid result means that *data holds a usable record and the exclusive lock is held. For a
// missing file during Initialize, the first open fails, the second creates it, the read finds 0
// bytes and RecoverSettings writes a fresh record.
Settings::LockedFileHandle Settings::OpenForUpdate(Data* data) {
  LockedFileHandle handle;
  bool log_read_error = true;
  if (state_.load(std::memory_order_acquire) == kValid) {
    handle = OpenLocked(file_path_, OpenWay::kLoggedUpdate, FileWriteMode::kOpenAlways,
                        FileLocking::kExclusive);
  } else {
    handle = OpenLocked(file_path_, OpenWay::kSilentUpdate, FileWriteMode::kOpenExisting,
                        FileLocking::kExclusive);
    if (!handle.is_valid()) {
      handle = OpenLocked(file_path_, OpenWay::kSilentUpdate, FileWriteMode::kCreateNew,
                          FileLocking::kExclusive);
      // A file just created is empty; failing to read it is expected.
      log_read_error = !handle.is_valid();
    }
    // Catches the case where another process created the file between the two attempts. For a real
    // error this try does the logging that the silent ones left out.
    if (!handle.is_valid()) {
      handle = OpenLocked(file_path_, OpenWay::kLoggedUpdate, FileWriteMode::kOpenAlways,
                          FileLocking::kExclusive);
    }
  }
  if (!handle.is_valid()) return LockedFileHandle();
  switch (ReadSettings(handle.get(), data, log_read_error)) {
    case ReadResult::kSuccess:
      return handle;
    case ReadResult::kNewerVersion:
      // A newer program owns this file; it is left as it is.
      return LockedFileHandle();
    case ReadResult::kInvalid:
      break;
  }
  if (!RecoverSettings(handle.get(), data)) return LockedFileHandle();
  return handle;
}

bool Settings::OpenForRead(Data* data) {
  LockedFileHandle handle =
      OpenLocked(file_path_, OpenWay::kRead, FileWriteMode::kOpenExisting, FileLocking::kShared);
  if (!handle.is_valid()) return false;
  switch (ReadSettings(handle.get(), data, true)) {
    case ReadResult::kSuccess:
      return true;
    case ReadResult::kNewerVersion:
      return false;
    case ReadResult::kInvalid:
      break;
  }
  // The shared lock must go first: RecoverSettings asks for the exclusive lock through a new
  // handle and could otherwise wait for this one forever.
  handle.reset();
  return RecoverSettings(kInvalidFileHandle, data);
}

Settings::ReadResult Settings::ReadSettings(FileHandle file, Data* data, bool log_read_error) {
  // Needed because RecoverSettings reads again after a write, when the position is at the end of
  // the record.
  if (LoggingSeekFile(file, 0, SEEK_SET) != 0) return ReadResult::kInvalid;
  const bool read = log_read_error ? LoggingReadFileExactly(file, data, sizeof(*data))
                                   : ReadFileExactly(file, data, sizeof(*data));
  if (!read) return ReadResult::kInvalid;
  if (data->magic != kSettingsMagic) {
    MB_LOG(ERROR) << "Settings magic is not " << kSettingsMagic;
    return ReadResult::kInvalid;
  }
  if (data->version != kSettingsVersion) {
    MB_LOG(ERROR) << "Settings version is not " << kSettingsVersion;
    // With version 1 supported, a file of version 2 is refused and left alone, while version 0
    // counts as damaged and gets replaced.
    return data->version > kSettingsVersion ? ReadResult::kNewerVersion : ReadResult::kInvalid;
  }
  return ReadResult::kSuccess;
}

// With a valid file the caller already holds the exclusive lock and keeps ownership. With
// kInvalidFileHandle the function takes the lock itself and holds it until it returns.
bool Settings::RecoverSettings(FileHandle file, Data* data) {
  LockedFileHandle handle;
  if (file == kInvalidFileHandle) {
    // Another process may have repaired the file since it was read; it is
    // read once more under the exclusive lock.
    handle = OpenLocked(file_path_, OpenWay::kLoggedUpdate, FileWriteMode::kOpenAlways,
                        FileLocking::kExclusive);
    file = handle.get();
    if (file != kInvalidFileHandle) {
      switch (ReadSettings(file, data, true)) {
        case ReadResult::kSuccess:
          return true;
        case ReadResult::kNewerVersion:
          return false;
        case ReadResult::kInvalid:
          break;
      }
    }
  }
  if (file == kInvalidFileHandle) {
    MB_LOG(ERROR) << "Invalid file handle";
    return false;
  }
  // The old contents are given up here: uploads go off, the time to 0 and the id is new. If no id
  // can be generated, the file stays untouched.
  if (!InitializeFreshData(data)) return false;
  if (!WriteSettings(file, *data)) return false;
  // Reading back confirms that the file now holds a valid record and fills *data from it.
  return ReadSettings(file, data, true) == ReadResult::kSuccess;
}

// Needs the exclusive lock, since the file is short between truncation and write. Truncating also
// drops bytes beyond the record.
bool Settings::WriteSettings(FileHandle file, const Data& data) {
  if (LoggingSeekFile(file, 0, SEEK_SET) != 0) return false;
  if (!LoggingTruncateFile(file)) return false;
  return LoggingWriteFile(file, &data, sizeof(data));
}

bool Settings::InitializeFreshData(Data* data) {
  *data = Data();
  return data->client_id.GenerateNew();
}

}  // namespace crashkit
