// The settings registry of the networking base. Components expose tunable
// values as named settings: a Setting<T> is owned by the component that
// declares it; constructing it registers it in the process-wide
// SettingManager under a slash-separated path, and destroying it
// unregisters it. The registry files every setting under each prefix of its
// path (its groups: "/yarl/net/AbstractNetworkManager/log_requests" is in
// "yarl", "yarl/net" and "yarl/net/AbstractNetworkManager"), warns when two
// settings share a name, and forwards each setting's value changes to the
// listeners registered on its groups.
//
// Names: a second setting with an existing name logs
// WARNING "Duplicate setting named '<name>' registered in SettingManager"
// and takes the name's entry; the older one keeps its groups and listeners.
// Every network manager declares the same two names, so this happens each
// time a transport is replaced. Whichever of the two is destroyed first,
// the registry keeps no pointer to a destroyed setting.
//
// Values: the owner reads them with GetValue. FromString parses a new value
// from text and, on success, calls the setting's listeners in key order
// (among them the registry's, which calls the group listeners).
//
// Thread-safety: settings may be created and destroyed on any thread; the
// registry's tables are guarded by its mutex, which is never held while a
// listener runs. A setting's own listener table has no lock: its owner
// registers listeners, changes the value and destroys it from one thread at
// a time. GetValue may be called on any thread at any time.
#ifndef YARL_BASE_SETTING_H_
#define YARL_BASE_SETTING_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keel/container/btree_map.h"
#include "yarl/base/shareable.h"

namespace yarl::base {

class SettingBase;

// The pieces of `text` between runs of the characters in `delimiters`; no
// piece is empty, so leading and trailing delimiters produce nothing.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiters);

class SettingManager {
 public:
  class SettingData;
  using Listener = std::function<void(SettingBase*)>;

  // Registers `setting` in the process-wide registry, creating the registry
  // on first use. Called by the SettingBase constructor.
  static void RegisterSetting(SettingBase* setting);
  // Unregisters `setting` through the tables it was registered in, so that
  // this works also after the registry itself was destroyed at exit. Called
  // by the SettingBase destructor.
  static void UnregisterSetting(SettingBase* setting);

  // Registers (or replaces) a listener under `key` on the group named
  // `group` ("yarl/net", without a leading slash), creating the group when
  // needed. Group listeners run in key order after a member's value
  // changed, on the thread that changed it, with the changed setting.
  static void RegisterGroupListener(const std::string& group, const std::string& key,
                                    Listener listener);
  static void UnregisterGroupListener(const std::string& group, const std::string& key);

  // The registered setting named `name`, or null. The pointer is only
  // valid while that setting lives; for tests and tools.
  static SettingBase* FindSettingForTesting(const std::string& name);
  // The members of the group named `group`, in pointer order; for tests.
  static std::vector<SettingBase*> GroupMembersForTesting(const std::string& group);
  // The groups of the registered name `name`, shortest first; for tests.
  static std::vector<std::string> GroupsOfNameForTesting(const std::string& name);

  ~SettingManager();
  SettingManager(const SettingManager&) = delete;
  SettingManager& operator=(const SettingManager&) = delete;

 private:
  SettingManager();
  // The process-wide registry, created on first use and destroyed at exit by
  // the static deleter list ("SettingManager*").
  static SettingManager* GetInstance();

  SharedPtr<SettingData> data_;
};

class SettingBase {
 public:
  using Listener = SettingManager::Listener;

  // The value as text.
  virtual std::string ToString() const = 0;
  // Parses `text` into the value; on success calls the listeners and
  // returns true. Text it cannot read returns false and changes nothing.
  virtual bool FromString(const std::string& text) = 0;
  // Unregisters the setting.
  virtual ~SettingBase();
  SettingBase(const SettingBase&) = delete;
  SettingBase& operator=(const SettingBase&) = delete;

  // Inserts or replaces the listener under `key`, enabled.
  void RegisterListener(const std::string& key, Listener listener);
  // Removes the listener under `key`, if any.
  void UnregisterListener(const std::string& key);
  // Calls every enabled listener with this setting, in key order.
  void NotifyListeners();

  const std::string& GetName() const { return name_; }
  const std::string& GetDoc() const { return doc_; }
  // "bool" for boolean settings, empty for double settings.
  const std::string& GetTypeDescriptor() const { return type_descriptor_; }

 protected:
  // Stores both strings and registers the setting (before the derived part
  // and its value are built; registration calls no listener).
  SettingBase(std::string name, std::string doc);
  void SetTypeDescriptor(std::string type_descriptor) {
    type_descriptor_ = std::move(type_descriptor);
  }

 private:
  friend class SettingManager;

  struct ListenerRecord {
    Listener callback;
    bool enabled = true;
  };

  const std::string name_;
  const std::string doc_;
  std::string type_descriptor_;
  std::map<std::string, ListenerRecord> listeners_;
  // The registry's tables; set at registration (under their mutex).
  SharedPtr<SettingManager::SettingData> registry_data_;
};

template <typename T>
class Setting;

template <>
class Setting<bool> : public SettingBase {
 public:
  Setting(std::string name, bool initial_value);
  ~Setting() override = default;

  bool GetValue() const { return value_.load(std::memory_order_relaxed); }
  // "true" or "false".
  std::string ToString() const override;
  // The first blank-delimited word must be exactly "true" or "false"; any
  // other text (also "TRUE", "1" and "") is refused.
  bool FromString(const std::string& text) override;

 private:
  std::atomic<bool> value_;
};

template <>
class Setting<double> : public SettingBase {
 public:
  Setting(std::string name, double initial_value, std::string doc);
  ~Setting() override = default;

  double GetValue() const { return value_.load(std::memory_order_relaxed); }
  // 12 significant digits in the default floating-point format ("0.1").
  std::string ToString() const override;
  // Reads one number from the start of `text` (after blanks); characters
  // after it are ignored ("2.5x" is 2.5, "x2.5" is refused).
  bool FromString(const std::string& text) override;

 private:
  std::atomic<double> value_;
};

}  // namespace yarl::base

#endif  // YARL_BASE_SETTING_H_
