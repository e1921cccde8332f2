#include "tessera/io/zero_copy_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "keel/cord/cord.h"
#include "keel/log/check.h"
#include "keel/log/log.h"
#include "keel/strings/bytestream.h"

namespace tessera {
namespace io {

bool ZeroCopyInputStream::ReadCord(keel::Cord* cord, int count) {
  if (count < 1) return true;
  const void* data;
  int size;
  while (count > 0) {
    if (!Next(&data, &size) || size == 0) return false;
    if (size > count) {
      BackUp(size - count);
      size = count;
    }
    cord->Append(std::string_view(static_cast<const char*>(data),
                                  static_cast<size_t>(size)));
    count -= size;
  }
  return true;
}

bool ZeroCopyInputStream::ReadToByteSink(strings::ByteSink* sink, int count) {
  if (count < 1) return true;
  const void* data;
  int size;
  while (Next(&data, &size)) {
    if (size >= count) {
      sink->Append(static_cast<const char*>(data), static_cast<size_t>(count));
      BackUp(size - count);
      return true;
    }
    sink->Append(static_cast<const char*>(data), static_cast<size_t>(size));
    count -= size;
  }
  return false;
}

bool ZeroCopyOutputStream::WriteAliasedRaw(const void*, int) {
  LOG(FATAL) << "This ZeroCopyOutputStream doesn't support aliasing. "
                "Reaching here usually means a ZeroCopyOutputStream "
                "implementation bug.";
  return false;
}

bool ZeroCopyOutputStream::WriteCord(const keel::Cord& cord) {
  if (cord.empty()) return true;
  std::string flat;
  keel::CopyCordToString(cord, &flat);
  void* buffer;
  int buffer_size;
  if (!Next(&buffer, &buffer_size)) return false;
  size_t done = 0;
  while (true) {
    const size_t n = std::min(flat.size() - done, static_cast<size_t>(buffer_size));
    std::memcpy(buffer, flat.data() + done, n);
    done += n;
    if (done == flat.size()) {
      BackUp(buffer_size - static_cast<int>(n));
      return true;
    }
    if (!Next(&buffer, &buffer_size)) return false;
  }
}

}  // namespace io
}  // namespace tessera
