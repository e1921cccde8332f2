/*
 * Pins down what an index over serialized schema files answers, refuses and logs, then checks the
 * reflection-free parser behind its finds. Most tests build small files as messages, serialize
 * them and hand the bytes to a database, which reads them in place, so the bytes are held in
 * containers that never move them. An added entry starts in a tree and moves into sorted arrays
 * when a later lookup runs; several tests therefore repeat their checks with a throw-away lookup
 * in between. Refusals are checked through the false result, the captured error lines and the
 * absence of the refused names afterwards.
 */
#include "tessera/descriptor/descriptor_database.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "protos/net/tessera/proto/descriptor.pb.h"
#include "protos/third_party/tessera/cpp_features.pb.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"

namespace tessera {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A database over serialized files that the fixture keeps alive.
class DatabaseTest : public ::testing::Test {
 protected:
  bool Add(const FileDescriptorProto& file) { return AddBytes(file.SerializeAsString()); }
  // The bytes are stored before Add sees them, because the index goes on reading the stored copy.
  // Passing the parameter's own buffer would leave the index pointing at a string that dies on
  // return. Bytes of a refused file stay in the container too, which does not affect the index.
  bool AddBytes(std::string bytes) {
    kept_.push_back(std::move(bytes));
    return db_.Add(kept_.back().data(), static_cast<int>(kept_.back().size()));
  }
  // Goes through a real lookup and reads the name out of the parsed file, so it checks the find
  // and the stored bytes together. As a lookup it also merges pending entries, which some tests
  // use as a side effect.
  std::string FileOf(std::string_view symbol) {
    FileDescriptorProto out;
    return db_.FindFileContainingSymbol(symbol, &out) ? out.name() : "<none>";
  }

  // An empty package is left unset instead of being written as an empty field. An empty string
  // among the messages still adds a message, one whose name is empty.
  static FileDescriptorProto File(std::string name, std::string package,
                                  std::vector<std::string> messages) {
    FileDescriptorProto f;
    f.set_name(name);
    if (!package.empty()) f.set_package(package);
    for (const std::string& m : messages) f.add_message_type()->set_name(m);
    return f;
  }
  // The number is appended to the name, so ext with 10 becomes "ext10". Extensions are symbols
  // themselves, and without the suffix two of them in one file would conflict by name. The
  // extendee is stored as given: a leading dot marks it as fully qualified.
  static void AddExtension(FileDescriptorProto* f, std::string extendee, int number,
                           std::string name = "ext") {
    FieldDescriptorProto* e = f->add_extension();
    e->set_name(name + std::to_string(number));
    e->set_extendee(extendee);
    e->set_number(number);
  }

  EncodedDescriptorDatabase db_;
  // A deque keeps existing elements in place when one is appended. In a vector, growth would move
  // the strings, and the characters of a short string stored inside the object would change
  // address under the index.
  std::deque<std::string> kept_;
};

// Keeps just the text of ERROR lines, in logging order, so lines of other severities cannot upset
// the exact comparisons made by the tests.
std::vector<std::string> ErrorTexts(const mv_testing::ScopedLogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.sink().lines()) {
    if (line.severity == keel::LogSeverity::kError) out.push_back(line.text);
  }
  return out;
}

