/*
 * Checks FilePath through tables of input and expected text, each row run on a fresh object. The
 * platform selects one of two sets of tests at compile time, because the same text splits
 * differently: "a\b" is two components on Windows and one name on Linux. Construction and
 * streaming are tested on both. The table loops stream the input path into the failure message,
 * which shows the row that broke.
 */
#include "minibase/base/file_path.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Pair {
  std::u16string in;
  std::u16string out;
};

TEST(FilePathTest, ConstructionCutsAtNul) {
  // The explicit length 5 carries the NUL into the string; built from the bare literal, it would
  // end at "ab" before FilePath saw it.
  EXPECT_EQ(FilePath(std::u16string(u"ab\0cd", 5)).value(), u"ab");
  EXPECT_TRUE(FilePath().empty());
}

#if defined(_WIN32)
// The rules of a platform where "\" and "/" both separate and "X:" is a drive.
TEST(FilePathTest, StripTrailingSeparators) {
  // Two leading separators stay and three or more shrink to one, with or without a drive: "C:\\"
  // keeps both, "C:\\\" becomes "C:\". In "C:a\" a name stands before the separator, so it goes.
  const Pair cases[] = {
      {u"", u""},
      {u"a", u"a"},
      {u"a\\", u"a"},
      {u"a//\\", u"a"},
      {u"\\", u"\\"},
      {u"/", u"/"},
      {u"\\\\", u"\\\\"},
      {u"//", u"//"},
      {u"\\\\\\", u"\\"},
      {u"////", u"/"},
      {u"C:\\", u"C:\\"},
      {u"C:\\\\", u"C:\\\\"},
      {u"C:\\\\\\", u"C:\\"},
      {u"C:", u"C:"},
      {u"C:a\\", u"C:a"},
      {u"a\\b\\", u"a\\b"},
  };
  for (const Pair& c : cases) {
    FilePath path(c.in);
    path.StripTrailingSeparators();
    EXPECT_EQ(path.value(), c.out) << FilePath(c.in);
  }
}

TEST(FilePathTest, ParentPath) {
  // "C:\\x" has its last separator at index 3, right after another one, so both stay in the
  // parent. "a\\b" is first cut to "a\" and then trimmed to "a".
  const Pair cases[] = {
      {u"C:\\a\\b", u"C:\\a"},
      {u"C:\\a", u"C:\\"},
      {u"C:a", u"C:"},
      {u"a", u"."},
      {u"\\\\server", u"\\\\"},
      {u"", u"."},
      {u"\\", u"\\"},
      {u"\\a", u"\\"},
      {u"a\\b\\", u"a"},
      {u"a/b", u"a"},
      {u"C:\\", u"C:\\"},
      {u"C:", u"C:"},
      {u"\\\\server\\share", u"\\\\server"},
      {u"a\\\\b", u"a"},
      {u"C:\\\\x", u"C:\\\\"},
  };
  for (const Pair& c : cases)
    EXPECT_EQ(FilePath(c.in).ParentPath().value(), c.out) << FilePath(c.in);
}

TEST(FilePathTest, FinalComponent) {
  // A root is its own final component, while a drive alone leaves nothing once "C:" is removed.
  const Pair cases[] = {
      {u"C:\\a\\b\\", u"b"}, {u"C:", u""},   {u"\\", u"\\"}, {u"a", u"a"},
      {u"C:a", u"a"},        {u"a/b", u"b"}, {u"", u""},     {u"\\\\server", u"server"},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(FilePath(c.in).FinalComponent().value(), c.out) << FilePath(c.in);
  }
}

TEST(FilePathTest, Extensions) {
  // A dot counts only in the final component, so "dir.d\file" has no extension. "C:x.txt\" has one
  // because its trailing separator is trimmed first.
  const Pair cases[] = {
      {u"x.tar.gz", u".gz"},   {u".", u""},           {u"..", u""},
      {u"name", u""},          {u"dir.d\\file", u""}, {u"a\\b.dmp", u".dmp"},
      {u"C:x.txt\\", u".txt"},
  };
  for (const Pair& c : cases) EXPECT_EQ(FilePath(c.in).LastExtension(), c.out) << FilePath(c.in);
  EXPECT_EQ(FilePath(u"x.tar.gz").RemoveLastExtension().value(), u"x.tar");
  EXPECT_EQ(FilePath(u"dir\\3f2a.dmp").RemoveLastExtension().value(), u"dir\\3f2a");
  EXPECT_EQ(FilePath(u"dir.d\\file").RemoveLastExtension().value(), u"dir.d\\file");
  EXPECT_EQ(FilePath(u"..").RemoveLastExtension().value(), u"..");
}

