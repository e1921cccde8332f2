// Zero-copy streams: the byte sources and sinks under all binary parsing and
// serialization. Streams lend their own memory instead of copying into the
// caller's: an input stream hands out chunks to read (Next), an output stream
// chunks to fill, and either takes back the unused tail of the last chunk
// (BackUp). A stream is used by one thread at a time; none has a lock.
#ifndef TESSERA_IO_ZERO_COPY_STREAM_H_
#define TESSERA_IO_ZERO_COPY_STREAM_H_

#include <cstdint>

namespace keel {
class Cord;
}  // namespace keel
namespace strings {
class ByteSink;
}  // namespace strings

namespace tessera {
namespace io {

class ZeroCopyInputStream {
 public:
  ZeroCopyInputStream() = default;
  virtual ~ZeroCopyInputStream() = default;
  ZeroCopyInputStream(const ZeroCopyInputStream&) = delete;
  ZeroCopyInputStream& operator=(const ZeroCopyInputStream&) = delete;

  // Lends the next chunk (which may be empty); false at the end or on error.
  // The chunk stays valid until the next call on the stream.
  virtual bool Next(const void** data, int* size) = 0;
  // Gives back the last `count` bytes of the chunk from the last Next; the
  // next Next returns them again.
  virtual void BackUp(int count) = 0;
  // Skips `count` bytes; false when the stream ended first.
  virtual bool Skip(int count) = 0;
  // Bytes handed out so far, minus bytes backed up.
  virtual int64_t ByteCount() const = 0;
  // Appends the next `count` bytes to `cord`; false when fewer were left
  // (what there was is appended).
  virtual bool ReadCord(keel::Cord* cord, int count);
  // True for streams over memory that outlives them (array and cord input).
  virtual bool IsBackedByStableMemory() const { return false; }
  // Appends the next `count` bytes to `sink`; false when fewer were left.
  virtual bool ReadToByteSink(strings::ByteSink* sink, int count);
};

class ZeroCopyOutputStream {
 public:
  ZeroCopyOutputStream() = default;
  virtual ~ZeroCopyOutputStream() = default;
  ZeroCopyOutputStream(const ZeroCopyOutputStream&) = delete;
  ZeroCopyOutputStream& operator=(const ZeroCopyOutputStream&) = delete;

  // Lends the next writable chunk; all of it counts as written until backed
  // up. False when the stream cannot take more.
  virtual bool Next(void** data, int* size) = 0;
  // Un-writes the last `count` bytes of the chunk from the last Next.
  virtual void BackUp(int count) = 0;
  // Bytes written so far.
  virtual int64_t ByteCount() const = 0;
  // Writes `size` bytes by reference; only for streams that allow aliasing
  // (the bytes must outlive the stream's use of them). The default ends the
  // process.
  virtual bool WriteAliasedRaw(const void* data, int size);
  virtual bool AllowsAliasing() const { return false; }
  // Writes a cord; the default copies it through Next.
  virtual bool WriteCord(const keel::Cord& cord);
  // No output stream of the system answers true.
  virtual bool ReservedCapability() const { return false; }
};

}  // namespace io
}  // namespace tessera

#endif  // TESSERA_IO_ZERO_COPY_STREAM_H_
