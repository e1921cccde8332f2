// The record of one compiled-in schema file and its registration at load.
//
// Every generated schema file defines one DescriptorTable and registers it
// from a static initialiser (AddDescriptorsRunner). Registration adds the
// file's dependencies first, then the file itself, to one process-wide list
// in that order; the descriptor database takes the files from there. Nothing
// is built or parsed at registration.
//
// Registration normally runs on the loading thread; the list is guarded by
// a mutex so that later registrations and readers on other threads are safe.

#ifndef TESSERA_DESCRIPTOR_GENERATED_FILE_REGISTRY_H_
#define TESSERA_DESCRIPTOR_GENERATED_FILE_REGISTRY_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "keel/base/call_once.h"

namespace tessera {

class EnumDescriptor;
class Message;
class ServiceDescriptor;
struct Metadata;

namespace internal {

struct TcParseTableBase;

// Where one message's rows lie in its file's u32 layout array.
struct MigrationSchema {
  int32_t offsets_index;
  int32_t has_bit_indices_index;
  int32_t inlined_string_indices_index;
  int32_t object_size;
};

// One per generated schema file; the generated code defines it as a
// constant, only `is_initialized` changes (when the file is added).
struct DescriptorTable {
  mutable bool is_initialized;
  bool is_eager;
  int32_t size;            // of the serialized FileDescriptorProto
  const char* descriptor;  // its bytes
  const char* filename;
  keel::once_flag* once;               // guards the lazy descriptor assignment
  const DescriptorTable* const* deps;  // imported files; an entry may be null
  int32_t num_deps;
  int32_t num_messages;
  const MigrationSchema* schemas;
  const Message* const* default_instances;
  const uint32_t* offsets;
  Metadata* file_level_metadata;
  const EnumDescriptor** file_level_enum_descriptors;
  const ServiceDescriptor** file_level_service_descriptors;
  // The parse table of each message (null for classes without one), so
  // that the run-time table generation can be checked against them.
  const TcParseTableBase* const* parse_tables;
};

// Adds `table` once: first its dependencies, then the table itself. A second
// table with the file name of one already added ends the process with
// "File is already registered: " and the name. `table` must outlive the
// process (generated tables are static).
void AddDescriptors(const DescriptorTable* table);

// The static initialiser of every generated schema file.
struct AddDescriptorsRunner {
  explicit AddDescriptorsRunner(const DescriptorTable* table) { AddDescriptors(table); }
};

// Every table added so far, dependencies before the files that import them.
std::vector<const DescriptorTable*> RegisteredDescriptorTables();

// The table added under `filename`, or null; read under the registry's
// mutex, so it is safe beside registrations on other threads.
const DescriptorTable* FindRegisteredDescriptorTable(std::string_view filename);

// Where the serialized files go: set once (by the descriptor pool, when its
// database is created), it is called at once for every file added so far,
// in order, and then for each later one, under the registry's mutex (so
// the hook must not register files itself). A later call replaces nothing.
using AddedFileHook = void (*)(const char* encoded_file_descriptor, int size);
void SetAddedFileHook(AddedFileHook hook);

}  // namespace internal
}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_GENERATED_FILE_REGISTRY_H_
