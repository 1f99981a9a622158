/*
 * Compiles a query's filter tree into a PlanFilter tree and its sort keys into resolved paths,
 * refusing what does not fit the schema with an invalid-query error. compile_filter recurses
 * through And, Or and Not and sends each test to compile_test, which resolves the path, checks the
 * operand count, then fetches and checks the operands. Literals and run parameters both arrive
 * through OperandSource, so they share one route. Resolved paths keep pointers into the schema's
 * fields and collections, which must outlive the result.
 */
#include "query/plan_filter.h"

#include <algorithm>
#include <format>

#include "format/object/value_writer.h"

namespace tamsor {

namespace {

Error refuse(std::string message) { return Error::invalid_query(std::move(message)); }

std::string join_path(const FieldPath& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += '.';
    out += names[i];
  }
  return out;
}

// Where a test's operands come from: the literal values of a Test, or the
// operands of a ParamTest with the run's parameter values.
struct OperandSource {
  // The literals win when set. With neither pointer set the source has no operands, the form
  // compile_filter uses for IS NULL.
  const std::vector<Value>* literals = nullptr;
  const std::vector<TestOperand>* operands = nullptr;
  std::span<const Value> parameters;

  size_t size() const { return literals ? literals->size() : operands ? operands->size() : 0; }
};

Result<Value> plan_parameter_value(const OperandSource& source, size_t i) {
  if (source.literals) return (*source.literals)[i];
  const TestOperand& operand = (*source.operands)[i];
  if (!operand.is_parameter()) return operand.literal();
  uint64_t n = operand.parameter();
  // Parameter numbers start at 0: with two parameters given, $1 is the last valid one and $2 is
  // refused.
  if (n >= source.parameters.size())
    return fail(refuse(std::format("`${}` names a parameter, and {} were given", n, source.parameters.size())));
  return source.parameters[n];
}

// Nothing is converted here, so an Int value does not match a Float field. Types without a case of
// their own match no value.
bool kind_matches(const FieldType& type, const Value& v) {
  switch (type.kind()) {
    case FieldType::Kind::Bool: return v.is(ValueKind::Bool);
    case FieldType::Kind::Int: return v.is(ValueKind::Int);
    case FieldType::Kind::Float: return v.is(ValueKind::Float);
    case FieldType::Kind::String: return v.is(ValueKind::String);
    case FieldType::Kind::Bytes: return v.is(ValueKind::Bytes);
    default: return false;
  }
}

// A double holds every integer from -2^53 to 2^53 exactly; past that neighbours collapse, as 2^53
// + 1 rounds to 2^53.
constexpr int64_t kExactFloatInt = int64_t{1} << 53;

// Gives the operand back in the field's own kind. A null parameter of == or != does not get here,
// as compile_filter turns it into an IS NULL test first.
Result<Value> comparison_check(const ResolvedPath& path, Operator op, Value v) {
  if (v.is_null())
    return fail(refuse(std::format("`{}` is tested with `{}` against null, which only `==` and `!=` do", path.text,
                                   operator_name(op))));
  if (kind_matches(path.value_type, v)) return v;
  // The one conversion is an Int against a Float field: 3 becomes 3.0, while 2^53 + 1 is refused
  // instead of rounded. A Float against an Int field is refused too, even 2.0.
  if (path.value_type.is(FieldType::Kind::Float) && v.is(ValueKind::Int) && v.as_int() >= -kExactFloatInt &&
      v.as_int() <= kExactFloatInt)
    return Value::floating(double(v.as_int()));
  return fail(refuse(std::format("`{}` holds {}, and the query tests it with `{}` against {}", path.text,
                                 type_name_of(path.value_type), operator_name(op), v.debug_text())));
}

Result<Value> string_check(const ResolvedPath& path, Operator op, Value v) {
  if (path.value_type.is(FieldType::Kind::String) && v.is(ValueKind::String)) return v;
  return fail(refuse(std::format("`{}` tests strings, and `{}` holds {} or it is tested against {}",
                                 operator_name(op), path.text, type_name_of(path.value_type), v.debug_text())));
}

PlanFilter test_node(ResolvedPath path, CompiledTest test) {
  PlanFilter f;
  f.kind = PlanFilter::Kind::Test;
  f.path = std::move(path);
  f.test = std::move(test);
  return f;
}

Result<PlanFilter> compile_test(const CompileContext& context, Operator op, const FieldPath& names,
                                const OperandSource& source) {
  TAMSOR_ASSIGN_OR_RETURN(ResolvedPath path, resolve_field_path(context.schema, context.collection, names));
  // The count is settled before an operand is read, because the string cases take operand 0
  // without looking.
  if (!operator_takes(op, source.size()))
    return fail(refuse(std::format("`{}` on `{}` has the wrong number of values", operator_name(op), path.text)));
  CompiledTest test;
  test.op = op;
  switch (op) {
    case Operator::Eq:
    case Operator::Ne:
    case Operator::Lt:
    case Operator::Le:
    case Operator::Gt:
    case Operator::Ge:
    case Operator::Between:
    case Operator::In:
      test.kind = op == Operator::Between ? CompiledTest::Kind::Between
                  : op == Operator::In    ? CompiledTest::Kind::In
                                          : CompiledTest::Kind::Compare;
      for (size_t i = 0; i < source.size(); ++i) {
        TAMSOR_ASSIGN_OR_RETURN(Value v, plan_parameter_value(source, i));
        TAMSOR_ASSIGN_OR_RETURN(Value checked, comparison_check(path, op, std::move(v)));
        test.operands.push_back(std::move(checked));
      }
      // std::unique drops only adjacent equals, so the sort comes first: 3, 1, 3 becomes 1, 3, 3
      // and then 1, 3. Both run after conversion, so on a Float field 3 and 3.0 fold into one. An
      // empty list stays empty.
      if (op == Operator::In) {
        auto less = [](const Value& a, const Value& b) { return compare_values(a, b) < 0; };
        std::stable_sort(test.operands.begin(), test.operands.end(), less);
        auto same = [](const Value& a, const Value& b) { return compare_values(a, b) == 0; };
        test.operands.erase(std::unique(test.operands.begin(), test.operands.end(), same), test.operands.end());
      }
      break;
    case Operator::Contains:
    case Operator::StartsWith:
    case Operator::EndsWith: {
      TAMSOR_ASSIGN_OR_RETURN(Value v, plan_parameter_value(source, 0));
      // On a list the operand is checked against the element type, so CONTAINS 5 suits a list of
      // ints; a plain int field goes on to string_check and is refused.
      if (op == Operator::Contains && path.last_is_list) {
        test.kind = CompiledTest::Kind::ContainsElement;
        TAMSOR_ASSIGN_OR_RETURN(Value checked, comparison_check(path, op, std::move(v)));
        test.operands.push_back(std::move(checked));
        break;
      }
      test.kind = op == Operator::Contains     ? CompiledTest::Kind::Contains
                  : op == Operator::StartsWith ? CompiledTest::Kind::StartsWith
                                               : CompiledTest::Kind::EndsWith;
      TAMSOR_ASSIGN_OR_RETURN(Value checked, string_check(path, op, std::move(v)));
      test.operands.push_back(std::move(checked));
      break;
    }
    case Operator::IsNull: test.kind = CompiledTest::Kind::IsNull; break;
  }
  return test_node(std::move(path), std::move(test));
}

Result<std::vector<PlanFilter>> compile_filter_list(const CompileContext& context,
                                                    const std::vector<Filter>& children, unsigned depth) {
  std::vector<PlanFilter> out;
  out.reserve(children.size());
  for (const Filter& child : children) {
    // Children keep their order, and the first failure ends the whole compile.
    TAMSOR_ASSIGN_OR_RETURN(PlanFilter compiled, compile_filter(context, child, depth + 1));
    out.push_back(std::move(compiled));
  }
  return out;
}

PlanFilter make_not(PlanFilter child) {
  PlanFilter f;
  f.kind = PlanFilter::Kind::Not;
  f.children.push_back(std::move(child));
  return f;
}

}  // namespace

