// Names of value type ids for error messages, and how a saved state records
// the id. Pure functions; any thread.
#ifndef DIST_PROC_AGGREGATION_VALUE_TYPE_H_
#define DIST_PROC_AGGREGATION_VALUE_TYPE_H_

#include <cstdint>
#include <string>

#include "protos/dist_proc/aggregation/proto/aggregator.pb.h"

namespace dist_proc::aggregation {

// "UNKNOWN" for 0; "DefaultOpsType::" and the name for 1 to 12;
// "CustomValueType::" and the name for a value of CustomValueType.Id;
// "<unnamed custom value type N>" for any other id N.
std::string ValueTypeName(int32_t id);

// Id 0 clears the state's value_type field; any other id sets it.
void SetValueTypeInState(int32_t id, AggregatorStateProto* state);

}  // namespace dist_proc::aggregation

#endif  // DIST_PROC_AGGREGATION_VALUE_TYPE_H_