TEST_F(DatabaseTest, EveryFinderAnswersForEveryCompiledInFile) {
  // The descriptor schema files register on first use of their metadata.
  (void)FileDescriptorProto::default_instance().GetMetadata();
  (void)::tsr::CppFeatures::default_instance().GetMetadata();
  const auto tables = internal::RegisteredDescriptorTables();
  // A floor on the number of tables keeps the loops below from passing on a nearly empty registry.
  ASSERT_GE(tables.size(), 10u);
  for (const internal::DescriptorTable* t : tables) ASSERT_TRUE(db_.Add(t->descriptor, t->size));
  std::vector<std::string> names;
  ASSERT_TRUE(db_.FindAllFileNames(&names));
  EXPECT_EQ(names.size(), tables.size());
  // The list is one sorted run because no lookup has come between the adds;
  // FileNamesListTreeEntriesBeforeMergedOnes shows the order when one has.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  std::vector<std::string> all_messages;
  ASSERT_TRUE(db_.FindAllMessageNames(&all_messages));
  size_t message_count = 0;
  for (const internal::DescriptorTable* t : tables) {
    FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromArray(t->descriptor, t->size));
    FileDescriptorProto found;
    ASSERT_TRUE(db_.FindFileByName(t->filename, &found)) << t->filename;
    // Serializing the found message must give back the registered bytes, which shows that the find
    // returns the whole file and not just the indexed names.
    EXPECT_EQ(found.SerializeAsString(), std::string(t->descriptor, t->size));
    auto full = [&](const std::string& n) {
      return proto.package().empty() ? n : proto.package() + "." + n;
    };
    for (const DescriptorProto& m : proto.message_type()) {
      ++message_count;
      EXPECT_EQ(FileOf(full(m.name())), proto.name());
      // No such field needs to exist. The index knows top-level names, so anything below a message
      // leads to the file of that message.
      EXPECT_EQ(FileOf(full(m.name()) + ".some_field"), proto.name());
      EXPECT_THAT(all_messages, ::testing::Contains(full(m.name())));
    }
    for (const EnumDescriptorProto& e : proto.enum_type()) {
      EXPECT_EQ(FileOf(full(e.name())), proto.name());
    }
    for (const ServiceDescriptorProto& s : proto.service()) {
      EXPECT_EQ(FileOf(full(s.name())), proto.name());
    }
    for (const FieldDescriptorProto& x : proto.extension()) {
      EXPECT_EQ(FileOf(full(x.name())), proto.name());
      // The finders take the extendee without its leading dot, hence the substr(1) below. A
      // relative extendee would not be indexed at all, so the dot is asserted first.
      ASSERT_EQ(x.extendee()[0], '.');
      FileDescriptorProto with_ext;
      ASSERT_TRUE(db_.FindFileContainingExtension(x.extendee().substr(1), x.number(), &with_ext));
      EXPECT_EQ(with_ext.name(), proto.name());
      std::vector<int> numbers;
      EXPECT_TRUE(db_.FindAllExtensionNumbers(x.extendee().substr(1), &numbers));
      EXPECT_THAT(numbers, ::testing::Contains(x.number()));
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    }
    if (!proto.package().empty()) {
      EXPECT_EQ(FileOf(proto.package()), "<none>");
    }
  }
  // Together with the Contains checks above, the equal count rules out surplus names in the list.
  EXPECT_EQ(all_messages.size(), message_count);
  FileDescriptorProto none;
  EXPECT_FALSE(db_.FindFileByName("no/such/file.proto", &none));
  EXPECT_FALSE(db_.FindFileContainingExtension("tessera.FileOptions", 5, &none));
}

TEST_F(DatabaseTest, IndexKeepsOffsetsIntoTheCallersBytes) {
  // Changing a byte of a name after Add changes what the index finds: the
  // name was never copied.
  std::string bytes = File("abc.proto", "pkg", {"Msg"}).SerializeAsString();
  // Calls the database directly instead of AddBytes, since the test has to change the very bytes
  // the index reads.
  ASSERT_TRUE(db_.Add(bytes.data(), static_cast<int>(bytes.size())));
  const size_t at = bytes.find("abc.proto");
  ASSERT_NE(at, std::string::npos);
  // Replacing one character by another keeps the length prefix and all offsets valid, so the file
  // still parses. With a single file indexed, the changed name cannot break the sort order either.
  bytes[at] = 'x';
  FileDescriptorProto out;
  EXPECT_FALSE(db_.FindFileByName("abc.proto", &out));
  ASSERT_TRUE(db_.FindFileByName("xbc.proto", &out));
  EXPECT_EQ(out.name(), "xbc.proto");
  std::vector<std::string> names;
  db_.FindAllFileNames(&names);
  EXPECT_THAT(names, ElementsAre("xbc.proto"));
}

