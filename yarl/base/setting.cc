/*
 * Keeps named settings in a process-wide registry and tells listeners when a value changes.
 * Constructing a setting registers it, which files it under its name and its path groups and adds
 * a forwarding listener to it. FromString stores a new value and calls NotifyListeners, which runs
 * the setting's own listeners; the forwarding one among them leads to ForwardToGroups and the
 * group listeners. The registry's mutex guards its tables, while the callbacks run after it is
 * released. Destruction takes the setting out of the tables before its reference to them is
 * dropped.
 */
#include "yarl/base/setting.h"

#include <locale>
#include <sstream>
#include <utility>

#include "yarl/base/logging.h"
#include "yarl/base/mutex.h"
#include "yarl/base/static_deleter.h"

namespace yarl::base {
namespace {

// The key of the forwarding listener within each setting's own listeners. Registering another
// listener on a setting under this key would replace it and cut the setting off from its group
// listeners.
constexpr char kRegistryListenerKey[] = "SettingManager";

// Constant initialisation makes this null before any constructor of a global object runs, so
// global settings can register themselves in any order.
constinit std::atomic<SettingManager*> setting_manager{nullptr};

// The groups of a setting name: the prefixes of its path, shortest first;
// the last piece of a path of two or more pieces is the setting's own name.
std::vector<std::string> GroupsOfName(const std::string& name) {
  // "a/b/c" gives "a" and "a/b", while the single piece "a" is its own group. An empty name has no
  // groups, and "a//b" is grouped like "a/b" because empty pieces are dropped.
  std::vector<std::string> pieces = SplitString(name, "/");
  if (pieces.size() >= 2) pieces.pop_back();
  std::vector<std::string> groups;
  groups.reserve(pieces.size());
  std::string group;
  for (const std::string& piece : pieces) {
    if (!group.empty()) group += '/';
    group += piece;
    groups.push_back(group);
  }
  return groups;
}

}  // namespace

// Each character of delimiters separates on its own, and runs of them yield no empty pieces. For
// "a//b/" split at "/", start moves from 0 to 3 to npos, giving "a" and "b".
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> pieces;
  std::size_t start = text.find_first_not_of(delimiters);
  while (start != std::string_view::npos) {
    const std::size_t end = text.find_first_of(delimiters, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = text.find_first_not_of(delimiters, end);
  }
  return pieces;
}

// The registry's tables. Every registered setting holds a counted reference,
// so they outlive the SettingManager while settings remain.
class SettingManager::SettingData : public Shareable {
 public:
  void Register(SettingBase* setting);
  void Unregister(SettingBase* setting);
  // The registry's listener on each setting: calls the group listeners.
  void ForwardToGroups(SettingBase* setting);
  void RegisterGroupListener(const std::string& group, const std::string& key, Listener listener);
  void UnregisterGroupListener(const std::string& group, const std::string& key);

  SettingBase* Find(const std::string& name);
  std::vector<SettingBase*> Members(const std::string& group);
  std::vector<std::string> GroupsOf(const std::string& name);

 private:
  struct Group {
    // Not owned: the pointers stay valid because a setting's destructor removes it from its
    // groups.
    std::set<SettingBase*> members;
    std::map<std::string, SettingBase::ListenerRecord> group_listeners;
  };

