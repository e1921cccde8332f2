/*
 * Indexes serialized file descriptors so that a file can be found by its name, by a symbol in it
 * or by an extension it declares, and is parsed in full only when asked for. Add parses the bytes
 * with aliasing, rejects conflicts and keeps names as offsets into the caller's buffer, which must
 * therefore outlive the index unchanged. New entries collect in B-trees; the next keyed lookup
 * merges them into sorted arrays and searches those, so lookups change state too. Comparators
 * decode names through the file records, so a record must be complete before its symbols are
 * inserted.
 */
#include "tessera/descriptor/descriptor_database.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "keel/container/btree_set.h"
#include "keel/log/log.h"
#include "keel/strings/ascii.h"
#include "keel/strings/str_cat.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/descriptor/aliased_descriptor.h"
#include "tessera/io/coded_stream.h"
#include "tessera/wire/message_lite.h"
#include "tessera/wire/parse_context.h"

namespace tessera {

// These defaults serve databases that cannot enumerate: they leave the output alone and return
// false. For extension numbers, the encoded database below also returns false when it finds none.
bool DescriptorDatabase::FindAllExtensionNumbers(std::string_view, std::vector<int>*) {
  return false;
}
bool DescriptorDatabase::FindAllMessageNames(std::vector<std::string>*) { return false; }
bool DescriptorDatabase::FindAllFileNames(std::vector<std::string>*) { return false; }

bool ParseNoReflection(std::string_view from, MessageLite& to) {
  // Callers may reuse one message for several parses, so leftovers have to go first.
  to.Clear();
  const char* ptr;
  // The context's constructor sets ptr to the start of the input; until then it holds no value.
  internal::ParseContext ctx(io::CodedInputStream::GetDefaultRecursionLimit(), false, &ptr, from);
  ptr = to._InternalParse(ptr, &ctx);
  // A null pointer means malformed data. The second test rejects input whose parse stopped before
  // the end of the bytes.
  if (ptr == nullptr || !ctx.EndedAtLimit()) return false;
  // The flag raised during parsing is only a hint. When it is clear, the full check is skipped;
  // when it is set, IsInitialized() decides, and only a real gap is logged.
  if (!ctx.missing_required_fields()) return true;
  if (to.IsInitialized()) return true;
  to.LogInitializationErrorMessage();
  return false;
}

// The index: one record per file and, per kind of key, a B-tree of entries
// added since the last lookup and a sorted array of the older ones. Every
// kept string is an offset into the file's own bytes.
class EncodedDescriptorDatabase::DescriptorIndex {
 public:
  // Offset of a string's length prefix from the start of its file's bytes;
  // -1 is the empty string.
  using EncodedString = int32_t;

  // The bytes are borrowed, never freed here. Offsets in a record count from data, so they mean
  // nothing without the file they belong to.
  struct FileEntry {
    const char* data;
    int32_t size;
    EncodedString package;
    EncodedString name;  // answers FindNameOfFileContainingSymbol without a search
  };
  struct FileNameEntry {
    int32_t file_index;
    EncodedString name;
  };
  // Holds only the short name; the package comes from the file's record. A symbol's full name is
  // thus not stored anywhere in one piece.
  struct SymbolEntry {
    int32_t file_index;
    EncodedString name;
  };
  struct ExtensionEntry {
    int32_t file_index;
    EncodedString extendee;  // keeps its leading '.'
    int32_t number;
  };
  // One entry is kept per file, symbol and extension, so entry size sets the memory cost of the
  // index. A field that makes an entry grow stops the build here.
  static_assert(sizeof(FileNameEntry) == 8);
  static_assert(sizeof(SymbolEntry) == 8);
  static_assert(sizeof(ExtensionEntry) == 12);

  // The transparent overloads let the trees and arrays be searched with a plain string, which has
  // no file to take an offset from.
  struct NameCompare {
    using is_transparent = void;
    const DescriptorIndex* index;
    bool operator()(const FileNameEntry& a, const FileNameEntry& b) const {
      return index->Name(a) < index->Name(b);
    }
    bool operator()(const FileNameEntry& a, std::string_view b) const { return index->Name(a) < b; }
    bool operator()(std::string_view a, const FileNameEntry& b) const { return a < index->Name(b); }
  };

