// The test operators of a query filter. The code is what the filter tree
// stores (and, plus 4, the opcode of the IR); the name is how every message
// prints the operator.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tamsor {

enum class Operator : uint8_t {
  Eq = 0,          // "=="
  Ne = 1,          // "!="
  Lt = 2,          // "<"
  Le = 3,          // "<="
  Gt = 4,          // ">"
  Ge = 5,          // ">="
  Between = 6,     // "BETWEEN": low and high
  In = 7,          // "IN": any number of operands, none included
  Contains = 8,    // "CONTAINS"
  StartsWith = 9,  // "STARTSWITH"
  EndsWith = 10,   // "ENDSWITH"
  IsNull = 11,     // "IS NULL": no operand
};

inline constexpr int kOperatorCount = 12;

// "==", "!=", "<", "<=", ">", ">=", "BETWEEN", "IN", "CONTAINS",
// "STARTSWITH", "ENDSWITH", "IS NULL".
std::string_view operator_name(Operator op);

// The number of operands the operator takes; none for IN, which takes any.
std::optional<uint8_t> operator_operand_count(Operator op);

// True when `count` operands suit the operator.
bool operator_takes(Operator op, size_t count);

// The operator of a code from 0 to 11; none for any other number.
std::optional<Operator> operator_from_code(int64_t code);

}  // namespace tamsor