TEST_F(DatabaseTest, SymbolsWithAndWithoutPackage) {
  ASSERT_TRUE(Add(File("nopkg.proto", "", {"Top"})));
  ASSERT_TRUE(Add(File("pkg.proto", "pkg", {"Msg"})));
  EXPECT_EQ(FileOf("Top"), "nopkg.proto");
  EXPECT_EQ(FileOf("Top.Inner"), "nopkg.proto");
  EXPECT_EQ(FileOf("pkg.Msg.Inner"), "pkg.proto");
  EXPECT_EQ(FileOf("pkg.Msg.field_name"), "pkg.proto");
  EXPECT_EQ(FileOf("pkg"), "<none>");
  EXPECT_EQ(FileOf("pkg.Other"), "<none>");
  // "pkg.Ms" is merely the start of the stored "pkg.Msg". A match needs the stored name to equal
  // the lookup or to be followed by a dot in it.
  EXPECT_EQ(FileOf("pkg.Ms"), "<none>");
}

// The dot (0x2E) sorts below digits, letters and the underscore, so "a" < "a.x" < "a1.B" < "a_b" <
// "ab". Names enclosed by "a" would directly follow it, and the others here share characters with
// it but no dot boundary.
TEST_F(DatabaseTest, NamesThatAreNotDotPrefixesCoexist) {
  ASSERT_TRUE(Add(File("a.proto", "", {"a"})));
  ASSERT_TRUE(Add(File("ab.proto", "", {"ab", "a_b"})));
  ASSERT_TRUE(Add(File("pkg_a.proto", "a1", {"B"})));
  EXPECT_EQ(FileOf("a"), "a.proto");
  EXPECT_EQ(FileOf("ab"), "ab.proto");
  EXPECT_EQ(FileOf("a_b"), "ab.proto");
  EXPECT_EQ(FileOf("a1.B"), "pkg_a.proto");
  // A package a and a symbol a.B coexist when no symbol a exists.
  EncodedDescriptorDatabase other;
  const std::string f1 = File("p.proto", "a", {"B"}).SerializeAsString();
  const std::string f2 = File("q.proto", "a", {"C"}).SerializeAsString();
  EXPECT_TRUE(other.Add(f1.data(), static_cast<int>(f1.size())));
  EXPECT_TRUE(other.Add(f2.data(), static_cast<int>(f2.size())));
}

// A symbol with an empty name in package p is "p.": no symbol of the
// package conflicts with it, and the package alone is still not a symbol.
TEST_F(DatabaseTest, AnEmptyNameIsThePackageFollowedByADot) {
  // The second pass runs a lookup after the first add, so "p." is already in the sorted arrays
  // when the later files are checked against it; in the first pass it is still in the tree.
  for (bool flat_first : {false, true}) {
    EncodedDescriptorDatabase db;
    std::deque<std::string> kept;
    auto add = [&](const FileDescriptorProto& file) {
      kept.push_back(file.SerializeAsString());
      return db.Add(kept.back().data(), static_cast<int>(kept.back().size()));
    };
    auto file_of = [&](std::string_view symbol) {
      FileDescriptorProto out;
      return db.FindFileContainingSymbol(symbol, &out) ? out.name() : "<none>";
    };
    mv_testing::ScopedLogCapture capture;
    ASSERT_TRUE(add(File("empty.proto", "p", {""})));
    // The answer is ignored; the call is made for the merge it causes.
    if (flat_first) file_of("x");
    // "p." is a plain prefix of "p.M", but the character after it is "M" and not a dot, so the two
    // do not conflict.
    EXPECT_TRUE(add(File("m.proto", "p", {"M"})));
    EXPECT_TRUE(add(File("q.proto", "p.q", {"N"})));
    EXPECT_THAT(ErrorTexts(capture), ::testing::IsEmpty());
    // The stored "p." is longer than the lookup "p", so it neither equals nor encloses it.
    EXPECT_EQ(file_of("p"), "<none>");
    EXPECT_EQ(file_of("p."), "empty.proto");
    EXPECT_EQ(file_of("p.M"), "m.proto");
    EXPECT_EQ(file_of("p.M.Inner"), "m.proto");
    EXPECT_EQ(file_of("p.q.N"), "q.proto");
    EXPECT_EQ(file_of("p.q"), "<none>");
    // The same empty name twice is still a duplicate.
    EXPECT_FALSE(add(File("again.proto", "p", {""})));
    EXPECT_THAT(ErrorTexts(capture),
                ElementsAre("Symbol name \"p.\" conflicts with the existing symbol \"p.\"."));
  }
}