TEST(FilePathTest, Append) {
  // "a/" is trimmed and joined with "\", but the root "/" keeps its own separator and gives "/b".
  // "C:" gets none, which keeps the result relative to the drive's current folder.
  struct Case {
    std::u16string path;
    std::u16string component;
    std::u16string out;
  } cases[] = {
      {u".", u"x", u"x"},          {u"C:", u"x", u"C:x"},
      {u"C:\\", u"x", u"C:\\x"},   {u"a\\\\", u"b", u"a\\b"},
      {u"a", u"", u"a"},           {u"", u"b", u"b"},
      {u"a/", u"b", u"a\\b"},      {u"/", u"b", u"/b"},
      {u"a", u"b\\c", u"a\\b\\c"}, {u"a", std::u16string(u"b\0c", 3), u"a\\b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.path).Append(c.component).value(), c.out) << FilePath(c.path);
    // Here the FilePath constructor has already cut "b\0c" at the NUL; the call above leaves that
    // to Append.
    EXPECT_EQ(FilePath(c.path).Append(FilePath(c.component)).value(), c.out);
  }
}

TEST(FilePathTest, EqualityIgnoresOnlyDriveLetterCase) {
  EXPECT_EQ(FilePath(u"c:\\x"), FilePath(u"C:\\x"));
  EXPECT_NE(FilePath(u"C:\\X"), FilePath(u"C:\\x"));
  EXPECT_NE(FilePath(u"a"), FilePath(u"A"));
  EXPECT_NE(FilePath(u"c:"), FilePath(u"d:"));
  EXPECT_EQ(FilePath(u"a\\b"), FilePath(u"a\\b"));
  // Separators are compared as characters, not by their role.
  EXPECT_NE(FilePath(u"a\\b"), FilePath(u"a/b"));
}

#else
// On Linux only "/" separates: "\" is an ordinary file-name character, and
// "C:" is an ordinary component.
TEST(FilePathTest, StripTrailingSeparators) {
  // "C:/" loses its separator here: without drives "C:" is a name like any other, not the start of
  // a root.
  const Pair cases[] = {
      {u"", u""},       {u"a", u"a"},      {u"a/", u"a"},   {u"a//", u"a"},
      {u"/", u"/"},     {u"//", u"//"},    {u"///", u"/"},  {u"////", u"/"},
      {u"a\\", u"a\\"}, {u"a/b/", u"a/b"}, {u"C:/", u"C:"},
  };
  for (const Pair& c : cases) {
    FilePath path(c.in);
    path.StripTrailingSeparators();
    EXPECT_EQ(path.value(), c.out) << FilePath(c.in);
  }
}

TEST(FilePathTest, ParentPath) {
  // "a\b" holds no separator here, so its parent is "."; the parent of "C:/x" is "C:" and not
  // "C:/".
  const Pair cases[] = {
      {u"/a/b", u"/a"},     {u"/a", u"/"},    {u"a", u"."},
      {u"//server", u"//"}, {u"", u"."},      {u"/", u"/"},
      {u"a/b/", u"a"},      {u"a\\b", u"."},  {u"//server/share", u"//server"},
      {u"a//b", u"a"},      {u"C:/x", u"C:"}, {u"dir\\x/y", u"dir\\x"},
  };
  for (const Pair& c : cases)
    EXPECT_EQ(FilePath(c.in).ParentPath().value(), c.out) << FilePath(c.in);
}

TEST(FilePathTest, FinalComponent) {
  const Pair cases[] = {
      {u"/a/b/", u"b"},         {u"/", u"/"},       {u"a", u"a"},     {u"a/b", u"b"}, {u"", u""},
      {u"//server", u"server"}, {u"a\\b", u"a\\b"}, {u"C:a", u"C:a"},
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(FilePath(c.in).FinalComponent().value(), c.out) << FilePath(c.in);
  }
}

TEST(FilePathTest, Extensions) {
  const Pair cases[] = {
      {u"x.tar.gz", u".gz"}, {u".", u""},           {u"..", u""},         {u"name", u""},
      {u"dir.d/file", u""},  {u"a/b.dmp", u".dmp"}, {u"x.txt/", u".txt"}, {u"a\\b.dmp", u".dmp"},
  };
  for (const Pair& c : cases) EXPECT_EQ(FilePath(c.in).LastExtension(), c.out) << FilePath(c.in);
  EXPECT_EQ(FilePath(u"x.tar.gz").RemoveLastExtension().value(), u"x.tar");
  EXPECT_EQ(FilePath(u"dir/3f2a.dmp").RemoveLastExtension().value(), u"dir/3f2a");
  EXPECT_EQ(FilePath(u"dir.d/file").RemoveLastExtension().value(), u"dir.d/file");
  EXPECT_EQ(FilePath(u"..").RemoveLastExtension().value(), u"..");
}

TEST(FilePathTest, Append) {
  // "C:" is joined like a folder name, with "/" between, unlike on a platform with drives.
  struct Case {
    std::u16string path;
    std::u16string component;
    std::u16string out;
  } cases[] = {
      {u".", u"x", u"x"},         {u"C:", u"x", u"C:/x"},
      {u"a//", u"b", u"a/b"},     {u"a", u"", u"a"},
      {u"", u"b", u"b"},          {u"a/", u"b", u"a/b"},
      {u"/", u"b", u"/b"},        {u"a", u"b/c", u"a/b/c"},
      {u"a", u"b\\c", u"a/b\\c"}, {u"a", std::u16string(u"b\0c", 3), u"a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.path).Append(c.component).value(), c.out) << FilePath(c.path);
    EXPECT_EQ(FilePath(c.path).Append(FilePath(c.component)).value(), c.out);
  }
}

TEST(FilePathTest, EqualityIsExact) {
  // No drive is recognized, so the case of the first letter counts too.
  EXPECT_NE(FilePath(u"c:/x"), FilePath(u"C:/x"));
  EXPECT_NE(FilePath(u"a"), FilePath(u"A"));
  EXPECT_EQ(FilePath(u"a/b"), FilePath(u"a/b"));
  EXPECT_NE(FilePath(u"a\\b"), FilePath(u"a/b"));
}

#endif

TEST(FilePathTest, StreamsAsUtf8) {
  std::ostringstream out;
  // The lone surrogate 0xD800 has no UTF-8 form and comes out as U+FFFD, the bytes EF BF BD;
  // 0x00e9 becomes C3 A9.
  out << FilePath(std::u16string{u'a', 0x00e9, 0xD800});
  EXPECT_EQ(out.str(), "a\xc3\xa9\xef\xbf\xbd");
}

}  // namespace
}  // namespace base
