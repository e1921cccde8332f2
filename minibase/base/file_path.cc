/*
 * Splits, trims and joins UTF-16 paths as plain text, without touching a file system. ParentPath
 * and FinalComponent work on a copy, strip its trailing separators and cut it around the drive
 * colon and the last separator; the extension methods build on FinalComponent. The index
 * arithmetic relies on unsigned wrap-around: with no drive FindDriveLetter gives kNone, and kNone
 * + 1 is 0, so the same sums serve paths with and without a drive.
 */
#include "minibase/base/file_path.h"

#include "minibase/base/utf_conversions.h"

namespace base {
namespace {

constexpr size_t kNone = FilePath::StringType::npos;

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

// Position of the drive's colon, or kNone.
size_t FindDriveLetter(const FilePath::StringType& path) {
  if (!platform::files::kPathsHaveDrives) return kNone;
  if (path.size() >= 2 && path[1] == u':' && IsAsciiLetter(path[0])) return 1;
  return kNone;
}

size_t FindLastSeparator(const FilePath::StringType& path) {
  return path.find_last_of(FilePath::kSeparators, kNone, FilePath::kSeparatorsLength);
}

}  // namespace

FilePath::FilePath(std::u16string_view path) : path_(path.substr(0, path.find(u'\0'))) {}

bool FilePath::operator==(const FilePath& that) const {
  size_t letter = FindDriveLetter(path_);
  size_t that_letter = FindDriveLetter(that.path_);
  if (letter == kNone || that_letter == kNone) return path_ == that.path_;
  return AsciiLower(path_[0]) == AsciiLower(that.path_[0]) &&
         std::u16string_view(path_).substr(1) == std::u16string_view(that.path_).substr(1);
}

void FilePath::StripTrailingSeparators() {
  // kNone + 2 wraps to 1: without a drive, position 0 is the first one kept.
  const size_t start = FindDriveLetter(path_) + 2;
  // Holds the length before the latest cut. If it is start + 2, a third leading separator was
  // removed, so "///" shrinks to "/" while "//" stays.
  size_t last_stripped = kNone;
  for (size_t pos = path_.size(); pos > start && IsSeparator(path_[pos - 1]); --pos) {
    // Two leading separators are a root of their own unless the path began
    // with more than two.
    if (pos != start + 1 || last_stripped == start + 2 || !IsSeparator(path_[start - 1])) {
      path_.resize(pos - 1);
      last_stripped = pos;
    }
  }
}

FilePath FilePath::ParentPath() const {
  FilePath parent(*this);
  parent.StripTrailingSeparators();
  const size_t letter = FindDriveLetter(parent.path_);
  const size_t last = FindLastSeparator(parent.path_);
  // No separator: what remains is the drive alone, or nothing, as kNone + 1 is 0.
  if (last == kNone) {
    parent.path_.resize(letter + 1);
  } else if (last == letter + 1) {
    // A separator at position 0 or right after the drive is the root and is kept: "/a" gives "/".
    parent.path_.resize(letter + 2);
  } else if (last == letter + 2 && IsSeparator(parent.path_[letter + 1])) {
    // "//server" has its last separator at 1 and keeps both, giving "//".
    parent.path_.resize(letter + 3);
  } else if (last != 0) {
    parent.path_.resize(last);
  }
  // "a//b" was cut to "a/" above and needs this second trim to become "a".
  parent.StripTrailingSeparators();
  if (parent.path_.empty()) parent.path_.push_back(kExtensionSeparator);  // "."
  return parent;
}

FilePath FilePath::FinalComponent() const {
  FilePath component(*this);
  component.StripTrailingSeparators();
  const size_t letter = FindDriveLetter(component.path_);
  if (letter != kNone) component.path_.erase(0, letter + 1);
  const size_t last = FindLastSeparator(component.path_);
  // A separator still in last place after the trim is a root, so "/" stays "/" instead of becoming
  // empty.
  if (last != kNone && last < component.path_.size() - 1) component.path_.erase(0, last + 1);
  return component;
}

FilePath::StringType FilePath::LastExtension() const {
  const StringType name = FinalComponent().path_;
  if (name == kCurrentDirectory || name == kParentDirectory) return StringType();
  // A name whose only dot comes first is all extension: ".cfg" gives ".cfg".
  const size_t dot = name.rfind(kExtensionSeparator);
  if (dot == kNone) return StringType();
  return name.substr(dot);
}

FilePath FilePath::RemoveLastExtension() const {
  const StringType extension = LastExtension();
  if (extension.empty()) return *this;
  // The extension ends the path once trailing separators are set aside.
  FilePath stripped(*this);
  stripped.StripTrailingSeparators();
  FilePath result;
  result.path_ = stripped.path_.substr(0, stripped.path_.size() - extension.size());
  return result;
}

FilePath FilePath::Append(std::u16string_view component) const {
  component = component.substr(0, component.find(u'\0'));
  if (path_ == kCurrentDirectory) return FilePath(component);
  FilePath joined(*this);
  joined.StripTrailingSeparators();
  // A bare drive gets no separator, since "C:x" and "C:\x" are different paths. A component's own
  // leading separator is kept, so on Linux "a" and "/b" give "a//b".
  if (!component.empty() && !joined.path_.empty() && !IsSeparator(joined.path_.back()) &&
      FindDriveLetter(joined.path_) + 1 != joined.path_.size()) {
    joined.path_.push_back(kSeparators[0]);
  }
  joined.path_.append(component);
  return joined;
}

FilePath FilePath::Append(const FilePath& component) const { return Append(component.path_); }

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << Utf16ToUtf8Lossy(path.value());
}

}  // namespace base