TEST_F(DatabaseTest, DotPrefixConflictsInBothOrders) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> existing;  // (package, name)
    std::pair<std::string, std::string> added;
    std::string text;
  };
  // The first two cases swap which side is the prefix, and the last one is an exact repeat. In the
  // expected text the new symbol comes first and the existing one second.
  const std::vector<Case> cases = {
      {{{"", "a"}}, {"a", "b"}, "Symbol name \"a.b\" conflicts with the existing symbol \"a\"."},
      {{{"a", "b"}}, {"", "a"}, "Symbol name \"a\" conflicts with the existing symbol \"a.b\"."},
      // The new symbol sorts before every existing one.
      {{{"b", "c"}, {"c", "d"}},
       {"", "b"},
       "Symbol name \"b\" conflicts with the existing symbol \"b.c\"."},
      {{{"x", "Y"}}, {"x", "Y"}, "Symbol name \"x.Y\" conflicts with the existing symbol \"x.Y\"."},
  };
  for (bool flat_first : {false, true}) {
    for (const Case& c : cases) {
      EncodedDescriptorDatabase db;
      std::deque<std::string> kept;
      int n = 0;
      for (const auto& [package, name] : c.existing) {
        // The running number gives distinct file names, so a refusal can come only from the
        // symbol.
        kept.push_back(File("f" + std::to_string(n++), package, {name}).SerializeAsString());
        ASSERT_TRUE(db.Add(kept.back().data(), static_cast<int>(kept.back().size())));
      }
      // Existing entries either still in the tree or already merged.
      FileDescriptorProto ignored;
      if (flat_first) db.FindFileByName("x", &ignored);
      kept.push_back(File("new.proto", c.added.first, {c.added.second}).SerializeAsString());
      mv_testing::ScopedLogCapture capture;
      EXPECT_FALSE(db.Add(kept.back().data(), static_cast<int>(kept.back().size())));
      // One refused add gives exactly one line, naming the first conflict found.
      EXPECT_THAT(ErrorTexts(capture), ElementsAre(c.text));
      // Nothing of the refused file stays visible.
      EXPECT_FALSE(db.FindFileByName("new.proto", &ignored));
    }
  }
}

TEST_F(DatabaseTest, BadInputGetsItsTextAndLeavesNothingBehind) {
  FileDescriptorProto bad_package = File("bad_package.proto", "a-b", {"M"});
  FileDescriptorProto bad_symbol = File("bad_symbol.proto", "p", {"M-1"});
  FileDescriptorProto duplicate_ext = File("dup_ext.proto", "q", {"N"});
  // Extends the same message with the same number as first_ext, which is added first. The file
  // also declares the message q.N, which must be gone again after the refusal.
  AddExtension(&duplicate_ext, ".p.M", 10);
  FileDescriptorProto first_ext = File("first_ext.proto", "r", {});
  AddExtension(&first_ext, ".p.M", 10);
  FileDescriptorProto relative = File("relative.proto", "s", {});
  AddExtension(&relative, "p.M", 11);
  // The second message conflicts after the first was indexed.
  FileDescriptorProto partial = File("partial.proto", "t", {"Good", "Good"});

  ASSERT_TRUE(Add(first_ext));
  {
    mv_testing::ScopedLogCapture capture;
    EXPECT_FALSE(Add(bad_package));
    EXPECT_FALSE(Add(bad_symbol));
    EXPECT_FALSE(Add(duplicate_ext));
    EXPECT_TRUE(Add(relative));  // a relative extendee is not indexed, not an error
    EXPECT_FALSE(Add(partial));
    // The length 5 covers "trunc". The next byte "a" (0x61) then reads as a tag for field 12 with
    // wire type 1, which needs eight bytes where three are left, so the parse fails.
    EXPECT_FALSE(AddBytes("\x0a\x05truncated"));
    EXPECT_THAT(ErrorTexts(capture),
                ElementsAre("Invalid package name: a-b", "Invalid symbol name: p.M-1",
                            "Extension conflicts with extension already in database: extend "
                            ".p.M { ext10 = 10 } from: dup_ext.proto",
                            "Symbol name \"t.Good\" conflicts with the existing symbol \"t.Good\".",
                            "Invalid file descriptor data passed to "
                            "EncodedDescriptorDatabase::Add()."));
  }
  FileDescriptorProto out;
  EXPECT_FALSE(db_.FindFileByName("bad_package.proto", &out));
  EXPECT_FALSE(db_.FindFileByName("dup_ext.proto", &out));
  EXPECT_EQ(FileOf("q.N"), "<none>");
  EXPECT_EQ(FileOf("t.Good"), "<none>");
  // The file with the relative extendee was accepted, yet its extension cannot be found; its file
  // name still appears in the list below.
  EXPECT_FALSE(db_.FindFileContainingExtension("p.M", 11, &out));
  EXPECT_TRUE(db_.FindFileContainingExtension("p.M", 10, &out));
  EXPECT_EQ(out.name(), "first_ext.proto");
  // The refused files can be offered again, corrected.
  EXPECT_TRUE(Add(File("partial.proto", "t", {"Good"})));
  EXPECT_EQ(FileOf("t.Good"), "partial.proto");
  std::vector<std::string> names;
  db_.FindAllFileNames(&names);
  // The FileOf call above has merged the newest entry, so the names form a single sorted run.
  EXPECT_THAT(names, ElementsAre("first_ext.proto", "partial.proto", "relative.proto"));
}

