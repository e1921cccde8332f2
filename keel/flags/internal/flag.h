// The typed flag object and its type-erased implementation.
//
// A keel::Flag<T> is a constant-initialised static: a FlagImpl (80 bytes:
// name, file, operation function, help, state bits, once-flag, modification
// counter, callback record, default and data guard) followed by the value
// storage, whose layout depends on T:
//   kValueAndInitBit  trivially copyable, under 8 bytes: one 64-bit word
//                     holding the value and, at byte sizeof(T), a 1 that marks
//                     it initialised (a zero word is an uninitialised flag);
//   kOneWordAtomic    trivially copyable, 8 bytes: one 64-bit word;
//   kSequenceLocked   larger trivially copyable values, read lock-free under
//                     the modification counter used as a sequence lock;
//   kInPlaceObject    everything else, read and written under the data guard.
// The value is initialised on first use, not at registration. Reads of word
// kinds are one load; writers hold the data guard; the update callback runs
// outside the data guard, serialised by its own mutex.
#ifndef KEEL_FLAGS_INTERNAL_FLAG_H_
#define KEEL_FLAGS_INTERNAL_FLAG_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "keel/base/call_once.h"
#include "keel/base/thread_annotations.h"
#include "keel/flags/commandlineflag.h"
#include "keel/flags/marshalling.h"
#include "keel/strings/string_view.h"
#include "keel/synchronization/mutex.h"