  // Apart from Unregister because Register calls it with the mutex already held.
  void UnregisterLocked(SettingBase* setting) KEEL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  Mutex mutex_;
  keel::btree_map<std::string, SettingBase*> settings_by_name_ KEEL_GUARDED_BY(mutex_);
  // Entries stay when a setting is unregistered. Two settings may share a name, and the one that
  // remains still needs the entry to forward its changes.
  std::map<std::string, std::vector<std::string>> groups_by_name_ KEEL_GUARDED_BY(mutex_);
  std::map<std::string, Group> groups_ KEEL_GUARDED_BY(mutex_);
};

void SettingManager::SettingData::Register(SettingBase* setting) {
  MutexLock lock(&mutex_);
  const std::string& name = setting->GetName();
  if (settings_by_name_.find(name) != settings_by_name_.end()) {
    YARL_LOG(WARNING) << "Duplicate setting named '" << name << "' registered in SettingManager";
    UnregisterLocked(setting);
  }
  std::vector<std::string> groups = GroupsOfName(name);
  for (const std::string& group : groups) groups_[group].members.insert(setting);
  // The latest registration wins the name for Find. An older setting of the same name stays in its
  // groups and keeps forwarding.
  settings_by_name_[name] = setting;
  groups_by_name_[name] = std::move(groups);
  setting->RegisterListener(kRegistryListenerKey,
                            [this](SettingBase* changed) { ForwardToGroups(changed); });
  // The listener above holds a bare pointer to these tables, and this reference keeps them alive
  // for it. The test avoids replacing the reference when the setting already has one to this
  // object.
  if (setting->registry_data_.Get() != this) setting->registry_data_ = SharedPtr<SettingData>(this);
}

void SettingManager::SettingData::Unregister(SettingBase* setting) {
  MutexLock lock(&mutex_);
  UnregisterLocked(setting);
}

void SettingManager::SettingData::UnregisterLocked(SettingBase* setting) {
  const std::string& name = setting->GetName();
  // Out of every group it joined, also when a duplicate has taken its name
  // since: a destroyed setting must not stay a member.
  const auto groups = groups_by_name_.find(name);
  for (const std::string& group_name :
       groups != groups_by_name_.end() ? groups->second : GroupsOfName(name)) {
    const auto group = groups_.find(group_name);
    if (group != groups_.end()) group->second.members.erase(setting);
  }
  const auto entry = settings_by_name_.find(name);
  // Erased only if the name still leads to this setting. If A and then B register as "net/port",
  // destroying A must leave the entry that points to B.
  if (entry != settings_by_name_.end() && entry->second == setting) settings_by_name_.erase(entry);
  setting->UnregisterListener(kRegistryListenerKey);
}

void SettingManager::SettingData::ForwardToGroups(SettingBase* setting) {
  // Copied under the mutex and called without it, so that a listener may
  // create, destroy or change settings.
  std::vector<Listener> to_call;
  {
    MutexLock lock(&mutex_);
    const auto groups = groups_by_name_.find(setting->GetName());
    if (groups == groups_by_name_.end()) return;
    // Goes from the shortest prefix to the longest: a change of "a/b/c" reaches the listeners of
    // "a" before those of "a/b". A callback registered in both groups runs twice.
    for (const std::string& group_name : groups->second) {
      const auto group = groups_.find(group_name);
      if (group == groups_.end()) continue;
      for (const auto& [key, record] : group->second.group_listeners) {
        if (record.enabled) to_call.push_back(record.callback);
      }
    }
  }
  // Works on the copies, so a listener unregistered after the copy was made still runs in this
  // round.
  for (const Listener& listener : to_call) listener(setting);
}

void SettingManager::SettingData::RegisterGroupListener(const std::string& group,
                                                        const std::string& key, Listener listener) {
  MutexLock lock(&mutex_);
  // Creates the group if it has no members yet, so a listener may be registered before the first
  // setting of its group exists. A second registration under the same key replaces the callback.
  SettingBase::ListenerRecord& record = groups_[group].group_listeners[key];
  record.callback = std::move(listener);
  record.enabled = true;
}

void SettingManager::SettingData::UnregisterGroupListener(const std::string& group,
                                                          const std::string& key) {
  MutexLock lock(&mutex_);
  const auto found = groups_.find(group);
  // Leaves the group itself in place, since settings may still be members of it.
  if (found != groups_.end()) found->second.group_listeners.erase(key);
}

// The result is not owned and the mutex is free again on return, so the caller must make sure that
// the setting outlives its use.
SettingBase* SettingManager::SettingData::Find(const std::string& name) {
  MutexLock lock(&mutex_);
  const auto entry = settings_by_name_.find(name);
  return entry == settings_by_name_.end() ? nullptr : entry->second;
}

std::vector<SettingBase*> SettingManager::SettingData::Members(const std::string& group) {
  MutexLock lock(&mutex_);
  const auto found = groups_.find(group);
  if (found == groups_.end()) return {};
  // Copied in the set's pointer order, which says nothing about names or order of registration.
  return std::vector<SettingBase*>(found->second.members.begin(), found->second.members.end());
}

std::vector<std::string> SettingManager::SettingData::GroupsOf(const std::string& name) {
  MutexLock lock(&mutex_);
  const auto found = groups_by_name_.find(name);
  if (found == groups_by_name_.end()) return {};
  return found->second;
}

SettingManager::SettingManager() : data_(new SettingData) {}

SettingManager::~SettingManager() = default;

SettingManager* SettingManager::GetInstance() {
  return GetOrCreateStaticInstance(setting_manager, "SettingManager*",
                                   [] { return new SettingManager; });
}

void SettingManager::RegisterSetting(SettingBase* setting) {
  GetInstance()->data_->Register(setting);
}

void SettingManager::UnregisterSetting(SettingBase* setting) {
  // Goes through the setting's own reference instead of GetInstance, so that a setting destroyed
  // after the manager still reaches the tables it was entered in.
  if (setting->registry_data_) setting->registry_data_->Unregister(setting);
}

void SettingManager::RegisterGroupListener(const std::string& group, const std::string& key,
                                           Listener listener) {
  GetInstance()->data_->RegisterGroupListener(group, key, std::move(listener));
}

void SettingManager::UnregisterGroupListener(const std::string& group, const std::string& key) {
  GetInstance()->data_->UnregisterGroupListener(group, key);
}

SettingBase* SettingManager::FindSettingForTesting(const std::string& name) {
  return GetInstance()->data_->Find(name);
}

std::vector<SettingBase*> SettingManager::GroupMembersForTesting(const std::string& group) {
  return GetInstance()->data_->Members(group);
}

std::vector<std::string> SettingManager::GroupsOfNameForTesting(const std::string& name) {
  return GetInstance()->data_->GroupsOf(name);
}

SettingBase::SettingBase(std::string name, std::string doc)
    : name_(std::move(name)), doc_(std::move(doc)) {
  // Must follow the initialisation of name_, from which Register derives the groups. The derived
  // class's value is not constructed yet at this point, so registration must not read it.
  SettingManager::RegisterSetting(this);
}

SettingBase::~SettingBase() {
  SettingManager::UnregisterSetting(this);
  // Comes after unregistering, because this may drop the last reference to the tables and with
  // them the mutex that Unregister locks.
  registry_data_.Reset();
}

void SettingBase::RegisterListener(const std::string& key, Listener listener) {
  // One record per key: registering again under a key replaces the earlier callback.
  ListenerRecord& record = listeners_[key];
  record.callback = std::move(listener);
  record.enabled = true;
}

void SettingBase::UnregisterListener(const std::string& key) { listeners_.erase(key); }

void SettingBase::NotifyListeners() {
  // Copied first, so that a listener may register or remove listeners.
  std::vector<Listener> to_call;
  to_call.reserve(listeners_.size());
  for (const auto& [key, record] : listeners_) {
    if (record.enabled) to_call.push_back(record.callback);
  }
  for (const Listener& listener : to_call) listener(this);
}

Setting<bool>::Setting(std::string name, bool initial_value)
    : SettingBase(std::move(name), std::string()), value_(initial_value) {
  SetTypeDescriptor("bool");
}

std::string Setting<bool>::ToString() const { return GetValue() ? "true" : "false"; }

// Reads the first word and ignores what follows it: " true x" sets true, while "True", "1" and
// blank text return false and leave the value and the listeners alone.
bool Setting<bool>::FromString(const std::string& text) {
  std::istringstream stream(text);
  std::string token;
  if (!(stream >> token)) return false;
  if (token == "false") {
    value_.store(false, std::memory_order_relaxed);
  } else if (token == "true") {
    value_.store(true, std::memory_order_relaxed);
  } else {
    return false;
  }
  // After the store, so that listeners read the new value. They are also called when the text
  // repeats the current value.
  NotifyListeners();
  return true;
}

Setting<double>::Setting(std::string name, double initial_value, std::string doc)
    : SettingBase(std::move(name), std::move(doc)), value_(initial_value) {}

std::string Setting<double>::ToString() const {
  std::ostringstream stream;
  // Together with the same locale in FromString, this keeps the decimal point a "." whatever the
  // global locale is.
  stream.imbue(std::locale::classic());
  // The default of 6 digits would turn 1234567.5 into 1.23457e+06. Twelve digits keep it whole,
  // but one third still becomes 0.333333333333 and does not read back as the same double.
  stream.precision(12);
  stream << GetValue();
  return stream.str();
}

bool Setting<double>::FromString(const std::string& text) {
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  double value = 0;
  // Parses into a local first, so text that is no number leaves the setting unchanged and notifies
  // nobody. Text after the number is not checked: "2.5 s" is taken as 2.5.
  if (!(stream >> value)) return false;
  value_.store(value, std::memory_order_relaxed);
  NotifyListeners();
  return true;
}

}  // namespace yarl::base
