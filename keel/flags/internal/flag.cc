/*
 * Holds the type-erased half of a flag: its guard, store counter, default and value, with the text
 * and save/restore operations on them. Work that depends on the type goes through op_, and the
 * storage kind decides how the value is kept: in one atomic word, in words under a sequence lock,
 * or as an object under the guard. The guard is reached through DataGuard(), which runs Init once
 * and so builds both the mutex and the value on first use. Stores meet in StoreValue, which writes
 * the value, advances counter_ by 2, marks the flag modified and runs the callback.
 */
#include "keel/flags/internal/flag.h"

#include <cstring>
#include <string>
#include <vector>

#include "keel/base/raw_logging.h"
#include "keel/flags/usage_config.h"

namespace keel {
namespace flags_internal {
namespace {

// The flag library's messages name this file and these lines, whatever
// the layout of the sources.
constexpr char kFlagSourceFile[] = "third_party/keel/flags/internal/flag.cc";
constexpr int kRestoreLine = 122;
constexpr int kTypeMismatchLine = 224;
constexpr int kInvalidWriteLine = 526;
constexpr int kRoundtripLine = 616;

void FlagLog(LogSeverity severity, int line, const std::string& message) {
  raw_log_internal::InternalLog(severity, kFlagSourceFile, line, message);
}

// Tells Write which types skip its parse-back check. long and long long are both listed because
// they are distinct types with their own ids, and int64_t may be either, depending on the
// platform.
bool IsBuiltinType(FlagFastTypeId id) {
  static const FlagFastTypeId kBuiltins[] = {FastTypeId<bool>(),
                                             FastTypeId<short>(),
                                             FastTypeId<unsigned short>(),
                                             FastTypeId<int>(),
                                             FastTypeId<unsigned int>(),
                                             FastTypeId<long>(),
                                             FastTypeId<unsigned long>(),
                                             FastTypeId<long long>(),
                                             FastTypeId<unsigned long long>(),
                                             FastTypeId<float>(),
                                             FastTypeId<double>(),
                                             FastTypeId<std::string>(),
                                             FastTypeId<std::vector<std::string>>()};
  for (FlagFastTypeId builtin : kBuiltins) {
    if (builtin == id) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- FlagState

FlagState::FlagState(FlagImpl& flag, int64_t word, bool modified, bool on_command_line,
                     int64_t counter)
    : flag_(flag),
      value_(word),
      modified_(modified),
      on_command_line_(on_command_line),
      counter_(counter) {}

FlagState::FlagState(FlagImpl& flag, void* heap_value, bool modified, bool on_command_line,
                     int64_t counter)
    : flag_(flag),
      value_(heap_value),
      modified_(modified),
      on_command_line_(on_command_line),
      counter_(counter) {}

// The state owns the heap copy that SaveState made. For the one-word kinds value_ holds the word
// itself, so there is nothing to delete. The kind and op_ are read from the flag, which must
// therefore outlive the state.
FlagState::~FlagState() {
  const FlagValueStorageKind kind = flag_.ValueStorageKind();
  if (kind == FlagValueStorageKind::kSequenceLocked ||
      kind == FlagValueStorageKind::kInPlaceObject) {
    flag_.op_(FlagOp::kDelete, nullptr, value_.heap_allocated, nullptr);
  }
}

// Silent when nothing was stored since the save. CurrentValue() may lock the guard itself, so it
// runs after RestoreState has released it.
void FlagState::Restore() const {
  if (!flag_.RestoreState(*this)) return;
  FlagLog(LogSeverity::kInfo, kRestoreLine,
          "Restore saved value of " + std::string(flag_.Name()) + " to: " + flag_.CurrentValue());
}

// ----------------------------------------------------------------- FlagImpl

size_t FlagImpl::Sizeof() const {
  return static_cast<size_t>(
      reinterpret_cast<uintptr_t>(op_(FlagOp::kSizeof, nullptr, nullptr, nullptr)));
}

// The value is not a member of FlagImpl but lies behind it in the typed Flag, so this works for a
// FlagImpl that is part of a Flag, not for one standing alone.
void* FlagImpl::ValueStorage() const {
  const uintptr_t offset =
      reinterpret_cast<uintptr_t>(op_(FlagOp::kValueOffset, nullptr, nullptr, nullptr));
  return const_cast<char*>(reinterpret_cast<const char*>(this)) + offset;
}

std::atomic<int64_t>& FlagImpl::OneWordValue() const {
  return *static_cast<std::atomic<int64_t>*>(ValueStorage());
}

std::atomic<uint64_t>* FlagImpl::SequenceLockedWords() const {
  return static_cast<std::atomic<uint64_t>*>(ValueStorage());
}

// The mutex lives in raw bytes, so a flag can be constant-initialised and used during static
// initialisation. Some readers call this without locking the result, just to be sure that Init has
// run.
keel::Mutex* FlagImpl::DataGuard() const {
  keel::call_once(init_control_, &FlagImpl::Init, const_cast<FlagImpl*>(this));
  return reinterpret_cast<keel::Mutex*>(data_guard_);
}

// Must not call DataGuard(), directly or through a helper, as that would wait on the call_once
// that is running this.
void FlagImpl::Init() {
  ::new (static_cast<void*>(data_guard_)) keel::Mutex;
  switch (ValueStorageKind()) {
    case FlagValueStorageKind::kValueAndInitBit:
    case FlagValueStorageKind::kOneWordAtomic: {
      alignas(int64_t) unsigned char word[sizeof(int64_t)] = {};
      if (static_cast<FlagDefaultKind>(def_kind_) == FlagDefaultKind::kGenFunc) {
        default_value_.gen_func(word);
      } else {
        // A one-word default sits at the start of default_value_. A dynamic default cannot turn up
        // here, because ParseFrom installs one after DataGuard() has already run Init.
        std::memcpy(word, &default_value_, Sizeof());
      }
      // Sets the byte just after the value, so the word is nonzero even for false or 0 and one
      // test for zero tells whether the flag is initialised. An int32 of 7 fills bytes 0 to 3, and
      // byte 4 becomes 1.
      if (ValueStorageKind() == FlagValueStorageKind::kValueAndInitBit) word[Sizeof()] = 1;
      int64_t value;
      std::memcpy(&value, word, sizeof(value));
      OneWordValue().store(value, std::memory_order_release);
      break;
    }
    case FlagValueStorageKind::kSequenceLocked: {
      // Built aside, then copied in words, so that the words are only ever
      // touched as atomics.
      ValuePtr init = MakeInitValue();
      const size_t size = Sizeof();
      std::atomic<uint64_t>* words = SequenceLockedWords();
      for (size_t i = 0; i * 8 < size; ++i) {
        uint64_t w = 0;
        // The last piece may be short: a 20-byte value is copied as 8, 8 and 4 bytes, and the rest
        // of w stays zero.
        std::memcpy(&w, static_cast<const char*>(init.get()) + i * 8,
                    size - i * 8 < 8 ? size - i * 8 : 8);
        words[i].store(w, std::memory_order_relaxed);
      }
      break;
    }
    case FlagValueStorageKind::kInPlaceObject:
      // Calls the generator without looking at def_kind_, so a flag of this kind must be defined
      // with one.
      default_value_.gen_func(ValueStorage());
      break;
  }
  // Comes after the value, so that a reader that acquires this 0 also sees the words stored above.
  // An even counter means no store is in progress.
  counter_.store(0, std::memory_order_release);
}

// Returns a new heap object holding the present default. Parsing starts from it, so parts of a
// value that a parser leaves alone keep their default. Callers other than Init hold the guard,
// which covers default_value_ and def_kind_.
FlagImpl::ValuePtr FlagImpl::MakeInitValue() const {
  void* obj = op_(FlagOp::kAlloc, nullptr, nullptr, nullptr);
  switch (static_cast<FlagDefaultKind>(def_kind_)) {
    case FlagDefaultKind::kGenFunc:
      default_value_.gen_func(obj);
      break;
    case FlagDefaultKind::kOneWord:
      op_(FlagOp::kCopyConstruct, &default_value_, obj, nullptr);
      break;
    case FlagDefaultKind::kDynamicValue:
      op_(FlagOp::kCopyConstruct, default_value_.dynamic_value, obj, nullptr);
      break;
  }
  return ValuePtr(obj, ValueDeleter{op_});
}

int64_t FlagImpl::ReadOneWord() const {
  DataGuard();
  return OneWordValue().load(std::memory_order_acquire);
}

// Copies first and checks afterwards: a store moves the counter from, say, 4 to 5 before it
// touches the words and to 6 when done, so an odd or changed counter means the copy may be mixed.
// It is then made again under the guard. A caller that already holds the guard, such as SaveState,
// finds the counter even and steady and returns before the lock.
void FlagImpl::ReadSequenceLockedData(void* dst) const {
  const size_t size = Sizeof();
  const std::atomic<uint64_t>* words = SequenceLockedWords();
  auto copy = [&] {
    for (size_t i = 0; i * 8 < size; ++i) {
      const uint64_t w = words[i].load(std::memory_order_acquire);
      std::memcpy(static_cast<char*>(dst) + i * 8, &w, size - i * 8 < 8 ? size - i * 8 : 8);
    }
  };
  const int64_t before = counter_.load(std::memory_order_acquire);
  if ((before & 1) == 0) {
    // A word of a newer store (acquired above) comes with that store's odd
    // counter, so an unchanged counter means a whole old value.
    copy();
    if (counter_.load(std::memory_order_relaxed) == before) return;
  }
  // A writer was active: writers hold the guard exclusively.
  keel::ReaderMutexLock l(DataGuard());
  copy();
}

// The caller holds the guard on entry and on return, but InvokeCallback releases it in between, so
// guarded state may have changed by then.
void FlagImpl::StoreValue(const void* src) {
  switch (ValueStorageKind()) {
    case FlagValueStorageKind::kValueAndInitBit:
    case FlagValueStorageKind::kOneWordAtomic: {
      // Starts from the old word so that the memcpy replaces just the value's bytes. For an int32
      // bytes 0 to 3 change and the initialised mark in byte 4 survives.
      int64_t word = OneWordValue().load(std::memory_order_acquire);
      std::memcpy(&word, src, Sizeof());
      OneWordValue().store(word, std::memory_order_release);
      counter_.fetch_add(2, std::memory_order_acq_rel);
      break;
    }
    case FlagValueStorageKind::kSequenceLocked: {
      const int64_t old = counter_.load(std::memory_order_relaxed);
      // The counter is odd from here until the words are written. Relaxed is enough because each
      // word below is stored with release after it.
      counter_.store(old + 1, std::memory_order_relaxed);
      const size_t size = Sizeof();
      std::atomic<uint64_t>* words = SequenceLockedWords();
      for (size_t i = 0; i * 8 < size; ++i) {
        uint64_t w = 0;
        std::memcpy(&w, static_cast<const char*>(src) + i * 8, size - i * 8 < 8 ? size - i * 8 : 8);
        words[i].store(w, std::memory_order_release);
      }
      counter_.store(old + 2, std::memory_order_release);
      break;
    }
    case FlagValueStorageKind::kInPlaceObject:
      // Assigns rather than constructs, since the storage has held a live object since Init.
      op_(FlagOp::kCopy, src, ValueStorage(), nullptr);
      counter_.fetch_add(2, std::memory_order_acq_rel);
      break;
  }
  modified_ = true;
  InvokeCallback();
}

// Entered and left with the guard held, though other threads may store while it is released. The
// function pointer is copied before the unlock because the guard covers it, and callback_->guard
// keeps two runs from overlapping. A callback must not store to its own flag: that would lead back
// here to wait for callback_->guard, which its own thread holds.
void FlagImpl::InvokeCallback() const KEEL_NO_THREAD_SAFETY_ANALYSIS {
  if (callback_ == nullptr) return;
  // Outside the data guard, so that the callback may read its own flag.
  const FlagCallbackFunc callback = callback_->func;
  keel::Mutex* guard = DataGuard();
  guard->Unlock();
  {
    keel::MutexLock l(&callback_->guard);
    callback();
  }
  guard->Lock();
}

void FlagImpl::SetCallback(FlagCallbackFunc callback) {
  keel::MutexLock l(DataGuard());
  if (callback_ == nullptr) callback_ = new FlagCallback{callback, {}};
  callback_->func = callback;
  InvokeCallback();
}

std::string FlagImpl::Unparse(const void* value) const {
  std::string text;
  op_(FlagOp::kUnparse, value, &text, nullptr);
  return text;
}

// Parses into a fresh object, so a failed parse leaves the flag untouched. Null means failure,
// with the message in error; otherwise the caller owns the parsed value.
FlagImpl::ValuePtr FlagImpl::TryParse(string_view value, std::string& error) const {
  ValuePtr tentative = MakeInitValue();
  std::string parse_error;
  if (op_(FlagOp::kParse, &value, tentative.get(), &parse_error) == nullptr) {
    error = "Illegal value '" + std::string(value) + "' specified for flag '" + name_ + "'";
    if (!parse_error.empty()) error += "; " + parse_error;
    return nullptr;
  }
  return tentative;
}

// The check on user types reports but does not refuse: src is stored either way. It works on a
// separate copy because parsing overwrites its target. The type's own parse and unparse functions
// run here with the guard held.
void FlagImpl::Write(const void* src) {
  keel::MutexLock l(DataGuard());
  if (!IsBuiltinType(TypeId())) {
    // A user type's value must survive its own text form.
    ValuePtr copy(op_(FlagOp::kAlloc, nullptr, nullptr, nullptr), ValueDeleter{op_});
    op_(FlagOp::kCopyConstruct, src, copy.get(), nullptr);
    const std::string text = Unparse(copy.get());
    const string_view text_view = text;
    std::string error;
    if (op_(FlagOp::kParse, &text_view, copy.get(), &error) == nullptr) {
      FlagLog(LogSeverity::kError, kInvalidWriteLine,
              "Attempt to set flag '" + std::string(name_) + "' to invalid value " + text);
    }
  }
  StoreValue(src);
}

void FlagImpl::AssertValidType(FlagFastTypeId type_id, RuntimeTypeIdGen gen_rtti) const {
  const FlagFastTypeId own = TypeId();
  if (type_id == own) return;
  const auto* own_rtti =
      static_cast<const std::type_info*>(op_(FlagOp::kRuntimeTypeId, nullptr, nullptr, nullptr));
  // If either type_info is missing the names cannot be compared, and differing ids count as a
  // mismatch.
  const std::type_info* caller_rtti = gen_rtti();
  // Tags differ between shared objects; the decorated names do not.
  if (own_rtti != nullptr && caller_rtti != nullptr &&
      std::strcmp(own_rtti->name(), caller_rtti->name()) == 0) {
    return;
  }
  FlagLog(LogSeverity::kFatal, kTypeMismatchLine,
          "Flag '" + std::string(name_) + "' is defined as one type and declared as another");
}

string_view FlagImpl::Name() const { return name_; }

std::string FlagImpl::Filename() const { return GetUsageConfig().normalize_filename(filename_); }

std::string FlagImpl::Help() const {
  return static_cast<FlagHelpKind>(help_source_kind_) == FlagHelpKind::kLiteral
             ? std::string(help_.literal)
             : help_.gen_func();
}

bool FlagImpl::IsRetired() const { return false; }

std::string FlagImpl::DefaultValue() const {
  keel::MutexLock l(DataGuard());
  ValuePtr obj = MakeInitValue();
  return Unparse(obj.get());
}

std::string FlagImpl::CurrentValue() const {
  keel::Mutex* guard = DataGuard();
  switch (ValueStorageKind()) {
    case FlagValueStorageKind::kValueAndInitBit:
    case FlagValueStorageKind::kOneWordAtomic: {
      const int64_t word = OneWordValue().load(std::memory_order_acquire);
      return Unparse(&word);
    }
    case FlagValueStorageKind::kSequenceLocked: {
      ValuePtr copy(op_(FlagOp::kAlloc, nullptr, nullptr, nullptr), ValueDeleter{op_});
      ReadSequenceLockedData(copy.get());
      return Unparse(copy.get());
    }
    case FlagValueStorageKind::kInPlaceObject: {
      // Held until the text is built, since a store could otherwise change the object while it is
      // being read.
      keel::MutexLock l(guard);
      return Unparse(ValueStorage());
    }
  }
  return std::string();
}

// A true result does not prove a store: SET_FLAG_IF_DEFAULT also returns true when it leaves a
// modified flag alone. On a failed parse neither value nor default changes.
bool FlagImpl::ParseFrom(string_view value, FlagSettingMode set_mode, ValueSource source,
                         std::string& error) {
  keel::MutexLock l(DataGuard());
  switch (set_mode) {
    case SET_FLAGS_VALUE: {
      ValuePtr tentative = TryParse(value, error);
      if (tentative == nullptr) return false;
      StoreValue(tentative.get());
      if (source == ValueSource::kCommandLine) on_command_line_ = true;
      return true;
    }
    case SET_FLAG_IF_DEFAULT: {
      if (modified_) return true;
      ValuePtr tentative = TryParse(value, error);
      if (tentative == nullptr) return false;
      StoreValue(tentative.get());
      return true;
    }
    case SET_FLAGS_DEFAULT: {
      ValuePtr tentative = TryParse(value, error);
      if (tentative == nullptr) return false;
      // Reached once the new text has parsed, so a bad one cannot cost the flag its old default. A
      // dynamic default is a heap object owned by the flag; the other kinds have nothing to free.
      if (static_cast<FlagDefaultKind>(def_kind_) == FlagDefaultKind::kDynamicValue) {
        op_(FlagOp::kDelete, nullptr, default_value_.dynamic_value, nullptr);
      }
      default_value_.dynamic_value = tentative.release();
      def_kind_ = static_cast<uint8_t>(FlagDefaultKind::kDynamicValue);
      // An unmodified flag follows its default. StoreValue sets modified_, so it is cleared again;
      // left true, it would keep the next new default from reaching the value.
      if (!modified_) {
        StoreValue(default_value_.dynamic_value);
        modified_ = false;
      }
      return true;
    }
  }
  return false;
}

FlagFastTypeId FlagImpl::TypeId() const {
  return static_cast<FlagFastTypeId>(op_(FlagOp::kFastTypeId, nullptr, nullptr, nullptr));
}

std::unique_ptr<FlagStateInterface> FlagImpl::SaveState() {
  keel::MutexLock l(DataGuard());
  const bool modified = modified_;
  const bool on_command_line = on_command_line_;
  // Each store adds 2, so half the counter is the number of stores since Init: 4 means two.
  const int64_t count = counter_.load(std::memory_order_acquire) / 2;
  switch (ValueStorageKind()) {
    case FlagValueStorageKind::kValueAndInitBit:
    case FlagValueStorageKind::kOneWordAtomic:
      return std::unique_ptr<FlagStateInterface>(new FlagState(
          *this, OneWordValue().load(std::memory_order_acquire), modified, on_command_line, count));
    case FlagValueStorageKind::kSequenceLocked: {
      void* copy = op_(FlagOp::kAlloc, nullptr, nullptr, nullptr);
      ReadSequenceLockedData(copy);
      return std::unique_ptr<FlagStateInterface>(
          new FlagState(*this, copy, modified, on_command_line, count));
    }
    case FlagValueStorageKind::kInPlaceObject: {
      void* copy = op_(FlagOp::kAlloc, nullptr, nullptr, nullptr);
      op_(FlagOp::kCopyConstruct, ValueStorage(), copy, nullptr);
      return std::unique_ptr<FlagStateInterface>(
          new FlagState(*this, copy, modified, on_command_line, count));
    }
  }
  return nullptr;
}

// Compares store counts, not values, so storing the same value again still leads to a restore.
// Restoring is itself a store: it advances the counter and runs the callback.
bool FlagImpl::RestoreState(const FlagState& state) {
  keel::MutexLock l(DataGuard());
  if (counter_.load(std::memory_order_acquire) / 2 == state.counter_) return false;
  const FlagValueStorageKind kind = ValueStorageKind();
  if (kind == FlagValueStorageKind::kValueAndInitBit ||
      kind == FlagValueStorageKind::kOneWordAtomic) {
    StoreValue(&state.value_.word);
  } else {
    StoreValue(state.value_.heap_allocated);
  }
  // Must follow StoreValue, which has just set modified_ to true.
  modified_ = state.modified_;
  on_command_line_ = state.on_command_line_;
  return true;
}

void FlagImpl::Read(void* dst) const {
  keel::Mutex* guard = DataGuard();
  switch (ValueStorageKind()) {
    case FlagValueStorageKind::kValueAndInitBit:
    case FlagValueStorageKind::kOneWordAtomic: {
      const int64_t word = OneWordValue().load(std::memory_order_acquire);
      // Takes just the value's own bytes, 1 of the 8 for a bool, so the initialised mark does not
      // spill past dst.
      std::memcpy(dst, &word, Sizeof());
      break;
    }
    case FlagValueStorageKind::kSequenceLocked:
      ReadSequenceLockedData(dst);
      break;
    case FlagValueStorageKind::kInPlaceObject: {
      keel::MutexLock l(guard);
      op_(FlagOp::kCopyConstruct, ValueStorage(), dst, nullptr);
      break;
    }
  }
}

bool FlagImpl::IsKeelFlag() const { return true; }

bool FlagImpl::IsModified() const {
  keel::MutexLock l(DataGuard());
  return modified_;
}

bool FlagImpl::CurrentValueIsValid() const { return true; }

bool FlagImpl::IsSpecifiedOnCommandLine() const {
  keel::MutexLock l(DataGuard());
  return on_command_line_;
}

// Parses into a scratch object, so the flag is unchanged, and the parser's message is dropped.
bool FlagImpl::ValidateInputValue(string_view value) const {
  keel::MutexLock l(DataGuard());
  ValuePtr obj = MakeInitValue();
  std::string error;
  return op_(FlagOp::kParse, &value, obj.get(), &error) != nullptr;
}

void FlagImpl::CheckDefaultValueParsingRoundtrip() const {
  // Called before the lock below because DefaultValue() locks the guard itself.
  const std::string text = DefaultValue();
  keel::MutexLock l(DataGuard());
  ValuePtr obj = MakeInitValue();
  std::string error;
  const string_view text_view = text;
  if (op_(FlagOp::kParse, &text_view, obj.get(), &error) == nullptr) {
    FlagLog(LogSeverity::kError, kRoundtripLine,
            "Flag " + std::string(name_) + " (from " + Filename() +
                "): string form of default value '" + text +
                "' could not be parsed; error=" + error);
  }
}

}  // namespace flags_internal
}  // namespace keel
