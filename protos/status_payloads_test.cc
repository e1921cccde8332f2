// The status payload messages on the wire: the error-space payload matches
// the bytes the base library writes by hand, the tessera3 Status and Any
// write only what is set and check UTF-8, the codes enum knows its values,
// the message-set payloads travel as MessageSet items, and the files register
// at load in their order.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "keel/cord/cord.h"
#include "protos/util/task/codes.pb.h"
#include "protos/util/task/error_space_payload.pb.h"
#include "protos/util/task/non_message_set_payload.pb.h"
#include "protos/util/task/stack_trace.pb.h"
#include "protos/util/task/status.pb.h"
#include "protos/vandrel/rpc/status.pb.h"
#include "protos/vandrel/tessera/any.pb.h"
#include "tessera/arena/arena.h"
#include "tessera/descriptor/generated_file_registry.h"
#include "tessera/reflection/message_set.h"
#include "tessera/wire/extension_set.h"
#include "testing/fresh_process.h"
#include "testing/log_matchers.h"
#include "util/task/codes.h"
#include "util/task/error_space.h"
#include "util/task/status.h"

namespace {

using namespace std::string_literals;

// Gives write access to the set's item of type T; the tests call it on sets that do not hold one
// yet. The downcast holds because the field number and the prototype come from the same T. Callers
// use the pointer in place and do not delete it.
template <typename T>
T* MutableItem(tessera::bridge::MessageSet* set) {
  return static_cast<T*>(set->extensions().MutableMessage(T::kMessageSetExtensionFieldNumber,
                                                          tessera::internal::kTypeMessage,
                                                          T::default_instance(), nullptr));
}

// Reads T's item by the same number MutableItem writes under, with T's default instance as the
// fallback. The tests therefore check counts and field values, not just that a reference comes
// back.
template <typename T>
const T& Item(const tessera::bridge::MessageSet& set) {
  return static_cast<const T&>(
      set.extensions().GetMessage(T::kMessageSetExtensionFieldNumber, T::default_instance()));
}

// StackTraces{traces: [{addresses: [1, 300]}]}.
const std::string kStackTraces = "\x0a\x05\x0a\x03\x01\xac\x02"s;
// Its item: type id 181005703, then the message.
const std::string kStackTracesItem = "\x0b\x10\x87\xdb\xa7\x56\x1a\x07"s + kStackTraces + "\x0c"s;

TEST(StatusPayloadsTest, ErrorSpacePayloadMatchesTheHandWrittenBytes) {
  keel::Status status = util::internal::MakeErrorStatus(util::PosixErrorSpace::Get(), 2, "m",
                                                        std::nullopt, keel::SourceLocation());
  const std::string by_hand(*status.GetPayload(util::kErrorSpacePayloadUrl));
  // 08 02 is field 1 with the code 2; 12 15 is field 2 with 0x15 = 21 bytes, six for util:: and
  // fifteen for PosixErrorSpace.
  EXPECT_EQ(by_hand, "\x08\x02\x12\x15util::PosixErrorSpace"s);

  util::ErrorSpacePayload payload;
  payload.set_code(2);
  payload.set_space("util::PosixErrorSpace");
  EXPECT_EQ(payload.SerializeAsString(), by_hand);

  util::ErrorSpacePayload parsed;
  ASSERT_TRUE(parsed.ParseFromString(by_hand));
  EXPECT_EQ(parsed.code(), 2);
  EXPECT_EQ(parsed.space(), "util::PosixErrorSpace");

  util::ErrorSpacePayload negative;
  // An int32 is sign-extended to 64 bits before it is written. At seven bits a byte, 64 bits take
  // ten bytes: nine ff and a closing 01.
  negative.set_code(-1);
  negative.set_space("");
  keel::Cord bytes(negative.SerializeAsString());
  // The generated form writes a negative int32 in ten bytes; the strict
  // hand-written decoder accepts only five.
  EXPECT_EQ(util::DecodeErrorSpacePayload(bytes), std::nullopt);
}

TEST(StatusPayloadsTest, CodesEnum) {
  EXPECT_EQ(util::error::UNAUTHENTICATED, 16);
  EXPECT_EQ(util::error::DO_NOT_USE_RESERVED_FOR_FUTURE_EXPANSION_USE_DEFAULT_IN_SWITCH_INSTEAD_,
            20);
  // The range runs past both ends and over the hole: -2 and -1 are invalid, 0 to 16 valid, 17 to
  // 19 invalid, 20 valid, 21 and 22 invalid.
  for (int value = -2; value <= 22; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(util::error::Code_IsValid(value), (value >= 0 && value <= 16) || value == 20);
  }
  EXPECT_EQ(util::error::Code_Name(util::error::INVALID_ARGUMENT), "INVALID_ARGUMENT");
  EXPECT_EQ(util::CanonicalCodeToString(util::error::INVALID_ARGUMENT), "invalid_argument");
}

TEST(StatusPayloadsTest, ImplicitPresenceWritesOnlyWhatIsSet) {
  vandrel::rpc::Status empty;
  // Without presence a field set to its default cannot be told from one never set, so neither the
  // zero nor the empty string reaches the wire.
  empty.set_code(0);
  empty.set_message("");
  EXPECT_EQ(empty.SerializeAsString(), "");

  vandrel::tessera::Any any;
  any.set_type_url("x");
  EXPECT_EQ(any.SerializeAsString(), "\x0a\x01x"s);

  vandrel::rpc::Status status;
  status.set_code(5);
  status.set_message("gone");
  *status.add_details() = any;
  const std::string bytes = status.SerializeAsString();
  // 08 05 is the code, 12 04 the four bytes of gone, and 1a 03 wraps the three bytes that any
  // serialized to above.
  EXPECT_EQ(bytes, "\x08\x05\x12\x04gone\x1a\x03\x0a\x01x"s);
  vandrel::rpc::Status parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.code(), 5);
  EXPECT_EQ(parsed.message(), "gone");
  ASSERT_EQ(parsed.details_size(), 1);
  EXPECT_EQ(parsed.details(0).type_url(), "x");
}

