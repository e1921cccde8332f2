/*
 * Keeps the process-wide list of compiled-in schema tables, and an index of them by file name,
 * behind one mutex. Adding a table walks its dependencies depth first while the lock is held,
 * which gives the list its order. The hook is fed from two places, a replay of the list when it is
 * set and the adding path afterwards, so it sees each added file once.
 */
#include "tessera/descriptor/generated_file_registry.h"

#include <string_view>
#include <vector>

#include "keel/container/flat_hash_map.h"
#include "keel/log/log.h"
#include "keel/synchronization/mutex.h"

namespace tessera::internal {
namespace {

struct Registry {
  keel::Mutex mu;
  std::vector<const DescriptorTable*> files KEEL_GUARDED_BY(mu);
  // The keys are views into each table's own filename, not copies.
  keel::flat_hash_map<std::string_view, const DescriptorTable*> by_name KEEL_GUARDED_BY(mu);
  AddedFileHook hook KEEL_GUARDED_BY(mu) = nullptr;
};

// Created on first use and never destroyed: registrations run from static
// initialisers of other translation units, in no fixed order.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

void AddLocked(Registry& registry, const DescriptorTable* table)
    KEEL_EXCLUSIVE_LOCKS_REQUIRED(registry.mu) {
  if (table->is_initialized) return;
  // Set before the walk into the dependencies, so a table reached again through another path, or
  // through a cycle, returns at once.
  table->is_initialized = true;
  for (int32_t i = 0; i < table->num_deps; ++i) {
    // Recurses here and not through AddDescriptors, which would lock the mutex again.
    if (table->deps[i] != nullptr) AddLocked(registry, table->deps[i]);
  }
  auto [it, inserted] = registry.by_name.emplace(std::string_view(table->filename), table);
  if (!inserted) {
    LOG(FATAL) << "File is already registered: " << table->filename;
  }
  registry.files.push_back(table);
  if (registry.hook != nullptr) registry.hook(table->descriptor, table->size);
}

}  // namespace

void AddDescriptors(const DescriptorTable* table) {
  Registry& registry = GetRegistry();
  keel::MutexLock lock(&registry.mu);
  AddLocked(registry, table);
}

void SetAddedFileHook(AddedFileHook hook) {
  Registry& registry = GetRegistry();
  keel::MutexLock lock(&registry.mu);
  if (registry.hook != nullptr) return;
  registry.hook = hook;
  // The lock is held across the replay, so no table can be added between the replay and the first
  // direct call.
  for (const DescriptorTable* table : registry.files) hook(table->descriptor, table->size);
}

const DescriptorTable* FindRegisteredDescriptorTable(std::string_view filename) {
  Registry& registry = GetRegistry();
  keel::MutexLock lock(&registry.mu);
  auto it = registry.by_name.find(filename);
  return it == registry.by_name.end() ? nullptr : it->second;
}

std::vector<const DescriptorTable*> RegisteredDescriptorTables() {
  Registry& registry = GetRegistry();
  keel::MutexLock lock(&registry.mu);
  // The copy is made under the lock, so callers can walk it without holding the mutex.
  return registry.files;
}

}  // namespace tessera::internal
