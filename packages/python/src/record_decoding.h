// Stored records decoded straight into instances of a layout's class: no
// engine Values on the way, the class's __new__ and initialiser never run,
// and every field of the layout lands in the instance's __dict__.
//
// The record bytes have been copied out of the transaction and the layout
// bound to the collection (bind_layout) before; decoding runs attached and
// takes no engine lock. A record that cannot become an instance is damage to
// the file: TamsorError CORRUPTED, "an object of `{}`: {}" naming the
// collection.
#pragma once

#include <Python.h>

#include <vector>

#include "common/bytes.h"
#include "ref.h"
#include "schema/layout_binding.h"

namespace tamsor::py {

// A new instance of the Layout's class from one record of the collection
// the binding binds it to. `slots` holds the field values while a record is
// read; a caller that decodes many records passes the same list each time.
PyResult<PyRef> instance_from_record(PyObject* layout, const LayoutBinding& binding, ByteView record,
                                     std::vector<PyRef>& slots);

}  // namespace tamsor::py
