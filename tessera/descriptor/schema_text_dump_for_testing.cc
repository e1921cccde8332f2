// Writes the schema-language text of every compiled-in schema file (and of
// the files they import) under ROOT/text/<file name>, and the file's
// registered description bytes under ROOT/expected/<file name>.bin, for the
// round-trip test that compiles the text again (schema_text_round_trip_test.py).
//
//   schema_text_dump_for_testing ROOT
//
// Exit codes: 0 written, 1 bad usage, 2 a file missing from the generated
// pool, 3 a file that could not be written.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/descriptor/descriptor.h"
#include "tessera/descriptor/descriptor_database.h"
#include "tessera/descriptor/generated_file_registry.h"

namespace {

bool WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
    return 1;
  }
  const std::filesystem::path root = argv[1];
  const tessera::DescriptorPool* pool = tessera::DescriptorPool::generated_pool();

  std::vector<std::string> pending;
  std::set<std::string> seen;
  for (const tessera::internal::DescriptorTable* table :
       tessera::internal::RegisteredDescriptorTables()) {
    if (seen.insert(table->filename).second) pending.push_back(table->filename);
  }
  for (size_t i = 0; i < pending.size(); ++i) {
    const std::string name = pending[i];
    const tessera::FileDescriptor* file = pool->FindFileByName(name);
    if (file == nullptr) {
      std::fprintf(stderr, "not in the generated pool: %s\n", name.c_str());
      return 2;
    }
    for (int d = 0; d < file->dependency_count(); ++d) {
      if (seen.insert(file->dependency(d)->name()).second) {
        pending.push_back(file->dependency(d)->name());
      }
    }
    // The bytes as registered: a table's own, else the database's copy.
    std::string expected;
    if (const tessera::internal::DescriptorTable* table =
            tessera::internal::FindRegisteredDescriptorTable(name)) {
      expected.assign(table->descriptor, static_cast<size_t>(table->size));
    } else {
      tessera::FileDescriptorProto proto;
      if (!tessera::DescriptorPool::GeneratedDatabase()->FindFileByName(name, &proto)) return 2;
      expected = proto.SerializeAsString();
    }
    if (!WriteFile(root / "text" / name, file->DebugString()) ||
        !WriteFile(root / "expected" / (name + ".bin"), expected)) {
      std::fprintf(stderr, "cannot write under %s\n", root.c_str());
      return 3;
    }
  }
  return 0;
}