// Any keeps its type URL as a string piece and its value as a cord: a copy
// shares the value's chunks, an Any on an arena releases them when the
// arena goes, and the bytes on the wire are those of two plain fields.
TEST(StatusPayloadsTest, AnyKeepsItsValueAsASharedCord) {
  using vandrel::tessera::Any;
  static_assert(std::is_same_v<decltype(std::declval<const Any&>().value()), const keel::Cord&>);
  static_assert(std::is_same_v<decltype(std::declval<const Any&>().type_url()), std::string_view>);
  // The external cords point into this string instead of copying it, and their releasers write to
  // the counter. Both are declared before the messages, so they are destroyed after them.
  const std::string chunk(600, 'v');
  int released = 0;
  auto external = [&] {
    return keel::MakeCordFromExternal(chunk, [&released](std::string_view) { ++released; });
  };
  Any heap_copy;
  std::string bytes;
  {
    tessera::Arena arena;
    auto* any = tessera::Arena::Create<Any>(&arena);
    any->set_type_url("type.vandrel.com/util.StatusProto");
    keel::Cord value = external();
    value.Append(external());
    any->set_value(value);
    // Drops the test's own reference, so from here on only the messages can keep the two chunks
    // alive and the counter speaks for them alone.
    value.Clear();
    heap_copy = *any;
    bytes = any->SerializeAsString();
    EXPECT_EQ(released, 0);
  }
  // The arena dropped its reference; the copy still holds both chunks.
  EXPECT_EQ(released, 0);
  EXPECT_EQ(heap_copy.value(), chunk + chunk);
  EXPECT_EQ(heap_copy.type_url(), "type.vandrel.com/util.StatusProto");
  // The last references go here, so both releasers run, one for each external chunk.
  heap_copy.Clear();
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(heap_copy.value().empty());
  EXPECT_EQ(heap_copy.type_url(), "");

  const std::string url = "\x0a\x21type.vandrel.com/util.StatusProto"s;
  // Two chunks of 600 bytes make 1200, which as a varint is b0 09: 48 + 9 * 128. The URL's length
  // above, 0x21, is 33.
  EXPECT_EQ(bytes, url + "\x12\xb0\x09"s + chunk + chunk);
  // A null arena makes Create allocate on the heap, so the same parse, read and write checks run
  // for both kinds of storage.
  for (tessera::Arena* arena : {static_cast<tessera::Arena*>(nullptr), new tessera::Arena()}) {
    Any* parsed = tessera::Arena::Create<Any>(arena);
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_EQ(parsed->type_url(), "type.vandrel.com/util.StatusProto");
    EXPECT_EQ(parsed->value(), chunk + chunk);
    EXPECT_EQ(parsed->SerializeAsString(), bytes);
    Any moved(arena, std::move(*parsed));
    EXPECT_EQ(moved.value(), chunk + chunk);
    if (arena == nullptr) {
      delete parsed;
    } else {
      delete arena;
    }
  }
}

