/*
 * Supplies the default bulk operations of the stream interfaces, built on Next and BackUp, so a
 * stream that implements those two can already fill or write cords and byte sinks. Each operation
 * copies chunk by chunk and backs up the part of the last chunk it did not use, which leaves the
 * stream exactly after the bytes transferred.
 */
#include "tessera/io/zero_copy_stream.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "keel/cord/cord.h"
#include "keel/cord/cord_buffer.h"
#include "keel/log/check.h"
#include "keel/log/log.h"
#include "keel/strings/bytestream.h"

namespace tessera {
namespace io {

bool ZeroCopyInputStream::ReadCord(keel::Cord* cord, int count) {
  // Also keeps a negative count out of the size_t conversion below.
  if (count < 1) return true;
  const size_t wanted = static_cast<size_t>(count);
  keel::CordBuffer buffer = !cord->empty() ? cord->GetAppendBuffer(wanted, 16)
                            : wanted < 16  ? keel::CordBuffer()
                                           : keel::CordBuffer::CreateWithDefaultLimit(wanted);
  const void* data;
  int size;
  while (count > 0) {
    if (!Next(&data, &size) || size <= 0) {
      // Bytes copied so far are still in the buffer, so it is appended before failing too.
      cord->Append(std::move(buffer));
      return false;
    }
    // With 10 bytes wanted and chunks of 4, the third chunk has 2 bytes too many and gives them
    // back.
    if (size > count) {
      BackUp(size - count);
      size = count;
    }
    count -= size;
    const char* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(size);
    while (left > 0) {
      if (buffer.available().empty()) {
        cord->Append(std::move(buffer));
        // count already excludes this chunk, so the sum is what remains to be copied.
        buffer = keel::CordBuffer::CreateWithDefaultLimit(left + static_cast<size_t>(count));
      }
      const std::span<char> room = buffer.available_up_to(left);
      std::memcpy(room.data(), p, room.size());
      buffer.IncreaseLengthBy(room.size());
      p += room.size();
      left -= room.size();
    }
  }
  cord->Append(std::move(buffer));
  return true;
}

bool ZeroCopyInputStream::ReadToByteSink(strings::ByteSink* sink, int count) {
  if (count < 1) return true;
  const void* data;
  int size;
  while (Next(&data, &size)) {
    // An exact fit ends here too, without asking for another chunk.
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
  // Returns before Next, so writing nothing succeeds even on a full stream.
  if (cord.empty()) return true;
  void* buffer;
  int buffer_size;
  if (!Next(&buffer, &buffer_size)) return false;
  for (std::string_view chunk : cord.Chunks()) {
    while (!chunk.empty()) {
      if (buffer_size <= 0) {
        if (!Next(&buffer, &buffer_size)) return false;
        continue;
      }
      const size_t n = std::min(chunk.size(), static_cast<size_t>(buffer_size));
      std::memcpy(buffer, chunk.data(), n);
      buffer = static_cast<char*>(buffer) + n;
      buffer_size -= static_cast<int>(n);
      chunk.remove_prefix(n);
    }
  }
  // A lent chunk counts as written in full until its unused tail is returned.
  BackUp(buffer_size);
  return true;
}

}  // namespace io
}  // namespace tessera
