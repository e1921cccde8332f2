// The seam between the URL library and the UTS #46 implementation it calls
// for international domain names: the two calls of ICU's uidna C interface
// that Uts46ToAscii needs, shaped one to one after them, with ICU's own
// types replaced by plain integers. The default backend calls the ICU that
// the build links (Debian's libicu here; a Windows build may supply one over
// the system's icu.dll). Tests may install a backend of their own to count
// or fail calls; it is used from the next call on.
//
// Thread-safety: backends are called from any thread at once; the installed
// backend pointer is read and written atomically, and an installed backend
// must outlive its use.
#ifndef URL_IDNA_BACKEND_H_
#define URL_IDNA_BACKEND_H_

#include <cstdint>

namespace url {

// ICU values the URL library relies on.
inline constexpr uint32_t kUts46CheckBidi = 4;          // UIDNA_CHECK_BIDI
inline constexpr int32_t kIcuBufferOverflowError = 15;  // U_BUFFER_OVERFLOW_ERROR

// An opened UTS #46 processor (ICU's UIDNA).
struct Uts46Processor;

class IdnaBackend {
 public:
  virtual ~IdnaBackend() = default;

  // uidna_openUTS46: a processor for `options`, or null with *error_code
  // above 0 (an ICU error code; *error_code must be 0 on entry).
  virtual Uts46Processor* OpenUts46(uint32_t options, int32_t* error_code) = 0;

  // uidna_nameToASCII: writes the ASCII form of name[0, length) into
  // dest[0, capacity) and returns the length of the whole result, also when
  // it does not fit (then *error_code is kIcuBufferOverflowError).
  // *error_code must be 0 on entry; above 0 after the call means failure.
  // *errors receives the UTS #46 processing errors (UIDNAInfo.errors, 0 when
  // none).
  virtual int32_t NameToAscii(Uts46Processor* processor, const char16_t* name, int32_t length,
                              char16_t* dest, int32_t capacity, uint32_t* errors,
                              int32_t* error_code) = 0;
};

// The ICU backend; never destroyed.
IdnaBackend* DefaultIdnaBackend();

// The backend in use (the default unless a test installed another).
IdnaBackend* CurrentIdnaBackend();

// Installs `backend` (null restores the default) and returns the previous.
IdnaBackend* SetIdnaBackendForTesting(IdnaBackend* backend);

}  // namespace url

#endif  // URL_IDNA_BACKEND_H_