TEST(StatusPayloadsTest, InvalidUtf8FailsTheParse) {
  // c3 opens a two-byte sequence, but 28 is a plain parenthesis and not a continuation byte; the
  // last case has a9 there, which completes the character. ff cannot occur in UTF-8.
  EXPECT_FALSE(vandrel::rpc::Status().ParseFromString("\x12\x02\xc3\x28"s));
  EXPECT_FALSE(vandrel::tessera::Any().ParseFromString("\x0a\x01\xff"s));
  EXPECT_TRUE(vandrel::rpc::Status().ParseFromString("\x12\x02\xc3\xa9"s));
}

// UTF-8 errors are logged at most once a second, so each field's line is
// checked in a fresh process.
TEST(StatusPayloadsTest, InvalidUtf8IsWrittenAndLogged) {
  // The body runs in two roles. In the parent the switch is empty and control goes on to the loop,
  // which reruns this test with a field name as the switch. In the child the branch below ends in
  // exit, so it does not reach the loop and start further processes.
  const std::string child = mv_testing::ChildSwitch();
  if (!child.empty()) {
    const bool status_field = child == "status";
    mv_testing::ScopedLogCapture capture;
    std::string bytes;
    if (status_field) {
      vandrel::rpc::Status status;
      status.set_message("\xc3\x28"s);
      bytes = status.SerializeAsString();
    } else {
      vandrel::tessera::Any any;
      any.set_type_url("\xff"s);
      bytes = any.SerializeAsString();
    }
    const std::vector<std::string> texts = capture.texts();
    const char* name =
        status_field ? "'vandrel.rpc.Status.message'" : "'vandrel.tessera.Any.type_url'";
    const std::string expected = status_field ? "\x12\x02\xc3\x28"s : "\x0a\x01\xff"s;
    // The child reports through its exit code: 2 for wrong bytes, 3 for a wrong number of log
    // lines or one that does not name the field, 0 for success.
    if (bytes != expected) std::exit(2);
    if (texts.size() != 1 || texts[0].find(name) == std::string::npos) std::exit(3);
    std::exit(0);
  }
  for (const char* field : {"status", "any"}) {
    SCOPED_TRACE(field);
    mv_testing::ProcessResult result = mv_testing::RerunThisTest(field);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  }
}

TEST(StatusPayloadsTest, MessageSetPayloadsWriteTheirFields) {
  util::StatusProto status;
  status.set_code(3);
  status.set_canonical_code(3);
  EXPECT_EQ(status.SerializeAsString(), "\x08\x03\x30\x03"s);

  util::StackTrace trace;
  EXPECT_EQ(trace.SerializeAsString(), "");
  trace.add_addresses(1);
  trace.add_addresses(300);
  // The addresses are packed: one tag, a length of 3, then 01 and ac 02, which is 44 + 2 * 128 =
  // 300.
  EXPECT_EQ(trace.SerializeAsString(), "\x0a\x03\x01\xac\x02"s);

  util::StackTraces traces;
  *traces.add_traces() = trace;
  EXPECT_EQ(traces.SerializeAsString(), kStackTraces);
}