  // A full name as its pieces: package, "." and short name (or the short
  // name alone, or a lookup key alone). A short name may be empty: in
  // package p it still spells "p.".
  struct NameParts {
    std::string_view first;
    std::string_view second;
    bool joined = false;  // false: the name is `first` alone

    size_t size() const { return joined ? first.size() + 1 + second.size() : first.size(); }
    // This name is `key`, or a dot prefix of it.
    bool EqualsOrDotPrefixOf(std::string_view key) const {
      // The length test comes first and keeps the later subscripts within the key. For package foo
      // and name Bar, n is 7: the key "foo.Bar.baz" has a dot at 7 and matches, while "foo.Barn"
      // has an n there and does not.
      const size_t n = size();
      if (key.size() < n || (key.size() > n && key[n] != '.')) return false;
      if (key.substr(0, first.size()) != first) return false;
      return !joined ||
             (key[first.size()] == '.' && key.substr(first.size() + 1, second.size()) == second);
    }
  };

  // x against y.first + "." + y.second (y.first alone when not joined),
  // byte-wise, after `skip` bytes of y.first.
  static int CompareJoined(std::string_view x, const NameParts& y, size_t skip) {
    // The skip may equal the length of y.first, which leaves an empty rest; a larger one would
    // throw. CompareShorterFirst keeps within this because y.first is longer than the part it
    // skips.
    const std::string_view y1 = y.first.substr(skip);
    const size_t n = std::min(x.size(), y1.size());
    const int c = x.substr(0, n).compare(y1.substr(0, n));
    if (c != 0) return c;
    if (x.size() < y1.size()) return -1;
    // x is used up exactly where y goes on with its dot, so x is a proper prefix and sorts first.
    if (x.size() == y1.size()) return y.joined ? -1 : 0;
    if (!y.joined) return 1;
    // Compared as unsigned, as string_view does it. With a signed char, bytes from 0x80 up would
    // sort before the dot and the order would contradict itself.
    const unsigned char xc = static_cast<unsigned char>(x[y1.size()]);
    if (xc != '.') return xc < '.' ? -1 : 1;
    return x.substr(y1.size() + 1).compare(y.second);
  }

  // a against b, where a's first part is a proper prefix of b's.
  static int CompareShorterFirst(const NameParts& a, const NameParts& b) {
    // Without a second part, a is itself a proper prefix of b's name. Otherwise a's next byte is
    // its joining dot, set against b's byte at that place. For foo + Bar against foo.Bar + Baz
    // that byte is a dot too, and CompareJoined sees "Bar" end before ".Baz", so a is smaller.
    if (!a.joined) return -1;
    const unsigned char bc = static_cast<unsigned char>(b.first[a.first.size()]);
    if (bc != '.') return '.' < bc ? -1 : 1;
    return CompareJoined(a.second, b, a.first.size() + 1);
  }

  // Full names compared byte-wise: the first parts (the package, or the
  // whole name) on their common length decide when they differ; equal first
  // parts leave it to the short names; only otherwise the pieces are
  // compared as the full names they spell.
  struct SymbolCompare {
    using is_transparent = void;
    const DescriptorIndex* index;

