// The Windows API for the *_win.cc files of the platform layers: windows.h,
// then without the macros that would rename the layers' own functions
// (CreateFile to CreateFileW, ...) where a file sees both.
#ifndef PLATFORM_WIN_API_H_
#define PLATFORM_WIN_API_H_

#include <windows.h>

#undef CaptureStackBackTrace
#undef CreateDirectory
#undef CreateEvent
#undef CreateFile
#undef DeleteFile
#undef FindFirstFile
#undef FindNextFile
#undef GetFileAttributes
#undef GetModuleFileName
#undef GetTempPath
#undef OutputDebugString
#undef ReadTimeStampCounter
#undef RemoveDirectory
#undef YieldProcessor

#endif  // PLATFORM_WIN_API_H_
