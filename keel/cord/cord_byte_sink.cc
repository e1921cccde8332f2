/*
 * Forwards sink writes to a cord, copying plain appends and wrapping handed-over bytes in an
 * external node that calls the deleter on release.
 */
#include "keel/cord/cord_byte_sink.h"

#include <string_view>

#include "keel/cord/internal/cord_rep.h"

namespace strings {
namespace {

// Just the address is used, as one identity shared by all cord sinks.
const char kCordByteSinkTag = 0;

}  // namespace

void CordByteSink::Append(const char* bytes, size_t n) {
  dest_->Append(std::string_view(bytes, n));
}

void CordByteSink::AppendAndTakeOwnership(char* bytes, size_t n,
                                          void (*deleter)(void*, const char*, size_t), void* arg) {
  if (n == 0) {
    deleter(arg, bytes, n);
    return;
  }
  dest_->contents_.AppendTree(keel::cord_internal::NewExternalRep(
      std::string_view(bytes, n),
      [deleter, arg](std::string_view data) { deleter(arg, data.data(), data.size()); }));
}

const void* CordByteSink::TypeTag() const { return &kCordByteSinkTag; }

}  // namespace strings
