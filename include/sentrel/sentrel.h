/* The exports of libsentrel.so (sentrel.dll on Windows), the morvane crash
 * reporter.
 *
 * The first register or attach call creates the process's one crash
 * handler: its crash folder is <data>/Vandrel/<product>/Sentrel, where
 * <data> is $XDG_DATA_HOME, else ~/.local/share, else (no home, or one
 * where the folder cannot be made; a WARNING names both folders) the
 * temporary directory (on Windows the user's local application data
 * folder, such as C:\Users\<user>\AppData\Local, else the temporary
 * folder), and the report database is the folder Crashkit inside it. The
 * register calls start the crash handler program (crashkit_handler, next
 * to this library; crashkit_handler.exe beside sentrel.dll on Windows) and
 * register the process with it; the attach call registers with a program
 * that already serves the given pipe. Later register or attach calls reuse
 * the first handler (their product, version, annotations and attachments
 * are ignored) and run the start or attach step again.
 * Every other call acts on that handler; before the first register or
 * attach call it does nothing and returns false, 0 or an empty text.
 *
 * Texts are NUL-terminated: narrow ones UTF-8, wide ones UTF-16. A text
 * that is not well formed is taken as empty (a product name as "Unknown").
 * A product name that is ".", holds a "/", "\" or "..", or starts with a
 * drive prefix ("C:") could leave the data folder: it is replaced by
 * "Unknown", with a WARNING line once logging is on; redirect_stderr
 * refuses such a file name (false, with an ERROR line once logging is on).
 * Results copied into a caller's buffer are cut to fit and always
 * NUL-terminated. Every call may come from any thread.
 *
 * A crash on any thread is reported, and so is a stack overflow: each
 * register or attach call gives every thread of the process an alternate
 * signal stack (64 KiB, kept until the thread ends; a thread that has one
 * keeps its own). The threads running then get theirs through a real-time
 * signal that nothing else in the process uses (the first from SIGRTMAX
 * down whose action is the default), which interrupts a waiting system
 * call as any signal does (signal(7): most are restarted); each thread
 * started later gets one as it starts, as this library's pthread_create
 * stands in front of the C library's. Not covered, so that a stack
 * overflow on it ends the process without a report: a thread that blocks
 * that signal during the call (a WARNING line counts them; a thread that
 * merely does not run then takes its stack before it runs on, and the call
 * does not wait for it); a thread started later that does not go
 * through the dynamic pthread_create (the library loaded with dlopen(3)
 * instead of linked, a thread made by clone(2) directly, or one the C
 * library starts for itself, such as a SIGEV_THREAD timer's). Such a
 * thread is covered once it calls any export, or by the next register or
 * attach call; a host may also give it an alternate signal stack of its
 * own (sigaltstack(2), at least 64 KiB). Each handler program the library
 * starts is watched by a thread of the library, which reaps it when it
 * ends. On Windows the hooks are the unhandled-exception filter, a
 * first-in-line vectored exception handler for heap corruption and stack
 * overflows, and the C runtime's SIGABRT handler, and no signal is sent to
 * any thread. A stack overflow on any thread is reported at once by that
 * vectored handler on a stack of the library's own (256 KiB, one thread at
 * a time), since the overflowed stack leaves too little room to reach the
 * filter: a host that would recover from a stack overflow with an
 * exception handler of its own is ended with a report instead.
 *
 * Crash reports: at a crash (and for send_simulated_crash_report) the
 * handler program writes a minidump with every thread, its stack, the
 * modules and their build ids, the annotations, the stack-trace text, the
 * GPU description, the memory ranges and a symbolized stack per thread into
 * <database>/reports/<uuid>.dmp (crashview or a debugger reads it; see
 * doc/crash_reports.md). The crashed process then ends by its own signal;
 * on Linux a handler of its own that the host had set for that signal
 * before the register or attach call (sigaction(2)) is called first, with
 * the same arguments, once the report is written. A process forked from a
 * registered one is not registered: a crash in it is not reported, never
 * touches the registered process, and ends it by its own signal; it is
 * reported once it makes a register or attach call of its own.
 * On Windows the system's dump writer writes the threads, their stacks and
 * the modules, and the handler adds the memory ranges, each module's
 * CodeView identity (GUID and age) where the system gave none, and its own
 * stream; the exception is the one the system raised (its code, flags,
 * address and parameters; no signal number), each stack is unwound with
 * the modules' x64 unwind data, and a frame is named by module and offset,
 * and by function only where its module exports the function or its file
 * carries a symbol table (the report's notes count the frames without a
 * name); frames have no source file or line. The handler then ends the
 * crashed process with the exception code as its exit code.
 * The handler uploads each report over HTTPS to SENTREL_CRASH_UPLOAD_URL
 * (an https address ending in /cr/report), trusting the system's CA store
 * and the PEM file SENTREL_CA_FILE (on Windows the system's trust store
 * alone; SENTREL_CA_FILE is not read); a report stays pending until a 2xx
 * reply and is tried again when the handler starts and every 15 minutes.
 * The environment settings of the library and the handler (upload address,
 * CA file, time-outs, folders) are listed in doc/settings.md.
 *
 * The library logs to standard error once a handler exists (lines start
 * with "[pid:tid:date,time.ms:SEVERITY file:line] "). The library is never
 * unloaded once loaded: its crash hooks stay installed for the life of the
 * process.
 */
