// The object phase of the check: the stored schema, then every collection's
// records against their keys, their index entries both ways, and the
// auto-increment counters against the keys in use.
#pragma once

#include "tools/check.h"

namespace tamsor {

class ReadTxn;

// Adds the faults it finds to `report`; never fails.
void check_objects(ReadTxn& snapshot, CheckReport& report);

}  // namespace tamsor
