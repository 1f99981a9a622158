// The module function salvage: rescues what can be read of a damaged
// database into a new file, and reports what it did as a dict.
#pragma once

#include <Python.h>

namespace tamsor::py {

extern PyMethodDef kSalvageDef;

}  // namespace tamsor::py