#ifndef SENTREL_SENTREL_H_
#define SENTREL_SENTREL_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

/* The version of the library this header belongs to, "MAJOR.MINOR.PATCH"
 * (the version of its CMake and pkg-config packages). */
#define SENTREL_VERSION "0.1.0"

#if defined(__GNUC__)
#define SENTREL_EXPORT __attribute__((visibility("default")))
#else
#define SENTREL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The module entry point of the platform the library was shaped after;
 * returns 1 and does nothing else. */
SENTREL_EXPORT int32_t DllMain(void* module, uint32_t reason, void* reserved);

/* Creates the handler (first call), then starts the handler program with
 * the count annotations keys[i] = values[i] (a pair with a null or
 * ill-formed text is skipped; a later equal key wins; "prod" and "ver" are
 * the library's own) and the attachment files. True when the program runs
 * and this process is registered with it. The start annotations travel on
 * the handler program's command line, which other local users can read:
 * keep secrets out of them. */
SENTREL_EXPORT bool register_crash_handler(const char16_t* product, const char16_t* version,
                                           const char16_t** keys, const char16_t** values,
                                           uint32_t count, const char16_t** attachments,
                                           uint32_t attachment_count);
/* The same without annotations and attachments. */
SENTREL_EXPORT bool register_crash_handler_with_version(const char* product, const char* version);
/* Creates the handler (first call) and registers this process with the
 * handler program that serves pipe_name (a name get_ipc_pipe_name gave in
 * a process of the same user). Starts no program. */
SENTREL_EXPORT bool attach_existing_crash_handler_with_version(const char* pipe_name,
                                                               const char* product,
                                                               const char* version);

/* Registers the module at dll_path (this library) as the process's
 * error-reporting module, so a crash the system reports reaches the
 * handler program through OutOfProcessExceptionEventCallback. False before
 * a start or attach, or for a null or ill-formed path. */
SENTREL_EXPORT bool register_wer_module(const char* dll_path);

/* The handler's pipe name into buffer (size bytes; nothing happens for a
 * null buffer or size 0). Empty before a start or attach. */
SENTREL_EXPORT void get_ipc_pipe_name(char* buffer, uint32_t size);
/* get_ipc_pipe_name with a buffer of 261 bytes. */
SENTREL_EXPORT void get_ipc_pipename(char* buffer);

/* Sets a run-time annotation; a null key or value is taken as empty; keys
 * and values are cut to 255 bytes; at most 64 keys are kept (a new key
 * beyond them is dropped). No call removes an annotation. */
SENTREL_EXPORT void update_annotation(const char* key, const char* value);
/* Replaces the stack-trace annotation "exception_info" (at most 16,384
 * bytes are kept). */
SENTREL_EXPORT void update_stack_traces(const char* text);
/* Stores the GPU annotations for the host's description of its graphics
 * adapter: "gpu_vexilo_desc" and, when one of the machine's adapters is
 * named inside the text, that adapter's identity, memory sizes and driver
 * version. */
SENTREL_EXPORT void set_gpu_description(const char* description);

/* Asks the handler program for a report of this process without a crash;
 * waits (bounded) for it to be written. */
SENTREL_EXPORT void send_simulated_crash_report(void);
/* Execute an illegal instruction / a breakpoint trap: the process crashes
 * and, with a handler program connected, its report is written. */
SENTREL_EXPORT void trigger_ud2_crash(void);
SENTREL_EXPORT void trigger_debugbreak(void);