std::string type_name_of(const FieldType& type) { return kind_words(type.kind()); }

Result<PlanFilter> compile_filter(const CompileContext& context, const Filter& filter, unsigned depth) {
  // Checked before recursing, so a very deep filter ends in an error instead of using up the
  // stack.
  if (depth > kMaxFilterDepth)
    return fail(refuse(std::format("the filter nests more than {} levels deep", kMaxFilterDepth)));
  if (auto* a = filter.as<Filter::And>()) {
    PlanFilter f;
    f.kind = PlanFilter::Kind::And;
    TAMSOR_ASSIGN_OR_RETURN(f.children, compile_filter_list(context, a->children, depth));
    return f;
  }
  if (auto* o = filter.as<Filter::Or>()) {
    PlanFilter f;
    f.kind = PlanFilter::Kind::Or;
    TAMSOR_ASSIGN_OR_RETURN(f.children, compile_filter_list(context, o->children, depth));
    return f;
  }
  if (auto* n = filter.as<Filter::Not>()) {
    TAMSOR_ASSIGN_OR_RETURN(PlanFilter child, compile_filter(context, *n->child, depth + 1));
    return make_not(std::move(child));
  }
  if (auto* t = filter.as<Filter::Test>()) {
    OperandSource source;
    source.literals = &t->operands;
    return compile_test(context, t->op, t->path, source);
  }
  // ParamTest is taken as the only kind left, so the pointer is used without a null test; a new
  // filter kind needs its own branch above.
  const auto& p = *filter.as<Filter::ParamTest>();
  if (context.parameters.empty())
    return fail(refuse(std::format("`${}` has no value: a prepared query runs with its parameters",
                                   filter.first_parameter().value_or(0))));
  OperandSource source;
  source.operands = &p.operands;
  source.parameters = context.parameters;
  // Whether a parameter is null shows only now. With $0 null, == becomes IS NULL and != its
  // negation; comparison_check would refuse both. A value that is not null is dropped here and
  // fetched again by compile_test.
  if (p.operands.size() == 1 && (p.op == Operator::Eq || p.op == Operator::Ne)) {
    TAMSOR_ASSIGN_OR_RETURN(Value v, plan_parameter_value(source, 0));
    if (v.is_null()) {
      OperandSource none;
      TAMSOR_ASSIGN_OR_RETURN(PlanFilter is_null, compile_test(context, Operator::IsNull, p.path, none));
      if (p.op == Operator::Eq) return is_null;
      return make_not(std::move(is_null));
    }
  }
  return compile_test(context, p.op, p.path, source);
}

