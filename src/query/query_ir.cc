/*
 * Writes a query as an IR record and reads such a record back into a QuerySource. Field 1 holds
 * the collection, 2 the filter, 3 the sort keys, 4 the offset and 5 the limit; absent optional
 * fields keep their defaults. Filter nodes reach the writer already encoded and are checked only
 * on reading, where Filter::from_ir rebuilds the tree from the leaves up. compile_query_ir joins
 * both directions, so a query built from parts passes the same checks as one received as IR.
 * Refusals made here are invalid-query errors.
 */
#include "query/query_ir.h"

#include <algorithm>
#include <format>

#include "format/object/varint.h"

namespace tamsor {
namespace {

Error ir_error(std::string message) { return Error::invalid_query(std::move(message)); }

Error field_error(uint64_t id) { return ir_error(std::format("the IR holds field {}, which it cannot", id)); }

constexpr std::string_view kUnreadableExpression = "the IR holds an expression it cannot read";

// Larger counts are written as kMaxIrCount. The limit is applied before the cast, since the record
// integer is signed and read_ir_count refuses negative numbers.
void write_ir_count(ByteString& out, uint64_t field_id, uint64_t count) {
  append_varint(out, field_id);
  append_record_int(out, int64_t(std::min(count, kMaxIrCount)));
}

// A scalar becomes a literal. An object is accepted only as a parameter: exactly one field, id 1,
// holding the parameter's number, so {1: 0} names parameter 0. Lists and objects of another shape
// are refused.
Result<TestOperand> read_ir_operand(const RecordValue& value) {
  switch (value.kind()) {
    case RecordValue::Kind::Bool: return TestOperand::literal(Value::boolean(value.as_bool()));
    case RecordValue::Kind::Int: return TestOperand::literal(Value::integer(value.as_int()));
    case RecordValue::Kind::Float: return TestOperand::literal(Value::floating(value.as_float()));
    case RecordValue::Kind::String: return TestOperand::literal(Value::string(value.as_string()));
    case RecordValue::Kind::Bytes: return TestOperand::literal(Value::bytes(value.as_bytes()));
    case RecordValue::Kind::Object: {
      const RecordValue::Fields& fields = value.as_object();
      if (fields.size() == 1 && fields[0].id == 1 && fields[0].value.kind() == RecordValue::Kind::Int) {
        int64_t number = fields[0].value.as_int();
        // Must come before the cast, which would turn -1 into the largest uint64_t.
        if (number < 0) return fail(ir_error("the IR holds a parameter with a negative number"));
        return TestOperand::parameter(uint64_t(number));
      }
      break;
    }
    default: break;
  }
  return fail(ir_error("the IR holds a value that is not a single value"));
}

// The path is required; the direction may be left out and then means ascending. An unknown id or a
// direction that is not a Bool refuses the whole key.
Result<SortKey> read_ir_sort_key(const RecordValue& value) {
  if (value.kind() != RecordValue::Kind::Object) {
    return fail(ir_error("the IR holds a sort key that is not an object"));
  }
  SortKey key;
  bool has_path = false;
  for (const RecordField& field : value.as_object()) {
    if (field.id == 1) {
      TAMSOR_ASSIGN_OR_RETURN(key.path, read_ir_path(field.value));
      has_path = true;
    } else if (field.id == 2 && field.value.kind() == RecordValue::Kind::Bool) {
      key.descending = field.value.as_bool();
    } else {
      return fail(ir_error("the IR holds a sort key it cannot read"));
    }
  }
  if (!has_path) return fail(ir_error("the IR holds a sort key without a path"));
  return key;
}

Result<uint64_t> read_ir_count(const RecordField& field) {
  if (field.value.kind() != RecordValue::Kind::Int) return fail(field_error(field.id));
  if (field.value.as_int() < 0) return fail(ir_error("the IR holds a negative offset or limit"));
  return uint64_t(field.value.as_int());
}

}  // namespace

// Zigzag gives numbers near zero small codes whatever their sign (0, -1, 1, -2 become 0, 1, 2, 3),
// so short varints suffice for them.
void write_zigzag_varint(ByteString& out, int64_t value) { append_varint(out, zigzag_encode(value)); }

void write_length_prefixed_bytes(ByteString& out, ByteView bytes) {
  append_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_ir_object(ByteString& out, ByteView record) { append_record_object(out, record); }

// Writes what read_ir_path reads. An empty `names` makes a well-formed empty list, which the
// reader refuses.
void write_ir_path(ByteString& out, std::span<const std::string> names) {
  append_record_list_head(out, names.size());
  for (const std::string& name : names) append_record_string(out, name);
}

ByteString write_query_ir(std::string_view collection, std::optional<ByteView> filter_node,
                          std::span<const SortKey> sort_keys, uint64_t offset, std::optional<uint64_t> limit) {
  ByteString out;
  out.reserve(32 + collection.size() + (filter_node ? filter_node->size() : 0) + 16 * sort_keys.size());
  // The count stands before the fields, so each term must match the condition under which its
  // field is written below. A filter and a limit without sort keys or offset give 1 + 1 + 1 = 3:
  // fields 1, 2 and 5.
  uint64_t field_count =
      1u + (filter_node ? 1u : 0u) + (sort_keys.empty() ? 0u : 1u) + (offset != 0 ? 1u : 0u) + (limit ? 1u : 0u);
  append_varint(out, field_count);

  append_varint(out, 1);
  append_record_string(out, collection);

  if (filter_node) {
    append_varint(out, 2);
    // Copied as it is after the field id, so filter_node must be one complete encoded value.
    out.insert(out.end(), filter_node->begin(), filter_node->end());
  }

  if (!sort_keys.empty()) {
    append_varint(out, 3);
    append_record_list_head(out, sort_keys.size());
    // One buffer serves all keys; it is cleared for each, as write_ir_object needs the finished
    // record of that key alone.
    ByteString key_record;
    for (const SortKey& key : sort_keys) {
      key_record.clear();
      // Counts and ids this small fit in one varint byte and are pushed directly.
      key_record.push_back(2);  // two fields
      key_record.push_back(1);
      write_ir_path(key_record, key.path);
      key_record.push_back(2);
      // Written even when false, which keeps the field count at two.
      append_record_bool(key_record, key.descending);
      write_ir_object(out, key_record);
    }
  }

  if (offset != 0) write_ir_count(out, 4, offset);
  // A limit of 0 is written too, since leaving it out would mean no limit.
  if (limit) write_ir_count(out, 5, *limit);
  return out;
}

// A path that comes back has at least one name and no empty name, which the checks on filters and
// sort keys rely on.
Result<FieldPath> read_ir_path(const RecordValue& value) {
  if (value.kind() != RecordValue::Kind::List) return fail(ir_error("the IR holds a path that is not a list"));
  FieldPath path;
  path.reserve(value.as_list().size());
  for (const RecordValue& name : value.as_list()) {
    if (name.kind() != RecordValue::Kind::String || name.as_string().empty()) {
      return fail(ir_error("the IR holds a path with a name that is not one"));
    }
    path.push_back(name.as_string());
  }
  if (path.empty()) return fail(ir_error("the IR holds an empty path"));
  return path;
}

// Collects the node's fields first and judges them afterwards, because which of them may be
// present depends on the operator. Children are read by recursion, so a bad node anywhere below
// fails the whole filter.
Result<Filter> Filter::from_ir(const RecordValue& node) {
  if (node.kind() != RecordValue::Kind::Object) {
    return fail(ir_error("the IR holds an expression that is not an object"));
  }
  std::optional<int64_t> opcode;
  std::optional<FieldPath> path;
  std::vector<TestOperand> operands;
  std::vector<Filter> children;
  for (const RecordField& field : node.as_object()) {
    const RecordValue& value = field.value;
    if (field.id == 1 && value.kind() == RecordValue::Kind::Int) {
      opcode = value.as_int();
    } else if (field.id == 2) {
      TAMSOR_ASSIGN_OR_RETURN(path, read_ir_path(value));
    } else if (field.id == 3 && value.kind() == RecordValue::Kind::List) {
      operands.reserve(value.as_list().size());
      for (const RecordValue& element : value.as_list()) {
        TAMSOR_ASSIGN_OR_RETURN(TestOperand operand, read_ir_operand(element));
        operands.push_back(std::move(operand));
      }
    } else if (field.id == 4 && value.kind() == RecordValue::Kind::List) {
      children.reserve(value.as_list().size());
      for (const RecordValue& element : value.as_list()) {
        TAMSOR_ASSIGN_OR_RETURN(Filter child, from_ir(element));
        children.push_back(std::move(child));
      }
    } else {
      return fail(ir_error(std::string(kUnreadableExpression)));
    }
  }
  if (!opcode) return fail(ir_error("the IR holds an expression without an operator"));

  if (*opcode >= 1 && *opcode <= 3) {
    // An empty list of values passes here as if it were absent.
    if (path || !operands.empty()) {
      return fail(ir_error("the IR holds `AND`, `OR` or `NOT` with a path or values"));
    }
    // No minimum number of children is asked for, so an AND or OR read from the IR may be empty.
    if (*opcode == 1) return make_and(std::move(children));
    if (*opcode == 2) return make_or(std::move(children));
    if (children.size() != 1) return fail(ir_error("the IR holds a `NOT` without exactly one expression"));
    return make_not(std::move(children[0]));
  }

  // Codes 1 to 3 are the connectives and tests start at 4, so opcode 6 is operator code 2. Zero
  // and negative opcodes have no operator and are refused.
  std::optional<Operator> op = *opcode >= 4 ? operator_from_code(*opcode - 4) : std::nullopt;
  if (!op) return fail(ir_error(std::format("the IR holds the unknown operator {}", *opcode)));
  std::string_view name = operator_name(*op);
  if (!path) return fail(ir_error(std::format("the IR holds `{}` without a path", name)));
  if (!children.empty() || !operator_takes(*op, operands.size())) {
    return fail(ir_error(std::format("the IR holds `{}` with the wrong operands", name)));
  }
  // One parameter is enough to keep all operands of the test as TestOperands, as in a BETWEEN from
  // 1 to a parameter. Only a test made of literals alone becomes a Test holding plain values.
  bool has_parameter =
      std::any_of(operands.begin(), operands.end(), [](const TestOperand& o) { return o.is_parameter(); });
  if (has_parameter) return Filter(ParamTest{*op, std::move(*path), std::move(operands)});
  std::vector<Value> values;
  values.reserve(operands.size());
  // literal() may be taken from each operand because the branch above has already dealt with
  // parameters.
  for (TestOperand& operand : operands) values.push_back(std::move(operand.literal()));
  return Filter(Test{*op, std::move(*path), std::move(values)});
}

Result<QuerySource> read_query_ir(ByteView ir) {
  CodecResult<RecordValue::Fields> fields = decode_record(ir);
  if (!fields) return fail(ir_error(std::format("the IR: {}", fields.error())));

  Query query;
  bool has_collection = false;
  for (const RecordField& field : *fields) {
    switch (field.id) {
      case 1:
        if (field.value.kind() != RecordValue::Kind::String) return fail(field_error(1));
        // Only the presence of the name is recorded; the name itself does not become part of the
        // Query.
        has_collection = true;
        break;
      case 2: {
        TAMSOR_ASSIGN_OR_RETURN(Filter filter, Filter::from_ir(field.value));
        query.filter = std::move(filter);
        break;
      }
      case 3:
        if (field.value.kind() != RecordValue::Kind::List) return fail(field_error(3));
        query.sort_keys.reserve(field.value.as_list().size());
        for (const RecordValue& element : field.value.as_list()) {
          TAMSOR_ASSIGN_OR_RETURN(SortKey key, read_ir_sort_key(element));
          query.sort_keys.push_back(std::move(key));
        }
        break;
      case 4: {
        TAMSOR_ASSIGN_OR_RETURN(query.offset, read_ir_count(field));
        break;
      }
      case 5: {
        TAMSOR_ASSIGN_OR_RETURN(query.limit, read_ir_count(field));
        break;
      }
      // Accepted when it is a Bool, but its value has no effect on the query.
      case 6:
        if (field.value.kind() != RecordValue::Kind::Bool) return fail(field_error(6));
        break;
      // An unknown field is refused rather than skipped, so nothing the sender wrote is dropped
      // unnoticed.
      default: return fail(field_error(field.id));
    }
  }
  if (!has_collection) return fail(ir_error("the IR names no collection"));
  return QuerySource::of(std::move(query));
}

Result<QuerySource> compile_query_ir(std::string_view collection, std::optional<ByteView> filter_node,
                                     std::span<const SortKey> sort_keys, uint64_t offset,
                                     std::optional<uint64_t> limit) {
  // An offset or limit above kMaxIrCount comes back reduced to it, as the query returned is the
  // one read from the record.
  ByteString ir = write_query_ir(collection, filter_node, sort_keys, offset, limit);
  return read_query_ir(ir);
}

}  // namespace tamsor
