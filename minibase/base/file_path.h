// A path as UTF-16 text with the separator and drive-letter rules of the
// platform it runs on (platform/files/files.h): on Linux only "/" separates
// ("\" is an ordinary file-name character) and there are no drives; on
// Windows "\" and "/" both separate, "\" is the one inserted, and "X:" at the
// start is a drive. Every operation is pure string logic; the platform layers
// convert the text to a native path. Values are not shared between threads.
#ifndef MINIBASE_BASE_FILE_PATH_H_
#define MINIBASE_BASE_FILE_PATH_H_

#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/files/files.h"

namespace base {

class FilePath {
 public:
  using StringType = std::u16string;
  using CharType = char16_t;

  static constexpr const CharType* kSeparators = platform::files::kPathSeparators;
  static constexpr size_t kSeparatorsLength = std::size(platform::files::kPathSeparators) - 1;
  static constexpr CharType kCurrentDirectory[] = u".";
  static constexpr CharType kParentDirectory[] = u"..";
  static constexpr CharType kExtensionSeparator = u'.';

  FilePath() = default;
  // The text is cut at its first NUL character.
  explicit FilePath(std::u16string_view path);
  FilePath(const FilePath&) = default;
  FilePath& operator=(const FilePath&) = default;

  const StringType& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  static bool IsSeparator(CharType c) {
    for (size_t i = 0; i < kSeparatorsLength; ++i) {
      if (c == kSeparators[i]) return true;
    }
    return false;
  }

  // Drive letters compare ignoring ASCII case; everything else exactly.
  bool operator==(const FilePath& that) const;
  bool operator!=(const FilePath& that) const { return !(*this == that); }

  // Removes trailing separators; a leading pair of separators stays.
  void StripTrailingSeparators();
  // The folder holding this path; "." when there is none.
  FilePath ParentPath() const;
  // The last component, without a drive.
  FilePath FinalComponent() const;
  // The final component's last extension with its leading ".", or empty.
  StringType LastExtension() const;
  FilePath RemoveLastExtension() const;
  // This path and component joined by "\" where needed.
  FilePath Append(std::u16string_view component) const;
  FilePath Append(const FilePath& component) const;

 private:
  StringType path_;
};

// Writes the path as (lossy) UTF-8.
std::ostream& operator<<(std::ostream& out, const FilePath& path);

}  // namespace base

#endif  // MINIBASE_BASE_FILE_PATH_H_