TEST_F(DatabaseTest, NonMinimalLengthPrefixIsRefused) {
  // name "x.proto" with a two-byte length prefix (0x87 0x00).
  std::string bytes = "\x0a\x87";
  // Appended separately because a zero byte inside the literal would end the string there. The
  // prefix decodes as 7 from 0x87 plus 0 from 0x00, the length of "x.proto".
  bytes.push_back('\0');
  bytes += "x.proto";
  FileDescriptorProto parsed;
  // The ordinary parser accepts the longer prefix, so the refusal below comes from a check of
  // Add's own and not from malformed data.
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  ASSERT_EQ(parsed.name(), "x.proto");
  mv_testing::ScopedLogCapture capture;
  EXPECT_FALSE(AddBytes(bytes));
  EXPECT_THAT(ErrorTexts(capture), ElementsAre("Invalid file descriptor data passed to "
                                               "EncodedDescriptorDatabase::Add()."));
  std::vector<std::string> names;
  db_.FindAllFileNames(&names);
  EXPECT_TRUE(names.empty());
  // The same with minimal prefixes is fine.
  EXPECT_TRUE(Add(parsed));
}

// The test runs itself again in a child process, which takes the first branch. An earlier
// duplicate in the same process could otherwise use up part of the hundred. The exit codes tell
// the failures apart: 1 for a refused first add, 2 for an accepted duplicate, 3 for a wrong number
// of lines and 4 for a wrong text.
TEST_F(DatabaseTest, DuplicateFileNamesAreLoggedOnlyAHundredTimes) {
  if (mv_testing::ChildSwitch() == "duplicates") {
    EncodedDescriptorDatabase db;
    const std::string f = File("same.proto", "", {}).SerializeAsString();
    if (!db.Add(f.data(), static_cast<int>(f.size()))) return std::exit(1);
    mv_testing::ScopedLogCapture capture;
    // All 101 repeats must be refused, though only 100 of them log: the limit silences the line,
    // not the refusal.
    for (int i = 0; i < 101; ++i) {
      if (db.Add(f.data(), static_cast<int>(f.size()))) std::exit(2);
    }
    const auto errors = ErrorTexts(capture);
    if (errors.size() != 100) std::exit(3);
    if (errors[0] != "File already exists in database: same.proto") std::exit(4);
    std::exit(0);
  }
  const mv_testing::ProcessResult r = mv_testing::RerunThisTest("duplicates");
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
}

