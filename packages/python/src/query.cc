/*
 * Reads the arguments of compile_query and parse_query, has the engine make a QuerySource of them
 * and wraps that in a NativeQuery. A filter takes the longest way: write_ir_filter recurses
 * through the nested tuples and encodes them as nested records, with write_ir_value encoding the
 * operands of tests, and the finished bytes go to compile_query_ir with the sort keys, offset and
 * limit. Query text goes straight to parse_query_text. Both ways end in create_native_query, and a
 * failure on the way returns with a Python exception set.
 */
#include "query.h"

#include <format>
#include <string>

#include "arguments.h"
#include "call.h"
#include "errors.h"
#include "format/object/record.h"
#include "format/object/varint.h"
#include "param.h"
#include "query/query_ir.h"
#include "query/query_parser.h"
#include "values.h"

namespace tamsor::py {
namespace {

// How deep filter tuples may nest, the outermost tuple at depth 1.
constexpr int kMaxFilterDepth = 24;

// The filter kinds of the tuples; 4 + an operator's code is a test's opcode.
constexpr uint64_t kTestKind = 0;
// The highest kind accepted. Kinds 1 to 3 combine child filters, and the kind itself is written as
// the node's opcode.
constexpr uint64_t kNotKind = 3;

// Field ids of a filter-node record. A test has the opcode, path and operands, the other kinds the
// opcode and children, written in ascending id order.
constexpr uint64_t kOpcodeField = 1;
constexpr uint64_t kPathField = 2;
constexpr uint64_t kOperandsField = 3;
constexpr uint64_t kChildrenField = 4;

// A filter tuple refused: INVALID_QUERY with the bare message.
std::unexpected<Raised> refuse_filter(std::string_view message) { return py_error(kInvalidQueryCode, message); }

std::unexpected<Raised> refuse_not_a_condition() {
  return refuse_filter("a filter holds something that is not a condition");
}

// The record's field count must already be written, since this appends one field and counts
// nothing.
void write_int_in_field(ByteString& record, uint64_t field_id, int64_t value) {
  write_int_field(FieldWriter{record, field_id}, value);
}

// One operand of a test, appended as a tagged value; a Param as the
// embedded record {1: index}.
PyResult<void> write_ir_value(PyObject* object, ByteString& out) {
  if (std::optional<uint32_t> index = param_index(object)) {
    ByteString reference;
    // The leading 1 is the field count, not the field id: Param 2 becomes count 1, then field 1
    // holding 2.
    append_varint(reference, 1);
    write_int_in_field(reference, 1, *index);
    write_ir_object(out, reference);
    return {};
  }
  // Must come before the int test: bool is a subclass of int in Python, so True would otherwise be
  // written as the int 1.
  if (PyBool_Check(object)) {
    append_record_bool(out, object == Py_True);
    return {};
  }
  if (PyLong_Check(object)) {
    PY_ASSIGN_OR_RETURN(std::optional<int64_t> value, int64_from_py(object));
    // An int outside the signed 64-bit range, such as 2**63, comes back without a value and is
    // refused rather than wrapped.
    if (!value) {
      PY_ASSIGN_OR_RETURN(std::string message, beyond_int_message(object));
      return refuse_filter(message);
    }
    append_record_int(out, *value);
    return {};
  }
  if (PyFloat_Check(object)) {
    // For a float subclass this may run its __float__, which can raise. The result is a float, so
    // PyFloat_AsDouble cannot fail and needs no check.
    PY_ASSIGN_OR_RETURN(PyRef number, checked(PyNumber_Float(object)));
    append_record_float(out, PyFloat_AsDouble(number.get()));
    return {};
  }
  if (PyUnicode_Check(object)) {
    PY_ASSIGN_OR_RETURN(std::string_view text, borrow_string(object));
    append_record_string(out, text);
    return {};
  }
  if (is_bytes_like(object)) {
    PY_ASSIGN_OR_RETURN(ByteString bytes, bytes_from_py(object));
    append_record_bytes(out, bytes);
    return {};
  }
  // Whatever matched no branch above ends here, None included. If making the text for the message
  // fails, that exception goes on instead of the refusal.
  PY_ASSIGN_OR_RETURN(std::string text, display_text(object));
  return refuse_filter("a query compares with single values, not " + text);
}

// The item is a borrowed reference, good only while the tuple lives; callers must not release it.
PyResult<PyObject*> tuple_item(PyObject* tuple, Py_ssize_t index) {
  PyObject* item = PyTuple_GetItem(tuple, index);  // IndexError when missing
  if (item == nullptr) return raised();
  return item;
}

// One filter tuple, appended as an embedded filter-node record. A Python
// exception met on the way is raised as it is; a refusal is INVALID_QUERY.
PyResult<void> write_ir_filter(PyObject* filter, ByteString& out, int depth) {
  // Checked before the tuple is looked at, which bounds the recursion: depth 24 still passes, 25
  // is refused.
  if (depth > kMaxFilterDepth) {
    return refuse_filter(std::format("the filter nests more than {} levels deep", kMaxFilterDepth));
  }
  if (!PyTuple_Check(filter)) return refuse_not_a_condition();
  PY_ASSIGN_OR_RETURN(PyObject * kind_item, tuple_item(filter, 0));
  PY_ASSIGN_OR_RETURN(uint64_t kind, extract_in_range(kind_item, 255));

  // The node is built apart and appended to `out` only when complete, so a failure leaves no
  // half-written node there.
  ByteString record;
  if (kind == kTestKind) {
    PY_ASSIGN_OR_RETURN(PyObject * opcode_item, tuple_item(filter, 1));
    PY_ASSIGN_OR_RETURN(int64_t opcode, extract_i64(opcode_item));
    PY_ASSIGN_OR_RETURN(PyObject * path_item, tuple_item(filter, 2));
    PY_ASSIGN_OR_RETURN(std::vector<std::string> path, extract_string_list(path_item));
    PY_ASSIGN_OR_RETURN(PyObject * values_item, tuple_item(filter, 3));
    PY_ASSIGN_OR_RETURN(std::span<PyObject* const> values, extract_any_tuple(values_item));
    // The field count comes first and must match the fields that follow: a test without operands
    // has count 2 and leaves the operands field out altogether.
    append_varint(record, values.empty() ? 2 : 3);
    write_int_in_field(record, kOpcodeField, opcode);
    append_varint(record, kPathField);
    write_ir_path(record, path);
    if (!values.empty()) {
      append_varint(record, kOperandsField);
      append_record_list_head(record, values.size());
      for (PyObject* value : values) PY_TRY(write_ir_value(value, record));
    }
  } else if (kind <= kNotKind) {
    PY_ASSIGN_OR_RETURN(PyObject * children_item, tuple_item(filter, 1));
    // The span points at the local `children_item`, so that variable must outlive the loop below.
    // Kinds 1 and 2 replace the span with the items of a tuple.
    std::span<PyObject* const> children(&children_item, 1);  // NOT: the one child
    if (kind != kNotKind) {
      PY_ASSIGN_OR_RETURN(children, extract_any_tuple(children_item));
    }
    // For example (3, t) with a test t gives count 2, opcode 3 and a list of one node, while (1,
    // ()) gives count 1 and the opcode alone.
    append_varint(record, children.empty() ? 1 : 2);
    write_int_in_field(record, kOpcodeField, static_cast<int64_t>(kind));
    if (!children.empty()) {
      append_varint(record, kChildrenField);
      append_record_list_head(record, children.size());
      for (PyObject* child : children) PY_TRY(write_ir_filter(child, record, depth + 1));
    }
  } else {
    // A kind from 4 to 255 ends here.
    return refuse_not_a_condition();
  }
  write_ir_object(out, record);
  return {};
}

// Each item is a pair of path and direction: (["a", "b"], True) sorts on the path a, b,
// descending. The keys keep the order of the sequence, and the first bad item fails the whole
// list.
PyResult<std::vector<SortKey>> extract_sort_keys(PyObject* sort) {
  std::vector<SortKey> keys;
  PY_TRY(for_each_in_sequence(sort, [&](PyObject* item) -> PyResult<void> {
    PY_ASSIGN_OR_RETURN(std::span<PyObject* const> parts, extract_tuple(item, 2));
    SortKey key;
    PY_ASSIGN_OR_RETURN(key.path, extract_string_list(parts[0]));
    PY_ASSIGN_OR_RETURN(key.descending, extract_bool(parts[1]));
    keys.push_back(std::move(key));
    return {};
  }));
  return keys;
}

PyResult<PyRef> compile_query(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string collection, noted(extract_string(args[0]), "collection"));
  // None means no filter at all, and the engine then gets no node instead of an empty one.
  PyObject* filter = args[1] == Py_None ? nullptr : args[1];
  PY_ASSIGN_OR_RETURN(std::vector<SortKey> sort, noted(extract_sort_keys(args[2]), "sort"));
  PY_ASSIGN_OR_RETURN(uint64_t offset, noted(extract_u64(args[3]), "offset"));
  std::optional<uint64_t> limit;
  if (args[4] != Py_None) {
    PY_ASSIGN_OR_RETURN(limit, noted(extract_u64(args[4]), "limit"));
  }
  // Encoded after the other arguments are read, so a bad offset or limit is reported before a bad
  // filter. The bytes are passed on as a view, so they must stay in scope through the engine call.
  std::optional<ByteString> filter_node;
  if (filter != nullptr) {
    filter_node.emplace();
    PY_TRY(write_ir_filter(filter, *filter_node, 1));
  }
  Result<QuerySource> source = compile_query_ir(
      collection, filter_node ? std::optional<ByteView>(*filter_node) : std::nullopt, sort, offset, limit);
  if (!source) return error_to_py(source.error());
  return create_native_query(std::move(*source));
}

PyResult<PyRef> parse_query(PyObject* /*module*/, const ArgumentSlots& args) {
  PY_ASSIGN_OR_RETURN(std::string_view text, noted(borrow_string(args[0]), "text"));
  Result<QuerySource> source = parse_query_text(text);
  if (!source) return error_to_py(source.error());
  return create_native_query(std::move(*source));
}

// compile_query reads its slots by position, args[0] to args[4], so this order and those indexes
// must change together.
constexpr Parameter kCompileQueryParameters[] = {{"collection"}, {"filter"}, {"sort"}, {"offset"}, {"limit"}};
constexpr Signature kCompileQuery{"compile_query()", kCompileQueryParameters};
constexpr Parameter kParseQueryParameters[] = {{"text"}};
constexpr Signature kParseQuery{"parse_query()", kParseQueryParameters};

PyType_Slot kNativeQuerySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native_object<NativeQueryData>)},
    {Py_tp_doc, const_cast<char*>("A query the engine has read, on one collection.")},
    {0, nullptr},
};