    NameParts Parts(const SymbolEntry& e) const {
      const std::string_view package = index->Package(e.file_index);
      const std::string_view name = index->Decode(e.file_index, e.name);
      if (package.empty()) return {name, std::string_view(), false};
      return {package, name, true};
    }
    // A lookup key is never split, as nothing tells where its package ends; the comparison copes
    // with pieces cut at different places.
    static NameParts Parts(std::string_view key) { return {key, std::string_view(), false}; }
    template <typename A, typename B>
    bool Less(const A& a, const B& b) const {
      const NameParts pa = Parts(a);
      const NameParts pb = Parts(b);
      const size_t common = std::min(pa.first.size(), pb.first.size());
      const int c = pa.first.substr(0, common).compare(pb.first.substr(0, common));
      if (c != 0) return c < 0;
      if (pa.first.size() == pb.first.size()) {
        // A name alone sorts before itself followed by ".".
        if (pa.joined != pb.joined) return pb.joined;
        return pa.second < pb.second;
      }
      if (pa.first.size() < pb.first.size()) return CompareShorterFirst(pa, pb) < 0;
      // The operands are swapped to put the shorter first part in front, so the sign is read the
      // other way round.
      return CompareShorterFirst(pb, pa) > 0;
    }
    static std::string FullName(const NameParts& parts) {
      if (!parts.joined) return std::string(parts.first);
      return keel::StrCat(parts.first, ".", parts.second);
    }
    bool operator()(const SymbolEntry& a, const SymbolEntry& b) const { return Less(a, b); }
    bool operator()(const SymbolEntry& a, std::string_view b) const { return Less(a, b); }
    bool operator()(std::string_view a, const SymbolEntry& b) const { return Less(a, b); }
  };

  // Extendees without their leading '.', then numbers.
  struct ExtensionKey {
    std::string_view extendee;
    int32_t number;
  };
  struct ExtensionCompare {
    using is_transparent = void;
    const DescriptorIndex* index;
    ExtensionKey Key(const ExtensionEntry& e) const {
      // AddExtension admits only extendees that begin with a dot, so there is a byte to drop. The
      // entry keeps the dot because its offset must point at the string as it lies in the file.
      return {index->Decode(e.file_index, e.extendee).substr(1), e.number};
    }
    static ExtensionKey Key(const ExtensionKey& k) { return k; }
    template <typename A, typename B>
    bool Less(const A& a, const B& b) const {
      const ExtensionKey ka = Key(a);
      const ExtensionKey kb = Key(b);
      if (ka.extendee != kb.extendee) return ka.extendee < kb.extendee;
      return ka.number < kb.number;
    }
    bool operator()(const ExtensionEntry& a, const ExtensionEntry& b) const { return Less(a, b); }
    bool operator()(const ExtensionEntry& a, const ExtensionKey& b) const { return Less(a, b); }
    bool operator()(const ExtensionKey& a, const ExtensionEntry& b) const { return Less(a, b); }
  };

  // The comparators hold this object's address, so an index must stay where it was built: a copied
  // or moved tree would go on decoding through the old one.
  DescriptorIndex()
      : by_name_(NameCompare{this}),
        by_symbol_(SymbolCompare{this}),
        by_extension_(ExtensionCompare{this}) {}

  bool AddFile(const internal::AliasedFileDescriptorProto& file, const char* data, int size);

  // The (bytes, size) of the file found, if any.
  std::optional<std::pair<const char*, int>> FindFile(std::string_view filename);
  // Also answers for names inside a symbol: "foo.Bar.baz" leads to the file that declares foo.Bar,
  // without a check that baz exists there.
  std::optional<std::pair<const char*, int>> FindSymbol(std::string_view name) {
    const SymbolEntry* entry = FindSymbolEntry(name);
    if (entry == nullptr) return std::nullopt;
    const FileEntry& f = files_[static_cast<size_t>(entry->file_index)];
    return std::make_pair(f.data, f.size);
  }
  // The view points into the file's own bytes, and no parse is needed to produce it.
  std::optional<std::string_view> FindNameOfSymbolFile(std::string_view name) {
    const SymbolEntry* entry = FindSymbolEntry(name);
    if (entry == nullptr) return std::nullopt;
    return Decode(entry->file_index, files_[static_cast<size_t>(entry->file_index)].name);
  }
  std::optional<std::pair<const char*, int>> FindExtension(std::string_view extendee, int number);
  bool FindAllExtensionNumbers(std::string_view extendee, std::vector<int>* output);
  void FindAllFileNames(std::vector<std::string>* output);
  void FindAllMessageNames(std::vector<std::string>* output);

