// The complete check of a database's published commit: every page that the
// catalog, the free tree, the retained tree and the named trees reach is read
// from the file and verified once, the engine's own trees are checked entry
// by entry, the stored schema and the objects are checked against each
// other, and the free and retained pages are accounted for, so that a page
// nothing accounts for shows up as leaked. Faults never stop the check: each
// one becomes a problem of the report, in the order found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/database.h"

namespace tamsor {

class Instance;
struct OpenedSchema;

struct CheckProblem {
  std::optional<uint64_t> page;     // absent when the fault concerns no single page
  std::string message;              // a lower-case sentence without a final period
  std::optional<std::string> tree;  // the tree, page list or collection; absent for leaks
};

struct CheckReport {
  std::vector<CheckProblem> problems;
  CommitId commit_id = 0;          // the commit checked
  uint64_t page_count = 0;         // pages 0 to page_count - 1 make up that commit's file
  uint64_t pages_checked = 0;      // tree nodes verified plus overflow pages read in full
  uint64_t objects_checked = 0;    // records met in the collections' record trees

  bool sound() const { return problems.empty(); }
  // A problem with no page, the label and the message copied.
  void add_problem(std::string_view tree, std::string_view message);
  void add_formatted_problem(std::optional<uint64_t> page, std::optional<std::string_view> tree, std::string message);
};

// Checks the published commit of the instance's file. The only error is the
// one of taking the snapshot; every fault found is a problem of the report.
Result<CheckReport> check_database(const std::shared_ptr<Instance>& instance,
                                   std::shared_ptr<const OpenedSchema> schema = nullptr);
inline Result<CheckReport> check_database(const Database& db) { return check_database(db.instance, db.schema); }

}  // namespace tamsor