// The size here, the dealloc slot above and new_native_object below must all name NativeQueryData.
PyType_Spec kNativeQuerySpec = {
    "tamsor._native.NativeQuery",
    native_object_size<NativeQueryData>(),
    0,
    native_class_flags(false),
    kNativeQuerySlots,
};

PyResult<PyRef> make_native_query_class() { return class_from_spec(&kNativeQuerySpec); }

ObjectCell g_native_query_class(make_native_query_class);

}  // namespace

// The flags must suit the C signature of the wrapped function. The "--" line in the doc string
// lets Python show the first line as the function's signature.
PyMethodDef kCompileQueryDef = {"compile_query", as_method(call_with_arguments<kCompileQuery, compile_query>),
                                METH_FASTCALL | METH_KEYWORDS,
                                PyDoc_STR("compile_query(collection, filter, sort, offset, limit)\n--\n\n"
                                          "The query on `collection` of `filter`, `sort`, `offset` and `limit`.")};

PyMethodDef kParseQueryDef = {"parse_query", as_method(call_with_arguments<kParseQuery, parse_query>),
                              METH_FASTCALL | METH_KEYWORDS,
                              PyDoc_STR("parse_query(text)\n--\n\n"
                                        "A query in the query language, with `$0`, `$1` and on for its parameters.")};

ObjectCell& native_query_class() { return g_native_query_class; }

// Takes the source by value and moves it into the new object, which then owns it.
PyResult<PyRef> create_native_query(QuerySource source) {
  PY_ASSIGN_OR_RETURN(PyObject * cls, native_query_class().get());
  return new_native_object(reinterpret_cast<PyTypeObject*>(cls), NativeQueryData{std::move(source), std::nullopt});
}

// Returns the caller's own object without a new reference.
PyResult<PyObject*> extract_query_arg(PyObject* object) {
  if (is_native_query(object)) return object;
  return noted(wrong_type(object, "NativeQuery"), "query");
}

}  // namespace tamsor::py