TEST_F(DatabaseTest, ExtensionNumbersComeOutSorted) {
  FileDescriptorProto f = File("ext.proto", "p", {});
  // Added out of order, with values whose text order (100, 5, 7) differs from their numeric order.
  for (int n : {5, 100, 7}) AddExtension(&f, ".p.Target", n);
  ASSERT_TRUE(Add(f));
  // The -1 must survive, since this finder appends; the 42 below must survive because a false
  // answer leaves the output alone.
  std::vector<int> numbers = {-1};
  EXPECT_TRUE(db_.FindAllExtensionNumbers("p.Target", &numbers));
  EXPECT_THAT(numbers, ElementsAre(-1, 5, 7, 100));
  std::vector<int> none = {42};
  EXPECT_FALSE(db_.FindAllExtensionNumbers("p.Other", &none));
  EXPECT_THAT(none, ElementsAre(42));
  FileDescriptorProto out;
  EXPECT_TRUE(db_.FindFileContainingExtension("p.Target", 7, &out));
  EXPECT_FALSE(db_.FindFileContainingExtension("p.Target", 8, &out));
  EXPECT_FALSE(db_.FindFileContainingExtension(".p.Target", 7, &out));
}

TEST_F(DatabaseTest, FileNamesListTreeEntriesBeforeMergedOnes) {
  ASSERT_TRUE(Add(File("m.proto", "", {})));
  ASSERT_TRUE(Add(File("b.proto", "", {})));
  // The stale entry must disappear: unlike the extension numbers, file names replace the output.
  std::vector<std::string> names = {"stale"};
  db_.FindAllFileNames(&names);
  EXPECT_THAT(names, ElementsAre("b.proto", "m.proto"));
  FileDescriptorProto out;
  ASSERT_TRUE(db_.FindFileByName("m.proto", &out));  // merges into the arrays
  db_.FindAllFileNames(&names);
  EXPECT_THAT(names, ElementsAre("b.proto", "m.proto"));
  ASSERT_TRUE(Add(File("z.proto", "", {})));
  ASSERT_TRUE(Add(File("a.proto", "", {})));
  db_.FindAllFileNames(&names);
  // Listing does not merge. The two new names are still in the tree and come first, sorted among
  // themselves, followed by the sorted arrays. A caller must not expect one sorted list after
  // mixed adds and lookups.
  EXPECT_THAT(names, ElementsAre("a.proto", "z.proto", "b.proto", "m.proto"));
}

// Symbols registered at random against a model that orders full names as
// std::string does: the same files are refused and every lookup finds the
// same file.
TEST_F(DatabaseTest, SymbolLookupsAgreeWithAModelOfFullNames) {
  // A constant seed makes a failure repeatable, as the standard fixes the output of this engine.
  std::mt19937 rng(20240611);
  // Few characters make collisions and prefixes frequent. All of them sort above the dot, and
  // components may start with a digit, which Add has to accept for the model to agree.
  const std::string alphabet = "ab_0Z";
  auto component = [&] {
    std::string c;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) c.push_back(alphabet[rng() % alphabet.size()]);
    return c;
  };
  // Gives one to max_parts components: with 3 the remainder is 0, 1 or 2 further parts.
  auto dotted = [&](int max_parts) {
    std::string name = component();
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max_parts));
    for (int i = 0; i < n; ++i) name += "." + component();
    return name;
  };
  std::map<std::string, std::string> model;  // full name -> file
  // Scans the whole model instead of looking at sorted neighbours, so it checks the index by a
  // different method. Both directions count: "a" against "a.b" and "a.b" against "a".
  auto conflicts = [&](const std::string& full) {
    for (const auto& [existing, file] : model) {
      auto dot_prefix = [](const std::string& a, const std::string& b) {
        return b.size() > a.size() && b[a.size()] == '.' && b.compare(0, a.size(), a) == 0;
      };
      if (existing == full || dot_prefix(existing, full) || dot_prefix(full, existing)) return true;
    }
    return false;
  };
  for (int f = 0; f < 300; ++f) {
    const std::string package = rng() % 4 == 0 ? "" : dotted(3);
    // An empty short name is a name too: in package p it spells "p.".
    auto short_name = [&] { return rng() % 8 == 0 ? std::string() : component(); };
    std::vector<std::string> names = {short_name()};
    if (rng() % 2) names.push_back(short_name());
    const std::string file = "f" + std::to_string(f) + ".proto";
    std::vector<std::string> fulls;
    bool ok = true;
    for (const std::string& n : names) {
      const std::string full = package.empty() ? n : package + "." + n;
      // Names of one file share the package and contain no dot of their own, so neither can be a
      // dot prefix of the other and equality is the one clash to look for.
      for (const std::string& other : fulls) {
        if (other == full) ok = false;
      }
      if (conflicts(full)) ok = false;
      fulls.push_back(full);
    }
    {
      mv_testing::ScopedLogCapture quiet;
      ASSERT_EQ(Add(File(file, package, names)), ok) << file;
    }
    // A refused file must leave nothing behind, so its names stay out of the model, including
    // those that had no conflict.
    if (ok) {
      for (const std::string& full : fulls) model[full] = file;
    }
    // Merges after files 0, 50 and so on up to 250. Adds therefore meet both merged and pending
    // entries, and what came after file 250 is still pending when the queries start.
    if (f % 50 == 0) FileOf("x");  // merge part of the entries into the arrays
  }
  int hits = 0;
  for (int q = 0; q < 3000; ++q) {
    std::string key = dotted(4);
    // A trailing dot can hit a symbol with an empty short name exactly, or fall under a message:
    // "a.b." belongs to "a.b".
    if (rng() % 8 == 0) key += ".";
    std::string expected = "<none>";
    // Stepping back from upper_bound gives the greatest name not above the key. With "a.b" and
    // "a.bZ" stored, the key "a.b.c" lands on "a.bZ" and steps back to "a.b", which matches at the
    // dot. No other name needs checking, because a name between an enclosing symbol and the key
    // would itself conflict with that symbol.
    auto it = model.upper_bound(key);
    if (it != model.begin()) {
      --it;
      const std::string& n = it->first;
      if (n == key ||
          (key.size() > n.size() && key[n.size()] == '.' && key.compare(0, n.size(), n) == 0)) {
        expected = it->second;
      }
    }
    ASSERT_EQ(FileOf(key), expected) << key;
    hits += expected != "<none>";
  }
  // Agreement on misses alone would prove little, so a minimum of real hits and of accepted names
  // is required.
  EXPECT_GT(hits, 300);
  EXPECT_GT(model.size(), 100u);
}

