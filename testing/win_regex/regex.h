// POSIX extended regular expressions for the Windows test binaries, over
// std::regex. The C runtime of mingw-w64 has none, and GoogleTest's own
// fallback knows no brackets, groups or alternatives, which the tests'
// death and log patterns use.
#ifndef MV_TESTING_WIN_REGEX_REGEX_H_
#define MV_TESTING_WIN_REGEX_REGEX_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef ptrdiff_t regoff_t;

typedef struct {
  size_t re_nsub;
  void* impl;
} regex_t;

typedef struct {
  regoff_t rm_so;
  regoff_t rm_eo;
} regmatch_t;

#define REG_EXTENDED 1
#define REG_ICASE 2
#define REG_NOSUB 4
#define REG_NEWLINE 8

#define REG_NOMATCH 1
#define REG_BADPAT 2
#define REG_ESPACE 12

int regcomp(regex_t* preg, const char* pattern, int cflags);
int regexec(const regex_t* preg, const char* string, size_t nmatch, regmatch_t pmatch[],
            int eflags);
size_t regerror(int errcode, const regex_t* preg, char* errbuf, size_t errbuf_size);
void regfree(regex_t* preg);

#ifdef __cplusplus
}
#endif

#endif  // MV_TESTING_WIN_REGEX_REGEX_H_
