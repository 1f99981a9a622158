// The filter tree of a query, in its normal form: And and Or nodes never hold
// a child of their own kind (one level is flattened as they are built), a
// test with a parameter operand is always a ParamTest, and a test of == or
// != against a literal null is an IS NULL test (under a Not for !=).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "format/object/value.h"
#include "query/operator.h"

namespace tamsor {

class RecordValue;

// A field path: the first name is a field of the collection, each further
// name a field reached through the previous one. Never empty, and no name is
// empty.
using FieldPath = std::vector<std::string>;

// One operand of a test: a literal value (null, bool, int, float, string or
// bytes) or a parameter reference $n, counted from 0.
class TestOperand {
 public:
  static TestOperand literal(Value value) { return TestOperand(std::move(value)); }
  static TestOperand parameter(uint64_t number) { return TestOperand(number); }

  bool is_parameter() const { return v_.index() == 1; }
  const Value& literal() const { return *std::get_if<0>(&v_); }
  Value& literal() { return *std::get_if<0>(&v_); }
  uint64_t parameter() const { return *std::get_if<1>(&v_); }

 private:
  explicit TestOperand(Value v) : v_(std::move(v)) {}
  explicit TestOperand(uint64_t n) : v_(n) {}
  std::variant<Value, uint64_t> v_;
};

class Filter {
 public:
  // The variants, in this order.
  struct And {
    std::vector<Filter> children;  // none of them an And
  };
  struct Or {
    std::vector<Filter> children;  // none of them an Or
  };
  struct Not {
    std::unique_ptr<Filter> child;
  };
  // A test whose operands are all literal values.
  struct Test {
    Operator op;
    FieldPath path;
    std::vector<Value> operands;
  };
  // A test with at least one parameter reference among its operands.
  struct ParamTest {
    Operator op;
    FieldPath path;
    std::vector<TestOperand> operands;
  };
  using Node = std::variant<And, Or, Not, Test, ParamTest>;

  explicit Filter(Node node) : node_(std::move(node)) {}
  Filter(Filter&&) noexcept = default;
  Filter& operator=(Filter&&) noexcept = default;

  // The node of one comparison of the query text: a ParamTest when any operand
  // is a parameter; else == null becomes an IS NULL test, != null a Not over
  // one, and anything else a Test of the operator, path and values.
  static Filter test(Operator op, FieldPath path, std::vector<TestOperand> operands);
  // An And (an Or) of the children, each child of the same kind replaced by
  // its own children in place. ("and" and "or" are reserved in C++.)
  static Filter make_and(std::vector<Filter> children);
  static Filter make_or(std::vector<Filter> children);
  static Filter make_not(Filter child);
  // The filter of an IR filter-node record (query_ir.h), or the refusal.
  static Result<Filter> from_ir(const RecordValue& node);

  const Node& node() const { return node_; }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&node_);
  }
  template <typename V>
  V* as() {
    return std::get_if<V>(&node_);
  }

  // A deep copy.
  Filter clone() const;

  // The number of the first parameter reference, depth first in child order,
  // or none.
  std::optional<uint64_t> first_parameter() const;

  // Ok when every parameter reference names one of `count` values; else
  // Error::InvalidQuery naming the first one that does not.
  Status check_parameters(uint64_t count) const;

 private:
  Node node_;
};

}  // namespace tamsor
