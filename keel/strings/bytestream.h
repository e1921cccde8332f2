// The byte-sink interface: a destination that bytes are appended to.
//
// Implementations decide thread-safety; a sink is normally used by one
// writer at a time. The cord sink is the implementation that gives the
// cord-specific operations a meaning; other sinks keep the defaults.
#ifndef KEEL_STRINGS_BYTESTREAM_H_
#define KEEL_STRINGS_BYTESTREAM_H_

#include <cstddef>
#include <string>

namespace strings {

class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  virtual ~ByteSink() = default;

  // Appends n bytes.
  virtual void Append(const char* bytes, size_t n) = 0;

  // Appends n bytes owned elsewhere; the sink calls deleter(arg) once it no
  // longer needs them. The default copies the bytes and releases at once.
  virtual void AppendAndTakeOwnership(char* bytes, size_t n,
                                      void (*deleter)(void*, const char*, size_t), void* arg) {
    Append(bytes, n);
    deleter(arg, bytes, n);
  }

  // The size of the chunks the sink prefers to be handed; 0 when it has no
  // preference.
  virtual size_t PreferredChunkSize() const { return 0; }

  // A buffer of at least min_capacity bytes for the next append; the writer
  // fills some prefix of it and passes that to Append. *result_capacity
  // receives its size. The default offers the writer's own scratch buffer,
  // which must hold at least min_capacity (>= 1) bytes.
  virtual char* GetAppendBuffer(size_t min_capacity, size_t desired_capacity_hint, char* scratch,
                                size_t scratch_capacity, size_t* result_capacity);

  // Pushes out what is buffered; the default has nothing to do.
  virtual void Flush() {}

  // An address that identifies the sink's implementation (a run-time type
  // test without RTTI); null for sinks that do not need one.
  virtual const void* TypeTag() const { return nullptr; }
};

// Appends to a caller's string, which must outlive the sink.
class StringByteSink final : public ByteSink {
 public:
  explicit StringByteSink(std::string* dest) : dest_(dest) {}
  void Append(const char* bytes, size_t n) override { dest_->append(bytes, n); }

 private:
  std::string* const dest_;
};

}  // namespace strings

#endif  // KEEL_STRINGS_BYTESTREAM_H_
