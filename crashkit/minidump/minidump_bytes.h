// Reading the minidump layout (minidump_format.h) out of a file's bytes:
// a value at an offset, the bytes a location names, a thread context, a
// list stream and the stream directory, each checked against the file and
// never read past its end. The report reader and the handler's editing of
// a file that another writer made share them. Plain functions; thread-safe.
#ifndef CRASHKIT_MINIDUMP_MINIDUMP_BYTES_H_
#define CRASHKIT_MINIDUMP_MINIDUMP_BYTES_H_

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "crashkit/client/capture_context.h"
#include "crashkit/minidump/minidump_format.h"

namespace crashkit::minidump {

// The T at offset; false when it does not lie wholly in bytes.
template <typename T>
bool ReadAt(std::string_view bytes, uint64_t offset, T* value) {
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return false;
  memcpy(value, bytes.data() + offset, sizeof(T));
  return true;
}

// The bytes location names; false when they do not lie wholly in bytes.
inline bool Slice(std::string_view bytes, const LocationDescriptor& location,
                  std::string_view* out) {
  if (location.rva > bytes.size() || location.data_size > bytes.size() - location.rva) return false;
  *out = bytes.substr(location.rva, location.data_size);
  return true;
}

// The thread context location names; false when it lies outside bytes or
// is shorter than a context.
inline bool ReadContext(std::string_view bytes, const LocationDescriptor& location,
                        crashkit::CONTEXT* context) {
  std::string_view raw;
  if (!Slice(bytes, location, &raw) || raw.size() < sizeof(*context)) return false;
  memcpy(context, raw.data(), sizeof(*context));
  return true;
}

// A list stream: a 32-bit count, then count entries of T, read one by one
// without copying the list.
template <typename T>
class List {
 public:
  // False when the count does not fit the stream.
  bool Open(std::string_view stream) {
    uint32_t count;
    if (!ReadAt(stream, 0, &count) || count > (stream.size() - sizeof(count)) / sizeof(T))
      return false;
    count_ = count;
    entries_ = stream.substr(sizeof(count));
    return true;
  }
  uint32_t size() const { return count_; }
  T operator[](uint32_t i) const {
    T entry;
    memcpy(&entry, entries_.data() + uint64_t{i} * sizeof(T), sizeof(T));
    return entry;
  }
  // Every entry, copied.
  std::vector<T> All() const {
    std::vector<T> entries(count_);
    if (count_ > 0) memcpy(entries.data(), entries_.data(), count_ * sizeof(T));
    return entries;
  }

 private:
  uint32_t count_ = 0;
  std::string_view entries_;
};

// The entries of the list stream location names; false when it lies
// outside bytes or its count does not fit it.
template <typename T>
bool ReadList(std::string_view bytes, const LocationDescriptor& location, std::vector<T>* entries) {
  std::string_view stream;
  List<T> list;
  if (!Slice(bytes, location, &stream) || !list.Open(stream)) return false;
  *entries = list.All();
  return true;
}

// Whether the directory that header names lies wholly in bytes.
inline bool DirectoryFits(std::string_view bytes, const Header& header) {
  return header.stream_directory_rva <= bytes.size() &&
         header.number_of_streams <=
             (bytes.size() - header.stream_directory_rva) / sizeof(Directory);
}

}  // namespace crashkit::minidump

#endif  // CRASHKIT_MINIDUMP_MINIDUMP_BYTES_H_
