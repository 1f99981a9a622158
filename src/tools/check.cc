// The check's report, and the check itself: the page walk (check_walk.h),
// then the objects (check_objects.h), then the free and retained runs and the
// sweep for leaked pages.
#include "tools/check.h"

#include <utility>

#include "tools/check_walk.h"

namespace tamsor {

void CheckReport::add_problem(std::string_view tree, std::string_view message) {
  problems.push_back(CheckProblem{std::nullopt, std::string(message), std::string(tree)});
}

void CheckReport::add_formatted_problem(std::optional<uint64_t> page, std::optional<std::string_view> tree,
                                        std::string message) {
  std::optional<std::string> label;
  if (tree) label.emplace(*tree);
  problems.push_back(CheckProblem{page, std::move(message), std::move(label)});
}

Result<CheckReport> check_database(const std::shared_ptr<Instance>& instance,
                                   std::shared_ptr<const OpenedSchema> schema) {
  return check_database_in_order(CheckWalk::Order::Page, instance, std::move(schema));
}

}  // namespace tamsor