Result<ResolvedPath> resolve_field_path(const Schema& schema, const Collection& collection, const FieldPath& names) {
  if (names.size() > kMaxPathNames)
    return fail(refuse(std::format("a path has at most {} names, and one has {}", kMaxPathNames, names.size())));
  if (names.empty()) return fail(refuse("a path is empty"));
  ResolvedPath path;
  path.text = join_path(names);
  // The fields in which the next name is looked up; a link or an embedded object moves it one
  // level down.
  std::span<const Field> fields(collection.fields);
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const Field* field = find_field(fields, names[i]);
    if (!field) return fail(refuse(std::format("`{}` names `{}`, which is not a field there", path.text, names[i])));
    if (i == 0) path.first_field = field;
    path.steps.push_back(PathStep{PathStep::Kind::NamedField, field->name, nullptr});
    const FieldType* type = &field->type;
    // From here on type is the element type, so a path can go on through a list of links or
    // objects.
    if (type->is(FieldType::Kind::List)) {
      path.steps.push_back(PathStep{PathStep::Kind::EachElement, {}, nullptr});
      path.several = true;
      type = &type->element();
    }
    // Asked of the field itself, since type may already be the element type.
    if (last) path.last_is_list = field->type.is(FieldType::Kind::List);
    if (type->is(FieldType::Kind::Link)) {
      const Collection* target = schema.collection_by_id(type->link_target());
      if (!target) return fail(refuse(std::format("`{}` links to a collection the schema lacks", path.text)));
      // A path ending on a link takes the type of the target's key and gets no FollowLink step.
      // One that goes on adds the step and continues in the target's fields: author.name becomes
      // author, FollowLink, name.
      if (last) {
        const Field* key = target->key_field();
        if (!key) return fail(refuse(std::format("`{}` links to a keyless collection", path.text)));
        path.value_type = key->type;
        break;
      }
      path.steps.push_back(PathStep{PathStep::Kind::FollowLink, {}, target});
      fields = std::span<const Field>(target->fields);
    } else if (type->is(FieldType::Kind::Object)) {
      if (last)
        return fail(refuse(std::format("`{}` is an embedded object; a query tests one of its fields", path.text)));
      fields = std::span<const Field>(type->fields());
    } else {
      if (!last) return fail(refuse(std::format("`{}` goes on past `{}`, which has no fields", path.text, names[i])));
      path.value_type = *type;
    }
  }
  // A longer path such as a.b gets only first_field, which is a.
  if (names.size() == 1) path.top_level_field = path.first_field;
  return path;
}

Result<std::vector<ResolvedSortKey>> compile_sort_keys(const Schema& schema, const Collection& collection,
                                                       const std::vector<SortKey>& keys) {
  std::vector<ResolvedSortKey> out;
  for (const SortKey& key : keys) {
    TAMSOR_ASSIGN_OR_RETURN(ResolvedPath path, resolve_field_path(schema, collection, key.path));
    // A list anywhere on the path sets several, so tags.name is refused when tags is a list, even
    // if name holds one value.
    if (path.several || path.last_is_list)
      return fail(refuse(std::format("`{}` holds several values, so it cannot be sorted by", path.text)));
    out.push_back(ResolvedSortKey{std::move(path), key.descending});
  }
  return out;
}

}  // namespace tamsor