TEST(StatusPayloadsTest, StatusProtoRoundTripsWithAStackTraceItem) {
  util::StatusProto status;
  status.set_code(3);
  status.set_message("m");
  status.set_canonical_code(3);
  util::StackTrace* trace =
      MutableItem<util::StackTraces>(status.mutable_message_set())->add_traces();
  trace->add_addresses(1);
  trace->add_addresses(300);

  const std::string bytes = status.SerializeAsString();
  // Fields 1 and 3 come first, then 2a 10 opens field 5 with 16 bytes, the size of the item: 1 to
  // start the group, 5 for the type id with its tag, 2 for the next tag and length, 7 for the
  // message and 1 to end the group. Field 6 goes last.
  EXPECT_EQ(bytes, "\x08\x03\x1a\x01m\x2a\x10"s + kStackTracesItem + "\x30\x03"s);

  util::StatusProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.code(), 3);
  EXPECT_EQ(parsed.message(), "m");
  EXPECT_EQ(parsed.canonical_code(), 3);
  ASSERT_TRUE(parsed.has_message_set());
  EXPECT_EQ(parsed.message_set().item_count(), 1);
  const util::StackTraces& traces = Item<util::StackTraces>(parsed.message_set());
  ASSERT_EQ(traces.traces_size(), 1);
  ASSERT_EQ(traces.traces(0).addresses_size(), 2);
  EXPECT_EQ(traces.traces(0).addresses(0), 1u);
  EXPECT_EQ(traces.traces(0).addresses(1), 300u);
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

// A MessageSet payload carrying all three extensions, one nested in another,
// parsed on an arena.
TEST(StatusPayloadsTest, MessageSetPayloadRoundTripsOnAnArena) {
  tessera::bridge::MessageSet set;
  util::StatusProto* status = MutableItem<util::StatusProto>(&set);
  status->set_code(5);
  MutableItem<util::StackTraces>(status->mutable_message_set())->add_traces()->add_addresses(7);
  MutableItem<util::NonMessageSetPayload>(&set)->add_payloads()->set_type_url("x");
  const std::string bytes = set.SerializeAsString();

  tessera::Arena arena;
  auto* parsed = tessera::Arena::Create<tessera::bridge::MessageSet>(&arena);
  ASSERT_TRUE(parsed->ParseFromString(bytes));
  // The count covers the outer set's own items, so it is 2: the stack traces sit in the set inside
  // the status.
  EXPECT_EQ(parsed->item_count(), 2);
  const util::StatusProto& inner = Item<util::StatusProto>(*parsed);
  EXPECT_EQ(inner.code(), 5);
  const util::StackTraces& traces = Item<util::StackTraces>(inner.message_set());
  ASSERT_EQ(traces.traces_size(), 1);
  ASSERT_EQ(traces.traces(0).addresses_size(), 1);
  EXPECT_EQ(traces.traces(0).addresses(0), 7u);
  const util::NonMessageSetPayload& others = Item<util::NonMessageSetPayload>(*parsed);
  ASSERT_EQ(others.payloads_size(), 1);
  EXPECT_EQ(others.payloads(0).type_url(), "x");
  EXPECT_EQ(parsed->SerializeAsString(), bytes);
}

TEST(StatusPayloadsTest, FilesRegisterAtLoadInOrder) {
  std::vector<std::string> names;
  for (const tessera::internal::DescriptorTable* table :
       tessera::internal::RegisteredDescriptorTables()) {
    names.push_back(table->filename);
  }
  // A name that is not registered gets the position names.size(), one past the last.
  auto position = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // Messages that hold others come later: any.proto stands before vandrel/rpc/status.proto, whose
  // details are Any, and message_set.proto before util/task/status.proto, which holds a
  // MessageSet. Other files may register in between, since the test compares relative positions.
  const std::vector<std::string> order = {"util/task/codes.proto",
                                          "util/task/error_space_payload.proto",
                                          "vandrel/tessera/any.proto",
                                          "net/tessera/bridge/proto/message_set.proto",
                                          "util/task/non_message_set_payload.proto",
                                          "util/task/stack_trace.proto",
                                          "util/task/status.proto",
                                          "vandrel/rpc/status.proto"};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    // Must come before the order check: a missing name has the largest position and would pass as
    // coming later. The cast keeps the comparison between signed values.
    ASSERT_LT(position(order[i]), static_cast<std::ptrdiff_t>(names.size()));
    if (i > 0) {
      EXPECT_LT(position(order[i - 1]), position(order[i]));
    }
  }
}

}  // namespace