TEST(ParseNoReflectionTest, WholeInputAndRequiredFields) {
  FileDescriptorProto file;
  // Empty input is a complete parse of a message without required fields.
  EXPECT_TRUE(ParseNoReflection("", file));
  file.set_name("x");
  const std::string bytes = file.SerializeAsString();
  FileDescriptorProto parsed;
  EXPECT_TRUE(ParseNoReflection(bytes, parsed));
  EXPECT_EQ(parsed.name(), "x");
  // Trailing bytes that end inside a field.
  EXPECT_FALSE(ParseNoReflection(bytes + "\x12\x05" + "ab", parsed));
  // An end-group tag at the top level.
  EXPECT_FALSE(ParseNoReflection(bytes + "\x0c", parsed));
  // A name part without its required is_extension.
  UninterpretedOption_NamePart part;
  mv_testing::ScopedLogCapture capture;
  // The three bytes are well formed and set name_part to "x"; the failure comes from the missing
  // required field alone.
  EXPECT_FALSE(ParseNoReflection(std::string("\x0a\x01x", 3), part));
  EXPECT_THAT(ErrorTexts(capture), ElementsAre(HasSubstr("because it is missing required fields")));
  part.set_name_part("x");
  // Presence is what counts: set to false, the field still satisfies the requirement.
  part.set_is_extension(false);
  EXPECT_TRUE(ParseNoReflection(part.SerializeAsString(), part));
}

TEST(ParseNoReflectionTest, NestingStopsAtTheRecursionLimit) {
  auto nested = [](int depth) {
    DescriptorProto top;
    DescriptorProto* m = &top;
    // Moves one level down per round, so depth counts the messages nested below the outermost one.
    for (int i = 0; i < depth; ++i) m = m->add_nested_type();
    return top.SerializeAsString();
  };
  DescriptorProto out;
  // 99 levels must pass and 101 must fail; the test leaves the result for exactly 100 open. The
  // same output message serves both calls because the parser clears it first.
  EXPECT_TRUE(ParseNoReflection(nested(99), out));
  EXPECT_FALSE(ParseNoReflection(nested(101), out));
}

}  // namespace
}  // namespace tessera
