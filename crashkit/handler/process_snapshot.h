// A stopped crash client: every thread held still with its registers, the
// process's mappings and its loaded modules with their build ids, so that a
// report shows one moment of the whole process. Linux only (ptrace, which
// the client allows the handler at registration, and /proc). Taking a
// snapshot never fails as a whole: a thread that cannot be stopped or read
// is left out with a note. Destroying the snapshot lets the threads run on.
// One snapshot per process at a time, used on one thread.
#ifndef CRASHKIT_HANDLER_PROCESS_SNAPSHOT_H_
#define CRASHKIT_HANDLER_PROCESS_SNAPSHOT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crashkit/client/capture_context.h"

namespace crashkit_handler {

struct SnapshotThread {
  uint32_t thread_id = 0;
  crashkit::CONTEXT context = {};
};

struct SnapshotMapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  std::string permissions;  // "r-xp" and the like
  std::string path;         // empty for anonymous memory
};

struct SnapshotModule {
  uint64_t base = 0;  // where the file's first page is mapped
  uint64_t size = 0;  // up to the end of its last mapping
  std::string path;
  std::string build_id;  // the raw bytes of its ELF build id note, when it has one
};

class ProcessSnapshot {
 public:
  // Stops every thread of the process; *notes receives what could not be
  // done (with no thread stopped, the mappings and modules are still read).
  static std::unique_ptr<ProcessSnapshot> Take(uint32_t process_id,
                                               std::vector<std::string>* notes);
  ~ProcessSnapshot();
  ProcessSnapshot(const ProcessSnapshot&) = delete;
  ProcessSnapshot& operator=(const ProcessSnapshot&) = delete;

  // Lets the threads run on (also done by the destructor).
  void Resume();

  uint32_t process_id() const { return process_id_; }
  const std::vector<SnapshotThread>& threads() const { return threads_; }
  const std::vector<SnapshotMapping>& mappings() const { return mappings_; }
  const std::vector<SnapshotModule>& modules() const { return modules_; }
  // The mapping that holds address, or null.
  const SnapshotMapping* MappingAt(uint64_t address) const;

 private:
  explicit ProcessSnapshot(uint32_t process_id) : process_id_(process_id) {}

  struct Stopped {
    int thread_id;
    int pending_signal;  // a signal the stop took from the thread, given back at resume
  };

  uint32_t process_id_;
  std::vector<Stopped> stopped_;
  std::vector<SnapshotThread> threads_;
  std::vector<SnapshotMapping> mappings_;
  std::vector<SnapshotModule> modules_;
};

}  // namespace crashkit_handler

#endif  // CRASHKIT_HANDLER_PROCESS_SNAPSHOT_H_