  // There is no bounds check here. Stored offsets are those that Encode has verified, and new ones
  // must come from it as well.
  std::string_view Decode(int32_t file_index, EncodedString offset) const {
    if (offset < 0) return std::string_view();
    const FileEntry& f = files_[static_cast<size_t>(file_index)];
    const char* p = f.data + offset;
    uint32_t length;
    p = internal::VarintParse(p, &length);
    return std::string_view(p, length);
  }
  std::string_view Package(int32_t file_index) const {
    return Decode(file_index, files_[static_cast<size_t>(file_index)].package);
  }
  std::string_view Name(const FileNameEntry& e) const { return Decode(e.file_index, e.name); }
  std::string FullName(const SymbolEntry& e) const {
    return SymbolCompare::FullName(SymbolCompare{this}.Parts(e));
  }

 private:
  // The offset of `view`'s length prefix, checked by decoding it again: a
  // non-minimal prefix or a view outside the file yields none.
  std::optional<EncodedString> Encode(std::string_view view) const;

  bool AddSymbol(std::string_view name);
  bool AddNestedExtensions(std::string_view filename,
                           const internal::AliasedDescriptorProto& message);
  bool AddExtension(std::string_view filename, const internal::AliasedFieldDescriptorProto& field);
  const SymbolEntry* FindSymbolEntry(std::string_view name);
  // Takes out everything the newest file added (a failed AddFile).
  void RemoveNewestFile();
  void EnsureFlat();

  int32_t newest() const { return static_cast<int32_t>(files_.size()) - 1; }

