/*
 * Looks up operator names and operand counts in one table indexed by the operator's code.
 */
#include "query/operator.h"

namespace tamsor {
namespace {

struct OperatorInfo {
  std::string_view name;
  int8_t operands;  // -1: any number
};

// The rows must follow the order of the enum's codes, since info indexes without a check; a
// misplaced row would give an operator another one's name and count.
constexpr OperatorInfo kOperators[kOperatorCount] = {
    {"==", 1},      {"!=", 1},  {"<", 1},        {"<=", 1},         {">", 1},        {">=", 1},
    {"BETWEEN", 2}, {"IN", -1}, {"CONTAINS", 1}, {"STARTSWITH", 1}, {"ENDSWITH", 1}, {"IS NULL", 0},
};

const OperatorInfo& info(Operator op) { return kOperators[static_cast<uint8_t>(op)]; }

}  // namespace

std::string_view operator_name(Operator op) { return info(op).name; }

std::optional<uint8_t> operator_operand_count(Operator op) {
  int8_t n = info(op).operands;
  if (n < 0) return std::nullopt;
  return uint8_t(n);
}

bool operator_takes(Operator op, size_t count) {
  int8_t n = info(op).operands;
  return n < 0 || size_t(n) == count;
}

std::optional<Operator> operator_from_code(int64_t code) {
  // The range check before the cast keeps later table lookups in bounds.
  if (code < 0 || code >= kOperatorCount) return std::nullopt;
  return static_cast<Operator>(code);
}

}  // namespace tamsor
