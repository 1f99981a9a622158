/*
 * Builds filter trees and walks them. The factories settle the shape at construction: a single
 * null literal under == or != is rewritten, and children of a node's own kind are spliced into it.
 * Copying and the two parameter walks dispatch on the node's variant through a local visitor, then
 * recurse through the children's own methods, so each walk covers the tree depth first. Nodes own
 * their children, which is why a tree is moved or explicitly cloned.
 */
#include "query/filter.h"

#include <format>

namespace tamsor {
namespace {

// With Kind And, the children [a, And{b, c}, d] become [a, b, c, d]: order is kept and the nested
// node is emptied in its place. When no child is of this kind, the vector goes back as it came.
template <typename Kind>
std::vector<Filter> flatten(std::vector<Filter> children) {
  bool nested = false;
  for (const Filter& child : children) nested = nested || child.as<Kind>() != nullptr;
  if (!nested) return children;
  std::vector<Filter> out;
  out.reserve(children.size());
  for (Filter& child : children) {
    if (Kind* same = child.as<Kind>()) {
      // One level suffices: a node made by make_and/make_or never holds its
      // own kind.
      for (Filter& grandchild : same->children) out.push_back(std::move(grandchild));
    } else {
      out.push_back(std::move(child));
    }
  }
  return out;
}

std::vector<Filter> clone_all(const std::vector<Filter>& filters) {
  std::vector<Filter> out;
  out.reserve(filters.size());
  for (const Filter& f : filters) out.push_back(f.clone());
  return out;
}

}  // namespace

Filter Filter::test(Operator op, FieldPath path, std::vector<TestOperand> operands) {
  // Parameters are looked for first because literal() dereferences its variant unchecked, and on a
  // parameter operand that would be a null pointer. The code below may therefore call literal() on
  // each operand.
  for (const TestOperand& operand : operands) {
    if (operand.is_parameter()) return Filter(ParamTest{op, std::move(path), std::move(operands)});
  }
  // x != null becomes Not{IsNull x}, and the IsNull test carries no operands. Under another
  // operator, a null literal stays an ordinary operand.
  if ((op == Operator::Eq || op == Operator::Ne) && operands.size() == 1 && operands[0].literal().is_null()) {
    Filter is_null(Test{Operator::IsNull, std::move(path), {}});
    return op == Operator::Eq ? std::move(is_null) : make_not(std::move(is_null));
  }
  std::vector<Value> values;
  values.reserve(operands.size());
  for (TestOperand& operand : operands) values.push_back(std::move(operand.literal()));
  return Filter(Test{op, std::move(path), std::move(values)});
}

Filter Filter::make_and(std::vector<Filter> children) { return Filter(And{flatten<And>(std::move(children))}); }

Filter Filter::make_or(std::vector<Filter> children) { return Filter(Or{flatten<Or>(std::move(children))}); }

Filter Filter::make_not(Filter child) { return Filter(Not{std::make_unique<Filter>(std::move(child))}); }

// Not holds a unique_ptr, so the variant cannot be copied as a whole. And and Or are rebuilt
// without flattening, which keeps the copy in exactly the shape of the source.
Filter Filter::clone() const {
  struct Cloner {
    Filter operator()(const And& n) const { return Filter(And{clone_all(n.children)}); }
    Filter operator()(const Or& n) const { return Filter(Or{clone_all(n.children)}); }
    Filter operator()(const Not& n) const { return make_not(n.child->clone()); }
    Filter operator()(const Test& n) const { return Filter(Test{n.op, n.path, n.operands}); }
    Filter operator()(const ParamTest& n) const { return Filter(ParamTest{n.op, n.path, n.operands}); }
  };
  return std::visit(Cloner{}, node_);
}

std::optional<uint64_t> Filter::first_parameter() const {
  struct Finder {
    std::optional<uint64_t> in(const std::vector<Filter>& children) const {
      for (const Filter& child : children) {
        if (auto n = child.first_parameter()) return n;
      }
      return std::nullopt;
    }
    std::optional<uint64_t> operator()(const And& n) const { return in(n.children); }
    std::optional<uint64_t> operator()(const Or& n) const { return in(n.children); }
    std::optional<uint64_t> operator()(const Not& n) const { return n.child->first_parameter(); }
    std::optional<uint64_t> operator()(const Test&) const { return std::nullopt; }
    std::optional<uint64_t> operator()(const ParamTest& n) const {
      for (const TestOperand& operand : n.operands) {
        if (operand.is_parameter()) return operand.parameter();
      }
      return std::nullopt;
    }
  };
  return std::visit(Finder{}, node_);
}

Status Filter::check_parameters(uint64_t count) const {
  struct Checker {
    uint64_t count;
    Status in(const std::vector<Filter>& children) const {
      for (const Filter& child : children) TAMSOR_TRY(child.check_parameters(count));
      return {};
    }
    Status operator()(const And& n) const { return in(n.children); }
    Status operator()(const Or& n) const { return in(n.children); }
    Status operator()(const Not& n) const { return n.child->check_parameters(count); }
    Status operator()(const Test&) const { return {}; }
    Status operator()(const ParamTest& n) const {
      for (const TestOperand& operand : n.operands) {
        // Numbers start at 0: with a count of 2, parameters 0 and 1 pass and 2 is refused. With a
        // count of 0, each reference fails.
        if (operand.is_parameter() && operand.parameter() >= count) {
          return fail(Error::invalid_query(
              std::format("`${}` names a parameter, and {} were given", operand.parameter(), count)));
        }
      }
      return {};
    }
  };
  return std::visit(Checker{count}, node_);
}

}  // namespace tamsor
