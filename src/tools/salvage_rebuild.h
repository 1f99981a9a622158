// The rebuild half of salvage: every named tree of the source that can still
// be found, read from its newest readable version (the walk from the commit
// record's roots, with the stretches it cannot read filled from the scanned
// leaves), written into the target; then the objects checked one by one
// against the stored schema, the indexes rebuilt from the kept objects and
// the auto-increment counters raised past the largest key.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "database/database.h"
#include "tools/salvage_source.h"

namespace tamsor {

// A stretch of one tree that the walk from its root could not read.
struct SalvageGap {
  std::optional<std::vector<uint8_t>> low;   // included
  std::optional<std::vector<uint8_t>> high;  // excluded
  TreeId tree = 0;
  CommitId newest_commit = 0;  // scanned leaves newer than this are not used
  std::set<std::vector<uint8_t>> lost_keys;
};

using SalvageVisitor = std::function<Status(ByteView key, ByteView value)>;

// Walks a tree from its root, handing every readable entry to the visitor in
// key order; what cannot be read comes back as gaps, in the order found.
Result<std::vector<SalvageGap>> salvage_walk_tree(const NodeStore& store, TreeId tree, const PageRef& root,
                                                  const SalvageVisitor& visitor);

struct GapFill {
  uint64_t delivered = 0;
  uint64_t lost = 0;
};

// Fills a gap from the scanned leaves, newest first.
Result<GapFill> salvage_walk_scanned_leaves(const NodeStore& store, const ScannedLeaves& leaves,
                                            const SalvageGap& gap, const SalvageVisitor& visitor);

Status salvage_rebuild(const SalvageSource& source, const ScannedLeaves& leaves,
                       const std::optional<CommitRecord>& newest, SalvageReport& report, const Database& target);

}  // namespace tamsor