  // Entries refer to files by position, so records are added and removed only at the end.
  std::vector<FileEntry> files_;
  // In each pair of tree and array a key is in at most one of the two. Adding has to search both,
  // because the tree knows only what came since the last merge.
  keel::btree_set<FileNameEntry, NameCompare> by_name_;
  std::vector<FileNameEntry> by_name_flat_;
  keel::btree_set<SymbolEntry, SymbolCompare> by_symbol_;
  std::vector<SymbolEntry> by_symbol_flat_;
  keel::btree_set<ExtensionEntry, ExtensionCompare> by_extension_;
  std::vector<ExtensionEntry> by_extension_flat_;
};

namespace {

// Only the characters are checked; an empty name passes. The conflict search relies on this set:
// the dot sorts before every other allowed character, so nothing can fall between foo and the
// names that begin with "foo.". A hyphen, which sorts lower, would break that.
bool ValidName(std::string_view name) {
  for (char c : name) {
    if (c != '.' && c != '_' && !keel::ascii_isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `a` is a dot prefix of `b`: b begins with a followed by '.'.
bool IsDotPrefix(std::string_view a, std::string_view b) {
  return b.size() > a.size() && b[a.size()] == '.' && b.substr(0, a.size()) == a;
}

// Counts seven bits per byte: 127 takes one byte, 128 and 300 take two.
size_t VarintSize(size_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

std::optional<EncodedDescriptorDatabase::DescriptorIndex::EncodedString>
EncodedDescriptorDatabase::DescriptorIndex::Encode(std::string_view view) const {
  // An empty string may have no place in the bytes at all, so it gets its own marker instead of an
  // offset.
  if (view.empty()) return -1;
  // Works for the newest file only, whose record must already be in files_.
  const FileEntry& f = files_.back();
  const char* begin = f.data;
  const char* end = f.data + f.size;
  const size_t prefix = VarintSize(view.size());
  // Makes sure that both the prefix and the text lie within the file before anything is read.
  if (view.data() < begin + prefix || view.data() + view.size() > end) return std::nullopt;
  const char* at = view.data() - prefix;
  uint32_t length;
  const char* value = internal::VarintParse(at, &length);
  // With a three-byte name at offset 12, the prefix is taken to be the byte at 11 and must read 3.
  // Were the length written in two bytes, 0x83 0x00, the byte at 11 would read 0 and the name is
  // refused.
  if (value != view.data() || length != view.size()) return std::nullopt;
  return static_cast<EncodedString>(at - begin);
}

bool EncodedDescriptorDatabase::DescriptorIndex::AddFile(
    const internal::AliasedFileDescriptorProto& file, const char* data, int size) {
  // The record goes in first because Encode, the comparators and newest() all look at it. From
  // here on, each failure has to leave through fail(), or a half-indexed file would remain.
  files_.push_back(FileEntry{data, size, -1, -1});
  auto fail = [this] {
    RemoveNewestFile();
    return false;
  };
  const std::string_view package = file.package();
  if (!ValidName(package)) {
    LOG(ERROR) << "Invalid package name: " << package;
    return fail();
  }
  const std::optional<EncodedString> encoded_package = Encode(package);
  const std::optional<EncodedString> encoded_name = Encode(file.name());
  if (!encoded_package.has_value() || !encoded_name.has_value()) {
    LOG(ERROR) << "Invalid file descriptor data passed to EncodedDescriptorDatabase::Add().";
    return fail();
  }
  // Has to happen before the first AddSymbol: SymbolCompare reads the package from this record,
  // and a later change would alter the order of names already in the tree.
  files_.back().package = *encoded_package;
  files_.back().name = *encoded_name;

  const FileNameEntry name_entry{newest(), *encoded_name};
  const std::string_view filename = file.name();
  // The older file of the same name is untouched by the failure, as removal goes by file index and
  // not by name.
  if (by_name_.contains(filename) ||
      std::binary_search(by_name_flat_.begin(), by_name_flat_.end(), filename, NameCompare{this})) {
    LOG_FIRST_N(ERROR, 100) << "File already exists in database: " << filename;
    return fail();
  }
  by_name_.insert(name_entry);

  // Only top-level names become symbols; nested ones are found through the dot prefix of their
  // outer message. Extensions declared inside messages still need entries of their own, hence the
  // walk.
  for (const internal::AliasedDescriptorProto& message : file.message_type()) {
    if (!AddSymbol(message.name()) || !AddNestedExtensions(filename, message)) return fail();
  }
  for (const internal::AliasedEnumDescriptorProto& e : file.enum_type()) {
    if (!AddSymbol(e.name())) return fail();
  }
  // A top-level extension is found in two ways: by its own name and by the pair of extendee and
  // number.
  for (const internal::AliasedFieldDescriptorProto& ext : file.extension()) {
    if (!AddSymbol(ext.name()) || !AddExtension(filename, ext)) return fail();
  }
  for (const internal::AliasedServiceDescriptorProto& s : file.service()) {
    if (!AddSymbol(s.name())) return fail();
  }
  return true;
}

bool EncodedDescriptorDatabase::DescriptorIndex::AddSymbol(std::string_view name) {
  const std::optional<EncodedString> encoded = Encode(name);
  if (!encoded.has_value()) {
    LOG(ERROR) << "Invalid file descriptor data passed to EncodedDescriptorDatabase::Add().";
    return false;
  }
  const SymbolEntry entry{newest(), *encoded};
  const std::string full_name = FullName(entry);
  if (!ValidName(name)) {
    LOG(ERROR) << "Invalid symbol name: " << full_name;
    return false;
  }
  const SymbolCompare compare{this};
  // The neighbours in order: a conflict is an equal name or a dot prefix
  // either way, and dot-prefixed names sort right after their prefix.
  auto conflicts = [&](const SymbolEntry* before, const SymbolEntry* after) -> const SymbolEntry* {
    // upper_bound puts an equal name just before the new one. Looking one step back is enough for
    // prefixes too: if foo is stored, a stored name between foo and foo.Bar would begin with
    // "foo." and would have been refused already. In the other direction, adding foo when foo.Bar
    // exists finds foo.Bar right after it.
    if (before != nullptr) {
      const std::string other = FullName(*before);
      if (other == full_name || IsDotPrefix(other, full_name)) return before;
    }
    if (after != nullptr && IsDotPrefix(full_name, FullName(*after))) return after;
    return nullptr;
  };
  const auto tree_after = by_symbol_.upper_bound(std::string_view(full_name));
  const SymbolEntry* conflict =
      conflicts(tree_after == by_symbol_.begin() ? nullptr : &*std::prev(tree_after),
                tree_after == by_symbol_.end() ? nullptr : &*tree_after);
  if (conflict == nullptr) {
    // The array holds symbols merged by earlier lookups and needs the same test of neighbours.
    const auto flat_after = std::upper_bound(by_symbol_flat_.begin(), by_symbol_flat_.end(),
                                             std::string_view(full_name), compare);
    conflict = conflicts(flat_after == by_symbol_flat_.begin() ? nullptr : &*std::prev(flat_after),
                         flat_after == by_symbol_flat_.end() ? nullptr : &*flat_after);
  }
  if (conflict != nullptr) {
    LOG(ERROR) << "Symbol name \"" << full_name << "\" conflicts with the existing symbol \""
               << FullName(*conflict) << "\".";
    return false;
  }
  // The iterator is still valid as an insertion hint, because the tree has not changed since the
  // search.
  by_symbol_.insert(tree_after, entry);
  return true;
}

// Goes through all levels of nesting and fills the extension index only; it adds no symbols. The
// first failure stops the walk, and AddFile then takes back what was inserted.
bool EncodedDescriptorDatabase::DescriptorIndex::AddNestedExtensions(
    std::string_view filename, const internal::AliasedDescriptorProto& message) {
  for (const internal::AliasedDescriptorProto& nested : message.nested_type()) {
    if (!AddNestedExtensions(filename, nested)) return false;
  }
  for (const internal::AliasedFieldDescriptorProto& ext : message.extension()) {
    if (!AddExtension(filename, ext)) return false;
  }
  return true;
}

bool EncodedDescriptorDatabase::DescriptorIndex::AddExtension(
    std::string_view filename, const internal::AliasedFieldDescriptorProto& field) {
  const std::string_view extendee = field.extendee();
  // A relative extendee cannot serve as a key; the file is still valid.
  if (extendee.empty() || extendee[0] != '.') return true;
  const std::optional<EncodedString> encoded = Encode(extendee);
  if (!encoded.has_value()) {
    LOG(ERROR) << "Invalid file descriptor data passed to EncodedDescriptorDatabase::Add().";
    return false;
  }
  const ExtensionEntry entry{newest(), *encoded, field.number()};
  // The key drops the dot to match what ExtensionCompare makes of stored entries; with the dot
  // left on, no duplicate would ever be found.
  const ExtensionKey key{extendee.substr(1), field.number()};
  if (by_extension_.contains(key) ||
      std::binary_search(by_extension_flat_.begin(), by_extension_flat_.end(), key,
                         ExtensionCompare{this})) {
    LOG_FIRST_N(ERROR, 100) << "Extension conflicts with extension already in database: extend "
                            << extendee << " { " << field.name() << " = " << field.number()
                            << " } from: " << filename;
    return false;
  }
  by_extension_.insert(entry);
  return true;
}

// The record is removed last: entries still in a tree are decoded through it whenever the tree
// compares them.
void EncodedDescriptorDatabase::DescriptorIndex::RemoveNewestFile() {
  const int32_t file = newest();
  // Entries of the newest file can only be in the trees: arrays are filled
  // by lookups, and a lookup cannot run inside Add.
  keel::erase_if(by_name_, [file](const FileNameEntry& e) { return e.file_index == file; });
  keel::erase_if(by_symbol_, [file](const SymbolEntry& e) { return e.file_index == file; });
  keel::erase_if(by_extension_, [file](const ExtensionEntry& e) { return e.file_index == file; });
  files_.pop_back();
}

namespace {

template <typename Tree, typename Entry>
void MergeIntoFlat(Tree& tree, std::vector<Entry>& flat) {
  // With nothing new to merge a lookup pays only for this test, so the cost of merging falls on
  // the first lookup after an Add.
  if (tree.empty()) return;
  std::vector<Entry> merged;
  merged.reserve(tree.size() + flat.size());
  // On equal keys (which the invariants rule out) the tree's entry first.
  std::merge(tree.begin(), tree.end(), flat.begin(), flat.end(), std::back_inserter(merged),
             tree.key_comp());
  // The tree is emptied only after its entries are in the array; the old array is freed with the
  // local vector.
  flat.swap(merged);
  tree.clear();
}

}  // namespace

// Each keyed lookup starts here, since it searches the arrays alone. A merge replaces an array's
// storage, so pointers into it from an earlier lookup become invalid.
void EncodedDescriptorDatabase::DescriptorIndex::EnsureFlat() {
  files_.shrink_to_fit();
  MergeIntoFlat(by_name_, by_name_flat_);
  MergeIntoFlat(by_symbol_, by_symbol_flat_);
  MergeIntoFlat(by_extension_, by_extension_flat_);
}

std::optional<std::pair<const char*, int>> EncodedDescriptorDatabase::DescriptorIndex::FindFile(
    std::string_view filename) {
  EnsureFlat();
  const auto it =
      std::lower_bound(by_name_flat_.begin(), by_name_flat_.end(), filename, NameCompare{this});
  // lower_bound yields the first name not less than the one sought, which may be a different name.
  if (it == by_name_flat_.end() || Name(*it) != filename) return std::nullopt;
  const FileEntry& f = files_[static_cast<size_t>(it->file_index)];
  return std::make_pair(f.data, f.size);
}

const EncodedDescriptorDatabase::DescriptorIndex::SymbolEntry*
EncodedDescriptorDatabase::DescriptorIndex::FindSymbolEntry(std::string_view name) {
  EnsureFlat();
  // Steps back from the first greater entry to the last one not greater. With foo.Bar and foo.Qux
  // stored, "foo.Bar.baz" lands on foo.Bar and matches as a prefix; "foo.Cat" lands there too but
  // is refused by the check.
  auto it =
      std::upper_bound(by_symbol_flat_.begin(), by_symbol_flat_.end(), name, SymbolCompare{this});
  // Covers an empty array and a name that sorts before all entries; stepping back would leave the
  // array.
  if (it == by_symbol_flat_.begin()) return nullptr;
  --it;
  if (!SymbolCompare{this}.Parts(*it).EqualsOrDotPrefixOf(name)) return nullptr;
  return &*it;
}

std::optional<std::pair<const char*, int>>
EncodedDescriptorDatabase::DescriptorIndex::FindExtension(std::string_view extendee, int number) {
  // The extendee is expected without a leading dot, as the keys are compared that way.
  EnsureFlat();
  const ExtensionCompare compare{this};
  const auto it = std::lower_bound(by_extension_flat_.begin(), by_extension_flat_.end(),
                                   ExtensionKey{extendee, number}, compare);
  if (it == by_extension_flat_.end()) return std::nullopt;
  const ExtensionKey found = compare.Key(*it);
  if (found.extendee != extendee || found.number != number) return std::nullopt;
  const FileEntry& f = files_[static_cast<size_t>(it->file_index)];
  return std::make_pair(f.data, f.size);
}

bool EncodedDescriptorDatabase::DescriptorIndex::FindAllExtensionNumbers(std::string_view extendee,
                                                                         std::vector<int>* output) {
  EnsureFlat();
  const ExtensionCompare compare{this};
  bool found = false;
  // Entries of one extendee are adjacent and ordered by number, so the scan starts at the first
  // and ends where the extendee changes. Numbers come out ascending and are appended to what
  // output already holds.
  for (auto it = std::lower_bound(by_extension_flat_.begin(), by_extension_flat_.end(),
                                  ExtensionKey{extendee, 0}, compare);
       it != by_extension_flat_.end() && compare.Key(*it).extendee == extendee; ++it) {
    output->push_back(it->number);
    found = true;
  }
  return found;
}

void EncodedDescriptorDatabase::DescriptorIndex::FindAllFileNames(
    std::vector<std::string>* output) {
  // Replaces the old contents of output, unlike the other two listings, which append. Tree and
  // array are read as they are, without a merge, so the names come in two sorted runs and not in
  // one overall order.
  output->resize(by_name_.size() + by_name_flat_.size());
  size_t i = 0;
  for (const FileNameEntry& e : by_name_) (*output)[i++] = std::string(Name(e));
  for (const FileNameEntry& e : by_name_flat_) (*output)[i++] = std::string(Name(e));
}

void EncodedDescriptorDatabase::DescriptorIndex::FindAllMessageNames(
    std::vector<std::string>* output) {
  EnsureFlat();
  // One message serves all files, since ParseNoReflection clears it each time.
  FileDescriptorProto file;
  for (const FileNameEntry& e : by_name_flat_) {
    const FileEntry& f = files_[static_cast<size_t>(e.file_index)];
    // A file that fails the full parse is left out and the listing goes on, so a missing name is
    // not reported as an error.
    if (!ParseNoReflection(std::string_view(f.data, static_cast<size_t>(f.size)), file)) continue;
    for (const DescriptorProto& message : file.message_type()) {
      output->push_back(file.package().empty() ? message.name()
                                               : keel::StrCat(file.package(), ".", message.name()));
    }
  }
}

EncodedDescriptorDatabase::EncodedDescriptorDatabase() : index_(new DescriptorIndex) {}
// Defined here because DescriptorIndex is a complete type only in this file, which destroying it
// requires.
EncodedDescriptorDatabase::~EncodedDescriptorDatabase() = default;

bool EncodedDescriptorDatabase::Add(const void* encoded_file_descriptor, int size) {
  // The arena and the parsed message last only for this call. Aliasing is essential: the parsed
  // strings are views into the caller's buffer, which lets Encode turn them into offsets. Copied
  // strings would lie outside the file and be refused.
  Arena arena;
  auto* file = Arena::Create<internal::AliasedFileDescriptorProto>(&arena);
  if (size < 0 || !file->ParseFromArrayWithAliasing(encoded_file_descriptor, size)) {
    LOG(ERROR) << "Invalid file descriptor data passed to EncodedDescriptorDatabase::Add().";
    return false;
  }
  return index_->AddFile(*file, static_cast<const char*>(encoded_file_descriptor), size);
}

namespace {

// Each successful find parses the file anew; nothing is cached. When nothing is found the output
// is left as it was, but a failed parse may leave it partly filled.
bool ParseFound(const std::optional<std::pair<const char*, int>>& found,
                FileDescriptorProto* output) {
  if (!found.has_value()) return false;
  return ParseNoReflection(std::string_view(found->first, static_cast<size_t>(found->second)),
                           *output);
}

}  // namespace

bool EncodedDescriptorDatabase::FindFileByName(std::string_view filename,
                                               FileDescriptorProto* output) {
  return ParseFound(index_->FindFile(filename), output);
}

bool EncodedDescriptorDatabase::FindFileContainingSymbol(std::string_view symbol_name,
                                                         FileDescriptorProto* output) {
  return ParseFound(index_->FindSymbol(symbol_name), output);
}

bool EncodedDescriptorDatabase::FindFileContainingExtension(std::string_view containing_type,
                                                            int field_number,
                                                            FileDescriptorProto* output) {
  return ParseFound(index_->FindExtension(containing_type, field_number), output);
}

// Needs only the index, so it is much cheaper than FindFileContainingSymbol when the name is
// enough. The name is copied out, so the result does not depend on the file's bytes.
bool EncodedDescriptorDatabase::FindNameOfFileContainingSymbol(std::string_view symbol_name,
                                                               std::string* output) {
  const std::optional<std::string_view> name = index_->FindNameOfSymbolFile(symbol_name);
  if (!name.has_value()) return false;
  output->assign(name->data(), name->size());
  return true;
}

bool EncodedDescriptorDatabase::FindAllExtensionNumbers(std::string_view extendee_type,
                                                        std::vector<int>* output) {
  return index_->FindAllExtensionNumbers(extendee_type, output);
}

// Returns true even when there is nothing to list, which sets it apart from the base class's
// false.
bool EncodedDescriptorDatabase::FindAllMessageNames(std::vector<std::string>* output) {
  index_->FindAllMessageNames(output);
  return true;
}

bool EncodedDescriptorDatabase::FindAllFileNames(std::vector<std::string>* output) {
  index_->FindAllFileNames(output);
  return true;
}

}  // namespace tessera
