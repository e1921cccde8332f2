// Hashing and equality of messages by their deterministic serialization.
//
// The metrics queue keys its histogram, summary and descriptor-counter
// entries by an optional details message; two details are the same key when
// their deterministic serializations are equal byte for byte, and the key's
// hash is a hash of those bytes. Neither function builds the serialization
// in a growing string: hashing needs no heap memory up to 1024 bytes and
// folds longer serializations in 1024-byte blocks; comparing needs no heap
// memory up to 512 bytes and one block of 512 + n bytes beyond, and stops at
// the first chunk that differs.
//
// Both functions compute (and so store) the messages' cached sizes: a
// message must not be used by another thread meanwhile. The hash is the
// base library's per-process hash: never store or send it.
#ifndef METRICSRECORDER_MESSAGE_HASHING_H_
#define METRICSRECORDER_MESSAGE_HASHING_H_

#include <cstdint>

#include "tessera/io/zero_copy_stream.h"
#include "tessera/wire/message_lite.h"

namespace drelm::orvik::metricsrecorder {

// The hash of the message's deterministic serialization; the base hash's
// seed for a message that serializes to no bytes. Equal serializations
// always give equal hashes.
uint64_t HashMessageBySerialization(const tessera::MessageLite& message);

// True when the deterministic serializations of `a` and `b` are equal.
// Messages of different byte sizes are unequal without being serialized.
bool MessageEqualsBySerialization(const tessera::MessageLite& a, const tessera::MessageLite& b);

// Writes the message with the sizes cached by a preceding ByteSizeLong
// through a coded stream over `stream`, with deterministic serialization on
// and aliasing when the stream allows it. False when the stream failed.
bool SerializeDeterministic(const tessera::MessageLite& message,
                            tessera::io::ZeroCopyOutputStream* stream);

}  // namespace drelm::orvik::metricsrecorder

#endif  // METRICSRECORDER_MESSAGE_HASHING_H_
