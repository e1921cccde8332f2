// The database-wide settings in "settings.dat": whether uploads are enabled,
// the time of the last upload attempt and the client id. The file is shared
// with the handler program: every access opens it, locks it (shared to read,
// exclusive to change), reads the whole 40-byte record and, for a change,
// writes it back. A missing, short or foreign file is replaced by a fresh
// record; a file of a newer version is never overwritten. The layout is in
// doc/settings_format.md. Each operation opens its own handle, so the object
// needs no lock of its own and may be used from any thread.
#ifndef CRASHKIT_CLIENT_SETTINGS_H_
#define CRASHKIT_CLIENT_SETTINGS_H_

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "crashkit/util/file_io.h"
#include "crashkit/util/scoped_handle.h"
#include "crashkit/util/uuid.h"
#include "minibase/base/file_path.h"

namespace crashkit {

class Settings {
 public:
  static constexpr uint32_t kSettingsMagic = 0x43506473;  // "sdPC"
  static constexpr uint32_t kSettingsVersion = 1;
  static constexpr uint32_t kOptionUploadsEnabled = 1 << 0;

  // The whole file, little-endian.
  struct Data {
    uint32_t magic = kSettingsMagic;
    uint32_t version = kSettingsVersion;
    uint32_t options = 0;
    uint32_t padding_0 = 0;
    int64_t last_upload_attempt_time = 0;  // seconds since the Unix epoch
    UUID client_id;
  };
  static_assert(sizeof(Data) == 40, "settings.dat holds 40 bytes");

  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  ~Settings();

  // Opens path for update, creating or repairing it. The other operations
  // work also when this failed.
  bool Initialize(const base::FilePath& path);

  // Writes *client_id only on success.
  bool GetClientId(UUID* client_id);
  bool GetUploadsEnabled(bool* enabled);
  bool SetUploadsEnabled(bool enabled);
  bool GetLastUploadAttemptTime(time_t* time);
  bool SetLastUploadAttemptTime(time_t time);

 private:
  struct LockedFileHandleTraits {
    using Type = FileHandle;
    static FileHandle InvalidValue() { return kInvalidFileHandle; }
    static void Free(FileHandle handle);
  };
  // Unlocks and closes the file when released.
  using LockedFileHandle = ScopedGeneric<LockedFileHandleTraits>;

  enum class OpenWay { kRead, kSilentUpdate, kLoggedUpdate };
  enum class ReadResult { kSuccess, kInvalid, kNewerVersion };

  static LockedFileHandle OpenLocked(const base::FilePath& path, OpenWay way, FileWriteMode mode,
                                     FileLocking locking);
  LockedFileHandle OpenForUpdate(Data* data);
  // Opens for update, applies change and writes the record back.
  bool Update(const std::function<void(Data*)>& change);
  bool OpenForRead(Data* data);
  static ReadResult ReadSettings(FileHandle file, Data* data, bool log_read_error);
  bool RecoverSettings(FileHandle file, Data* data);
  static bool WriteSettings(FileHandle file, const Data& data);
  static bool InitializeFreshData(Data* data);

  enum State : int { kUninitialized = 0, kInitializing = 1, kValid = 2, kDestroyed = 3 };

  base::FilePath file_path_;
  std::atomic<int> state_{kUninitialized};
};

}  // namespace crashkit

#endif  // CRASHKIT_CLIENT_SETTINGS_H_
