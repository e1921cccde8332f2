/*
 * Default status forms of the boolean merge and save calls, plus two helpers for value type ids,
 * one giving a readable name and one storing the id in a state.
 */
#include "dist_proc/aggregation/aggregator.h"

#include "dist_proc/aggregation/value_type.h"
#include "keel/strings/str_cat.h"
#include "protos/dist_proc/aggregation/proto/custom-value-type.pb.h"

namespace dist_proc::aggregation {

// Calls the subclass's MergeFromProto. A class that builds its boolean form on this one must
// override this one too, or the two would call each other without end.
keel::Status SerializableAggregator::MergeFromProtoWithStatus(const AggregatorStateProto& state) {
  if (MergeFromProto(state)) return keel::OkStatus();
  return keel::InternalError("MergeFromProto returned false; see ERROR log");
}

keel::Status SerializableAggregator::SerializeToProtoWithStatus(
    AggregatorStateProto* aggregator_state) {
  if (SerializeToProto(aggregator_state)) return keel::OkStatus();
  return keel::InternalError("SerializeToProto returned false; see ERROR log");
}

std::string ValueTypeName(int32_t id) {
  if (id == 0) return "UNKNOWN";
  if (DefaultOpsType_Id_IsValid(id)) {
    return keel::StrCat("DefaultOpsType::",
                        DefaultOpsType_Id_Name(static_cast<DefaultOpsType_Id>(id)));
  }
  // Tried only after the default types, so an id valid in both enums gets its DefaultOpsType name.
  // An id in neither still yields text that contains the number.
  if (CustomValueType_Id_IsValid(id)) {
    return keel::StrCat("CustomValueType::",
                        CustomValueType_Id_Name(static_cast<CustomValueType_Id>(id)));
  }
  return keel::StrCat("<unnamed custom value type ", id, ">");
}

// Id 0 means no known type and is stored by clearing the field, which also removes a type left
// from earlier use of the same message.
void SetValueTypeInState(int32_t id, AggregatorStateProto* state) {
  if (id == 0) {
    state->clear_value_type();
  } else {
    state->set_value_type(id);
  }
}

}  // namespace dist_proc::aggregation
