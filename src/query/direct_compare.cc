/*
 * Prepares a plan's one-field comparison for DirectCompare::test, or returns none so that the
 * caller keeps to the general evaluator. It checks the filter's shape and the operands' kinds
 * before it stores anything from them, then works out in advance the answer for a record that
 * lacks the field. String and bytes operands stay as pointers into the plan.
 */
#include "query/direct_compare.h"

#include "query/evaluate.h"

namespace tamsor {

std::optional<DirectCompare> DirectCompare::of(const Plan& plan) {
  if (!plan.filter) return std::nullopt;
  const PlanFilter& f = *plan.filter;
  if (f.kind != PlanFilter::Kind::Test || f.path.steps.size() != 1 || !f.path.first_field ||
      f.path.steps[0].kind != PathStep::Kind::NamedField)
    return std::nullopt;
  const Field& field = *f.path.first_field;
  const CompiledTest& test = f.test;

  DirectCompare d;
  if (test.kind == CompiledTest::Kind::Between) {
    if (test.operands.size() != 2) return std::nullopt;
    d.mode_ = Mode::Between;
  } else if (test.kind == CompiledTest::Kind::Compare) {
    if (test.operands.size() != 1) return std::nullopt;
    switch (test.op) {
      case Operator::Eq: d.mode_ = Mode::Eq; break;
      case Operator::Ne: d.mode_ = Mode::Ne; break;
      case Operator::Lt: d.mode_ = Mode::Lt; break;
      case Operator::Le: d.mode_ = Mode::Le; break;
      case Operator::Gt: d.mode_ = Mode::Gt; break;
      case Operator::Ge: d.mode_ = Mode::Ge; break;
      default: return std::nullopt;
    }
  } else {
    return std::nullopt;
  }

  using K = FieldType::Kind;
  ValueKind operand_kind;
  switch (field.type.kind()) {
    case K::Bool: operand_kind = ValueKind::Bool; break;
    case K::Int: operand_kind = ValueKind::Int; break;
    case K::Float: operand_kind = ValueKind::Float; break;
    case K::String: operand_kind = ValueKind::String; break;
    case K::Bytes: operand_kind = ValueKind::Bytes; break;
    default: return std::nullopt;
  }
  // An operand of another kind, such as an int against a float field, is ordered by rank in
  // compare_with_operand. The typed comparisons here know no ranks, so such a test is declined.
  for (const Value& v : test.operands)
    if (!v.is(operand_kind)) return std::nullopt;

  d.kind_ = field.type.kind();
  d.field_id_ = field.id;
  // The scan's hint is the offset of cache_field, so using it for another field would read the
  // wrong bytes.
  d.use_hint_ = plan.cache_field && plan.cache_field->id == field.id;
  // The first operand fills the low slots and the second the high ones: BETWEEN 3 AND 9 gives
  // int_lo_ 3 and int_hi_ 9. With one operand the high slots keep their zeros, which decide reads
  // only for Between.
  for (size_t k = 0; k < test.operands.size(); ++k) {
    const Value& v = test.operands[k];
    int64_t integer = 0;
    uint64_t bits = 0;
    ByteView bytes;
    switch (operand_kind) {
      case ValueKind::Bool: integer = v.as_bool() ? 1 : 0; break;
      case ValueKind::Int: integer = v.as_int(); break;
      case ValueKind::Float: bits = float_order_bits(v.as_float()); break;
      default: bytes = v.byte_view(); break;
    }
    (k == 0 ? d.int_lo_ : d.int_hi_) = integer;
    (k == 0 ? d.bits_lo_ : d.bits_hi_) = bits;
    (k == 0 ? d.lo_data_ : d.hi_data_) = bytes.data();
    (k == 0 ? d.lo_size_ : d.hi_size_) = bytes.size();
  }

  // A record without the field: its default takes part in the test, an
  // optional field reads as null, which no comparison matches; a required
  // field's absence is damage, which the general path reports.
  if (field.default_value) {
    const FieldValueRef value = FieldValueRef::of(*field.default_value);
    // Worked out once, as the default is the same for every record, and with test_value, so that
    // it agrees with the evaluator.
    d.absent_ = !value.is_null() && test_value(test, value) ? Answer::Yes : Answer::No;
  } else if (field.optional) {
    d.absent_ = Answer::No;
  } else {
    d.absent_ = Answer::Undecided;
  }
  return d;
}

}  // namespace tamsor
