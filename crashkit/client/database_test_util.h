// Builders of metadata file bytes for the database tests.
#ifndef CRASHKIT_CLIENT_DATABASE_TEST_UTIL_H_
#define CRASHKIT_CLIENT_DATABASE_TEST_UTIL_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "crashkit/util/uuid.h"

namespace crashkit::testing_util {

// Copies the value's bytes as they lie in memory, which is little-endian only on a little-endian
// processor: 1 gives 01 00 00 00.
inline std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string Le64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// The count is not checked against the records that follow, so a header can disagree with its
// body.
inline std::string MetadataHeader(uint32_t count, uint32_t magic = 0x43504144,
                                  uint32_t version = 1) {
  return Le32(magic) + Le32(version) + Le32(count) + Le32(0);
}

inline std::string UuidBytes(const UUID& uuid) {
  return std::string(reinterpret_cast<const char*>(&uuid), sizeof(uuid));
}

struct RecordFields {
  UUID uuid;
  // Both indexes are byte offsets into the string table: with "a.dmp" at 0, its id starts at 6,
  // past the NUL.
  uint32_t file_name_index = 0;
  uint32_t id_index = 0;
  int64_t creation_time = 0;
  int64_t last_upload_attempt_time = 0;
  int32_t upload_attempts = 0;
  int32_t state = 0;
  // 1 marks an uploaded report, 2 an explicitly requested upload.
  uint8_t attributes = 0;
};

// Must match the 56-byte record the parser copies out whole: a 16-byte UUID, 33 bytes of fields
// and 7 of padding.
inline std::string MetadataRecord(const RecordFields& r) {
  return UuidBytes(r.uuid) + Le32(r.file_name_index) + Le32(r.id_index) + Le64(r.creation_time) +
         Le64(r.last_upload_attempt_time) + Le32(static_cast<uint32_t>(r.upload_attempts)) +
         Le32(static_cast<uint32_t>(r.state)) + std::string(1, static_cast<char>(r.attributes)) +
         std::string(7, '\0');
}

}  // namespace crashkit::testing_util

#endif  // CRASHKIT_CLIENT_DATABASE_TEST_UTIL_H_
