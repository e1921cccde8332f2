// Descriptor databases: where a descriptor pool finds the schema files it
// has not built yet.
//
// DescriptorDatabase answers by file name, by symbol and by extension with
// a whole FileDescriptorProto. EncodedDescriptorDatabase indexes serialized
// FileDescriptorProto bytes without copying them: Add parses each file once
// (aliasing the input, on a throw-away arena) and keeps only 32-bit offsets
// of the names into the caller's bytes; every find parses the stored bytes
// again into the caller's message, without reflection, so the finds can run
// while descriptors are being built.
//
// The generated pool's one instance holds every compiled-in schema file
// (DescriptorPool::GeneratedDatabase()). Neither class locks: every
// operation, the finds included (they merge freshly added entries into
// sorted arrays), must be serialized by the caller; the generated pool does
// so with its mutex. doc/descriptor_pool.md describes the index.
#ifndef TESSERA_DESCRIPTOR_DESCRIPTOR_DATABASE_H_
#define TESSERA_DESCRIPTOR_DESCRIPTOR_DATABASE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

class FileDescriptorProto;
class MessageLite;

class DescriptorDatabase {
 public:
  DescriptorDatabase() = default;
  DescriptorDatabase(const DescriptorDatabase&) = delete;
  DescriptorDatabase& operator=(const DescriptorDatabase&) = delete;
  virtual ~DescriptorDatabase() = default;

  // Each find fills `output` (a fresh message; its contents are unspecified
  // after a false answer) and reports whether a file was found and read.
  // Names are fully qualified without a leading ".".
  virtual bool FindFileByName(std::string_view filename, FileDescriptorProto* output) = 0;
  // The file that declares `symbol_name` or the top-level declaration that
  // encloses it ("pkg.Msg.field" finds the file of "pkg.Msg").
  virtual bool FindFileContainingSymbol(std::string_view symbol_name,
                                        FileDescriptorProto* output) = 0;
  virtual bool FindFileContainingExtension(std::string_view containing_type, int field_number,
                                           FileDescriptorProto* output) = 0;
  // Appends the extension numbers of `extendee_type` in ascending order;
  // false when there is none (the output is then untouched). Databases
  // that cannot enumerate answer false.
  virtual bool FindAllExtensionNumbers(std::string_view extendee_type, std::vector<int>* output);
  // Appends the full names of every top-level message type.
  virtual bool FindAllMessageNames(std::vector<std::string>* output);
  // Replaces `output` by the names of every file.
  virtual bool FindAllFileNames(std::vector<std::string>* output);
};

class EncodedDescriptorDatabase : public DescriptorDatabase {
 public:
  EncodedDescriptorDatabase();
  ~EncodedDescriptorDatabase() override;

  // Indexes one serialized FileDescriptorProto. The bytes are not copied:
  // they must outlive the database. False, after an ERROR line, when the
  // bytes do not parse, a length prefix is not minimal, the package or a
  // top-level name is invalid, the file name is taken, a symbol conflicts
  // with one already indexed (equal names, or one a dot prefix of the
  // other) or an extension (extendee, number) is taken; a failed Add leaves
  // nothing of the file in the index.
  bool Add(const void* encoded_file_descriptor, int size);

  bool FindFileByName(std::string_view filename, FileDescriptorProto* output) override;
  bool FindFileContainingSymbol(std::string_view symbol_name, FileDescriptorProto* output) override;
  bool FindFileContainingExtension(std::string_view containing_type, int field_number,
                                   FileDescriptorProto* output) override;
  bool FindAllExtensionNumbers(std::string_view extendee_type, std::vector<int>* output) override;
  bool FindAllMessageNames(std::vector<std::string>* output) override;
  bool FindAllFileNames(std::vector<std::string>* output) override;

  // The name of the file FindFileContainingSymbol would read, without
  // reading it.
  bool FindNameOfFileContainingSymbol(std::string_view symbol_name, std::string* output);

  class DescriptorIndex;

 private:
  std::unique_ptr<DescriptorIndex> index_;
};

// Parses `from` into `to` without reflection (after clearing it): true when
// the whole input parsed, ended exactly at its end and, when a generated
// parser flagged a missing required field, the message is initialized
// (otherwise its initialization error is logged at ERROR).
bool ParseNoReflection(std::string_view from, MessageLite& to);

}  // namespace tessera

#endif  // TESSERA_DESCRIPTOR_DESCRIPTOR_DATABASE_H_