namespace keel {
namespace flags_internal {

// Operation codes of a type's operation function.
enum class FlagOp {
  kAlloc = 0,          // → raw storage for one value
  kDelete = 1,         // v2: value → destroys and frees it
  kCopy = 2,           // v1: source, v2: destination (assignment)
  kCopyConstruct = 3,  // v1: source, v2: raw storage
  kSizeof = 4,         // → sizeof(T)
  kFastTypeId = 5,     // → the type tag
  kRuntimeTypeId = 6,  // → &typeid(T)
  kParse = 7,          // v1: string_view*, v2: value, v3: error → v2, or null
  kUnparse = 8,        // v1: value, v2: std::string* output
  kValueOffset = 9,    // → offset of the value storage in Flag<T>
};
using FlagOpFn = void* (*)(FlagOp op, const void* v1, void* v2, void* v3);

inline constexpr uintptr_t kFlagValueOffset = 80;

template <typename T>
void* FlagOps(FlagOp op, const void* v1, void* v2, void* v3) {
  switch (op) {
    case FlagOp::kAlloc:
      return std::allocator<T>().allocate(1);
    case FlagOp::kDelete: {
      T* p = static_cast<T*>(v2);
      p->~T();
      std::allocator<T>().deallocate(p, 1);
      return nullptr;
    }
    case FlagOp::kCopy:
      *static_cast<T*>(v2) = *static_cast<const T*>(v1);
      return nullptr;
    case FlagOp::kCopyConstruct:
      ::new (v2) T(*static_cast<const T*>(v1));
      return nullptr;
    case FlagOp::kSizeof:
      return reinterpret_cast<void*>(static_cast<uintptr_t>(sizeof(T)));
    case FlagOp::kFastTypeId:
      return const_cast<void*>(FastTypeId<T>());
    case FlagOp::kRuntimeTypeId:
      return const_cast<std::type_info*>(&typeid(T));
    case FlagOp::kParse: {
      // A copy keeps the destination unchanged when the text is refused.
      T temp(*static_cast<T*>(v2));
      if (!InvokeParseFlag(*static_cast<const string_view*>(v1), &temp,
                           static_cast<std::string*>(v3))) {
        return nullptr;
      }
      *static_cast<T*>(v2) = std::move(temp);
      return v2;
    }
    case FlagOp::kUnparse:
      *static_cast<std::string*>(v2) = InvokeUnparseFlag(*static_cast<const T*>(v1));
      return nullptr;
    case FlagOp::kValueOffset:
      return reinterpret_cast<void*>(kFlagValueOffset);
  }
  return nullptr;
}

enum class FlagValueStorageKind : uint8_t {
  kValueAndInitBit = 0,
  kOneWordAtomic = 1,
  kSequenceLocked = 2,
  kInPlaceObject = 3,
};

template <typename T>
constexpr FlagValueStorageKind StorageKind() {
  if constexpr (!std::is_trivially_copyable_v<T> || alignof(T) > 8) {
    return FlagValueStorageKind::kInPlaceObject;
  } else if constexpr (sizeof(T) < 8) {
    return FlagValueStorageKind::kValueAndInitBit;
  } else if constexpr (sizeof(T) == 8) {
    return FlagValueStorageKind::kOneWordAtomic;
  } else {
    return FlagValueStorageKind::kSequenceLocked;
  }
}

enum class FlagDefaultKind : uint8_t {
  kDynamicValue = 0,  // a heap value set at run time
  kGenFunc = 1,       // a function that constructs the default
  kOneWord = 2,       // the value itself
};

// Constructs the default value at the given address.
using FlagDfltGenFunc = void (*)(void*);

union FlagDefaultSrc {
  constexpr explicit FlagDefaultSrc(FlagDfltGenFunc gen) : gen_func(gen) {}
#define KEEL_FLAGS_INTERNAL_ONE_WORD(T, member) \
  constexpr explicit FlagDefaultSrc(T value) : member(value) {}
  KEEL_FLAGS_INTERNAL_ONE_WORD(bool, bool_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(short, short_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(unsigned short, ushort_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(int, int_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(unsigned int, uint_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(long, long_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(unsigned long, ulong_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(long long, longlong_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(unsigned long long, ulonglong_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(float, float_value)
  KEEL_FLAGS_INTERNAL_ONE_WORD(double, double_value)
#undef KEEL_FLAGS_INTERNAL_ONE_WORD

  bool bool_value;
  short short_value;
  unsigned short ushort_value;
  int int_value;
  unsigned int uint_value;
  long long_value;
  unsigned long ulong_value;
  long long longlong_value;
  unsigned long long ulonglong_value;
  float float_value;
  double double_value;
  void* dynamic_value;
  FlagDfltGenFunc gen_func;
};

template <typename T>
inline constexpr bool kIsOneWordBuiltin =
    std::is_same_v<T, bool> || std::is_same_v<T, short> || std::is_same_v<T, unsigned short> ||
    std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, long> ||
    std::is_same_v<T, unsigned long> || std::is_same_v<T, long long> ||
    std::is_same_v<T, unsigned long long> || std::is_same_v<T, float> || std::is_same_v<T, double>;

struct FlagDefaultArg {
  FlagDefaultSrc source;
  FlagDefaultKind kind;
};

// `Gen` has a member `value` initialised with the default expression and a
// static `Gen(void*)` that constructs the default. A constant default of a
// one-word built-in type is stored as the value itself; anything else (an
// environment lookup, a string) keeps the generator.
template <typename T, typename Gen>
constexpr FlagDefaultArg DefaultArg() {
  if constexpr (kIsOneWordBuiltin<T>) {
    if constexpr (requires {
                    typename std::integral_constant<int, (static_cast<void>(Gen{}.value), 0)>;
                  }) {
      return {FlagDefaultSrc(static_cast<T>(Gen{}.value)), FlagDefaultKind::kOneWord};
    }
  }
  return {FlagDefaultSrc(&Gen::Gen), FlagDefaultKind::kGenFunc};
}

enum class FlagHelpKind : uint8_t { kLiteral = 0, kGenFunc = 1 };
using HelpGenFunc = std::string (*)();

union FlagHelpMsg {
  constexpr explicit FlagHelpMsg(const char* help) : literal(help) {}
  constexpr explicit FlagHelpMsg(HelpGenFunc gen) : gen_func(gen) {}
  const char* literal;
  HelpGenFunc gen_func;
};

struct FlagHelpArg {
  constexpr FlagHelpArg(const char* help)  // NOLINT(runtime/explicit)
      : source(help), kind(FlagHelpKind::kLiteral) {}
  constexpr FlagHelpArg(HelpGenFunc gen)  // NOLINT(runtime/explicit)
      : source(gen), kind(FlagHelpKind::kGenFunc) {}
  FlagHelpMsg source;
  FlagHelpKind kind;
};

using FlagCallbackFunc = void (*)();

struct FlagCallback {
  FlagCallbackFunc func;
  keel::Mutex guard;  // serialises the callback's runs
};

using RuntimeTypeIdGen = const std::type_info* (*)();

template <typename T>
const std::type_info* GenRuntimeTypeId() {
  return &typeid(T);
}

class FlagImpl;

// A saved flag state (keel::flags_internal::FlagStateInterface).
class FlagState final : public FlagStateInterface {
 public:
  ~FlagState() override;
  void Restore() const override;

 private:
  friend class FlagImpl;
  FlagState(FlagImpl& flag, int64_t word, bool modified, bool on_command_line, int64_t counter);
  FlagState(FlagImpl& flag, void* heap_value, bool modified, bool on_command_line, int64_t counter);

  FlagImpl& flag_;
  union SavedValue {
    explicit SavedValue(int64_t v) : word(v) {}
    explicit SavedValue(void* v) : heap_allocated(v) {}
    int64_t word;
    void* heap_allocated;
  } value_;
  bool modified_;
  bool on_command_line_;
  int64_t counter_;
};

class FlagImpl final : public CommandLineFlag {
 public:
  constexpr FlagImpl(const char* name, const char* filename, FlagOpFn op, FlagHelpArg help,
                     FlagValueStorageKind value_kind, FlagDefaultArg default_arg)
      : name_(name),
        filename_(filename),
        op_(op),
        help_(help.source),
        help_source_kind_(static_cast<uint8_t>(help.kind)),
        value_storage_kind_(static_cast<uint8_t>(value_kind)),
        def_kind_(static_cast<uint8_t>(default_arg.kind)),
        modified_(false),
        on_command_line_(false),
        callback_(nullptr),
        default_value_(default_arg.source),
        data_guard_{} {}

  // The whole value word after initialisation (storage kinds 0 and 1).
  int64_t ReadOneWord() const;
  // Stores a value of the flag's type.
  void Write(const void* src);
  // Fatal when the caller's type is not the flag's.
  void AssertValidType(FlagFastTypeId type_id, RuntimeTypeIdGen gen_rtti) const;
  // Installs the update callback and runs it once.
  void SetCallback(FlagCallbackFunc callback);
  // Initialises the flag once and returns its data guard.
  keel::Mutex* DataGuard() const;

  // CommandLineFlag.
  string_view Name() const override;
  std::string Filename() const override;
  std::string Help() const override;
  bool IsRetired() const override;
  std::string DefaultValue() const override;
  std::string CurrentValue() const override;
  bool ParseFrom(string_view value, FlagSettingMode set_mode, ValueSource source,
                 std::string& error) override;
  FlagFastTypeId TypeId() const override;
  std::unique_ptr<FlagStateInterface> SaveState() override;
  void Read(void* dst) const override;
  bool IsKeelFlag() const override;
  bool IsModified() const override;
  bool CurrentValueIsValid() const override;
  bool IsSpecifiedOnCommandLine() const override;
  bool ValidateInputValue(string_view value) const override;
  void CheckDefaultValueParsingRoundtrip() const override;

 private:
  friend class FlagState;

  struct ValueDeleter {
    FlagOpFn op;
    void operator()(void* p) const { op(FlagOp::kDelete, nullptr, p, nullptr); }
  };
  using ValuePtr = std::unique_ptr<void, ValueDeleter>;

  void Init();
  FlagValueStorageKind ValueStorageKind() const {
    return static_cast<FlagValueStorageKind>(value_storage_kind_);
  }
  size_t Sizeof() const;
  void* ValueStorage() const;
  std::atomic<int64_t>& OneWordValue() const;
  std::atomic<uint64_t>* SequenceLockedWords() const;
  // A fresh copy of the default (caller holds the data guard).
  ValuePtr MakeInitValue() const;
  // The parsed value, or null with `error` set.
  ValuePtr TryParse(string_view value, std::string& error) const;
  void StoreValue(const void* src);
  void InvokeCallback() const;
  void ReadSequenceLockedData(void* dst) const;
  std::string Unparse(const void* value) const;
  bool RestoreState(const FlagState& state);

  // Constant after construction.
  const char* const name_;
  const char* const filename_;
  const FlagOpFn op_;
  const FlagHelpMsg help_;
  const uint8_t help_source_kind_ : 1;
  const uint8_t value_storage_kind_ : 2;
  uint8_t : 0;
  // Guarded by the data guard.
  uint8_t def_kind_ : 2;
  uint8_t modified_ : 1;
  uint8_t on_command_line_ : 1;

  mutable keel::once_flag init_control_;
  // Even while the value is stable, odd while a sequence-locked value is
  // being written; each store adds 2.
  mutable std::atomic<int64_t> counter_{0};
  FlagCallback* callback_;
  FlagDefaultSrc default_value_;
  // A keel::Mutex built by Init.
  alignas(keel::Mutex) mutable char data_guard_[sizeof(keel::Mutex)];
};

static_assert(sizeof(FlagImpl) == kFlagValueOffset, "the value storage follows at 80");

template <typename T, FlagValueStorageKind Kind = StorageKind<T>()>
struct FlagValue;

template <typename T>
struct FlagValue<T, FlagValueStorageKind::kValueAndInitBit> {
  std::atomic<int64_t> word{0};
};
template <typename T>
struct FlagValue<T, FlagValueStorageKind::kOneWordAtomic> {
  std::atomic<int64_t> word{0};
};
template <typename T>
struct FlagValue<T, FlagValueStorageKind::kSequenceLocked> {
  std::atomic<uint64_t> words[(sizeof(T) + 7) / 8] = {};
};
template <typename T>
struct FlagValue<T, FlagValueStorageKind::kInPlaceObject> {
  alignas(T) unsigned char storage[sizeof(T)] = {};
};

template <typename T>
class FlagRegistrar;

}  // namespace flags_internal

template <typename T>
class Flag {
 public:
  constexpr Flag(const char* name, const char* filename, flags_internal::FlagHelpArg help,
                 flags_internal::FlagDefaultArg default_arg)
      : impl_(name, filename, &flags_internal::FlagOps<T>, help, flags_internal::StorageKind<T>(),
              default_arg) {}
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  T Get() const {
    constexpr auto kind = flags_internal::StorageKind<T>();
    if constexpr (kind == flags_internal::FlagValueStorageKind::kValueAndInitBit ||
                  kind == flags_internal::FlagValueStorageKind::kOneWordAtomic) {
      int64_t word = value_.word.load(std::memory_order_acquire);
      if (__builtin_expect(word == 0, 0)) word = impl_.ReadOneWord();
      T result;
      std::memcpy(static_cast<void*>(&result), &word, sizeof(T));
      return result;
    } else {
      impl_.AssertValidType(flags_internal::FastTypeId<T>(), &flags_internal::GenRuntimeTypeId<T>);
      alignas(T) unsigned char buffer[sizeof(T)];
      impl_.Read(buffer);
      T* copy = std::launder(reinterpret_cast<T*>(buffer));
      T result(std::move(*copy));
      copy->~T();
      return result;
    }
  }

  void Set(const T& value) {
    impl_.AssertValidType(flags_internal::FastTypeId<T>(), &flags_internal::GenRuntimeTypeId<T>);
    impl_.Write(&value);
  }

  CommandLineFlag& Reflection() { return impl_; }
  const CommandLineFlag& Reflection() const { return impl_; }

 private:
  friend class flags_internal::FlagRegistrar<T>;

  flags_internal::FlagImpl impl_;
  flags_internal::FlagValue<T> value_;
};

}  // namespace keel

#endif  // KEEL_FLAGS_INTERNAL_FLAG_H_
