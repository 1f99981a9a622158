/*
 * Defines the Python class that stands for a numbered value in a prepared query. Its state is a
 * single 32-bit index, set by the constructor and readable through a getter. Equality and hash are
 * both computed from that index alone, so equal parameters hash alike and can serve as dictionary
 * keys. The slot table connects these functions to the type, and the class is reached through a
 * shared cell.
 */
#include "param.h"

#include "arguments.h"
#include "call.h"
#include "common/bytes.h"

namespace tamsor::py {
namespace {

// The count must lie between 1 and 63, since a shift by 64 is undefined; the callers here use 13
// to 32.
uint64_t rotate_left(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

// SipHash-1-3: one compression round per block, three finalisation rounds.
uint64_t siphash13(uint64_t k0, uint64_t k1, ByteView data) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotate_left(v1, 13);
    v1 ^= v0;
    v0 = rotate_left(v0, 32);
    v2 += v3;
    v3 = rotate_left(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotate_left(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotate_left(v1, 17);
    v1 ^= v2;
    v2 = rotate_left(v2, 32);
  };
  size_t offset = 0;
  for (; offset + 8 <= data.size(); offset += 8) {
    // Reading little-endian whatever the machine's byte order keeps the hash the same on each
    // platform.
    const uint64_t m = load_u64_le(data.data() + offset);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last block holds the length in its top byte and the up to seven leftover bytes below it. A
  // parameter's four bytes never enter the loop above: index 1 gives 0x0400000000000001.
  uint64_t last = static_cast<uint64_t>(data.size()) << 56;
  for (size_t i = 0; offset + i < data.size(); ++i) last |= static_cast<uint64_t>(data[offset + i]) << (8 * i);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint32_t index_of(PyObject* self) { return native_data<ParamData>(self).index; }

PyResult<PyRef> param_new(PyTypeObject* type, const ArgumentSlots& args) {
  // The bound guarantees that the cast to 32 bits below loses nothing.
  PY_ASSIGN_OR_RETURN(uint64_t index, noted(extract_bounded(args[0], UINT32_MAX), "index"));
  return new_native_object(type, ParamData{static_cast<uint32_t>(index)});
}

PyResult<PyRef> param_get_index(PyObject* self) { return checked(PyLong_FromUnsignedLong(index_of(self))); }

PyObject* param_richcompare(PyObject* self, PyObject* other, int op) {
  CallScope scope;
  const std::optional<uint32_t> other_index = param_index(other);
  // Other objects, and ordering, are left to the interpreter's defaults.
  if (!other_index || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = index_of(self) == *other_index;
  // Covers both operators: for != on equal indexes, false == true gives False.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// The same in every process and every run: the index's four bytes, little-
// endian, under SipHash-1-3 with a key of zeros.
Py_hash_t param_hash(PyObject* self) {
  CallScope scope;
  uint8_t bytes[4];
  store_u32_le(bytes, index_of(self));
  const auto hash = static_cast<Py_hash_t>(siphash13(0, 0, ByteView(bytes, 4)));
  return hash == -1 ? -2 : hash;  // -1 tells the interpreter that hashing failed
}

PyObject* param_repr(PyObject* self) {
  CallScope scope;
  return PyUnicode_FromFormat("param(%u)", static_cast<unsigned>(index_of(self)));
}

constexpr Parameter kParamParameters[] = {{"index"}};
constexpr Signature kParamNew{"Param.__new__()", kParamParameters};

// The null setter makes the index read-only, which keeps the hash of a parameter stable while it
// sits in a set or dict.
PyGetSetDef kParamGetters[] = {
    {"index", call_getter<param_get_index>, nullptr, PyDoc_STR("The parameter's number, from 0."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kParamSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(call_constructor<kParamNew, param_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native_object<ParamData>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(param_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(param_hash)},
    {Py_tp_repr, reinterpret_cast<void*>(param_repr)},
    {Py_tp_getset, kParamGetters},
    {Py_tp_doc, const_cast<char*>("Param(index)\n--\n\n"
                                  "A parameter in place of a value, in a query that is prepared: each run\n"
                                  "gives its value. `Param(0)` is the first.")},
    {0, nullptr},
};

PyType_Spec kParamSpec = {
    "tamsor._native.Param", native_object_size<ParamData>(), 0, native_class_flags(true), kParamSlots,
};

PyResult<PyRef> make_param_class() { return class_from_spec(&kParamSpec); }

ObjectCell g_param_class(make_param_class);

}  // namespace

// Gives other files access to the cell while the variable itself stays private to this one.
ObjectCell& param_class() { return g_param_class; }

}  // namespace tamsor::py