/* The report database's client id (36 lower-case characters) into buffer,
 * with the buffer rule of get_ipc_pipe_name. Empty before the database
 * exists or when the id cannot be read. */
SENTREL_EXPORT void get_client_id(char* buffer, uint32_t size);

/* Hands out every annotation (the start ones with the run-time ones over
 * them): *keys and *values receive two arrays of n NUL-terminated texts,
 * and n is returned. The caller frees every text and both arrays with
 * task_mem_free (also when n is 0). When either argument is null, or
 * memory runs out, both non-null targets are set to null and 0 is
 * returned. */
SENTREL_EXPORT uint32_t get_annotations(char*** keys, char*** values);
/* Releases memory that get_annotations handed out; null does nothing. */
SENTREL_EXPORT void task_mem_free(void* block);

/* Adds or removes a memory range the handler program copies into each
 * report (at most 64; the same range may be added twice and one removal
 * removes one). False for a null base or size 0, a full set, a range not
 * found, or before the first register or attach call. */
SENTREL_EXPORT bool add_memory_range(const char* base, size_t size);
SENTREL_EXPORT bool remove_memory_range(const char* base, size_t size);

/* Reopens standard error for appending on the file file_name in the
 * product folder <data>/Vandrel/<product> (an empty product names
 * <data>/Vandrel itself). Needs no handler. False for a null or refused
 * file name or when the file cannot be opened. */
SENTREL_EXPORT bool redirect_stderr(const char* product, const char* file_name);

/* The report database's counts: pending reports, uploaded ones and ones
 * completed without upload. A report that an upload attempt holds at the
 * moment is in none of the three, so right after a report is written
 * (the handler tries to upload it at once) the counts may add up to fewer
 * than the reports in the database; a caller that wants them whole waits
 * until they do. Each non-null pointer receives its count; false
 * (pointers untouched) when the database does not exist yet or cannot be
 * read. */
SENTREL_EXPORT bool dump_status(int32_t* pending, int32_t* uploaded, int32_t* skipped);

/* The error-reporting callbacks, called by the system's error-reporting
 * service on Windows and on Linux by the process that plays it (never by
 * the host). Handle fields hold handles of the calling process: hProcess a
 * process handle (a pidfd on Linux) with the right to read and write the
 * crashed process's memory and to end it, hThread the faulting thread (its
 * thread id on Linux). The records keep
 * the platform's offsets: exceptionRecord at 24, context at 176, bIsFatal
 * at 1,416. */
typedef struct sentrel_wer_exception_information {
  uint32_t dwSize;
  uint32_t padding;
  int64_t hProcess;
  int64_t hThread;
  uint8_t exceptionRecord[152];
  uint8_t context[1232];
  const char16_t* pwszReportId;
  int32_t bIsFatal;
  uint32_t dwReserved;
} sentrel_wer_exception_information;

#define SENTREL_S_OK ((int32_t)0)
#define SENTREL_E_FAIL ((int32_t)0x80004005u)

/* context is the address, in the crashed process, of its registration
 * record (register_wer_module). Claims only a fatal crash of a process
 * whose handler program is connected: hands the crash over, waits up to
 * 10 seconds for the report and ends the crashed process; then
 * *ownership_claimed is 1 and the result SENTREL_E_FAIL. Otherwise
 * *ownership_claimed is 0 and the result SENTREL_S_OK. The last three
 * arguments are not used. */
SENTREL_EXPORT int32_t OutOfProcessExceptionEventCallback(
    void* context, const sentrel_wer_exception_information* information, int32_t* ownership_claimed,
    char16_t* event_name, uint32_t* event_name_size, uint32_t* signature_count);
/* Always SENTREL_E_FAIL; read and write nothing. */
SENTREL_EXPORT int32_t OutOfProcessExceptionEventSignatureCallback(
    void* context, const sentrel_wer_exception_information* information, uint32_t index,
    char16_t* name, uint32_t* name_size, char16_t* value, uint32_t* value_size);
SENTREL_EXPORT int32_t OutOfProcessExceptionEventDebuggerLaunchCallback(
    void* context, const sentrel_wer_exception_information* information,
    int32_t* is_custom_debugger, char16_t* debugger_launch, uint32_t* debugger_launch_size,
    int32_t* is_debugger_autolaunch);

#ifdef __cplusplus
}
#endif

#endif /* SENTREL_SENTREL_H_ */
