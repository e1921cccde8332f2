// strings::CordByteSink: a byte sink that appends to a cord.
//
// Bytes handed over with AppendAndTakeOwnership become a chunk of the cord
// without a copy. The sink belongs to one writer; the cord must outlive it.
#ifndef KEEL_CORD_CORD_BYTE_SINK_H_
#define KEEL_CORD_CORD_BYTE_SINK_H_

#include <cstddef>

#include "keel/cord/cord.h"
#include "keel/strings/bytestream.h"

namespace strings {

class CordByteSink final : public ByteSink {
 public:
  explicit CordByteSink(keel::Cord* dest) : dest_(dest) {}

  void Append(const char* bytes, size_t n) override;
  // With 0 bytes `deleter(arg, bytes, 0)` runs at once; otherwise it runs
  // when the cord lets go of the bytes.
  void AppendAndTakeOwnership(char* bytes, size_t n, void (*deleter)(void*, const char*, size_t),
                              void* arg) override;
  size_t PreferredChunkSize() const override { return 512; }
  void Flush() override {}
  // Identifies cord sinks.
  const void* TypeTag() const override;

 private:
  keel::Cord* const dest_;
};

}  // namespace strings

#endif  // KEEL_CORD_CORD_BYTE_SINK_H_
