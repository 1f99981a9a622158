// The free-space state that write transactions of one process hand to one
// another through the instance, each part valid only for the published
// commit it names: the free extents as the publishing commit left them
// (equal to its free tree), and the second parts of retained groups of
// commits that were not durable when made, which a later writer may reuse
// before those commits become durable, without reading the retained tree.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "format/header.h"
#include "format/retained_group.h"

namespace tamsor {

using FreeExtentMap = std::map<PageNo, uint64_t>;

struct NotDurableGroup {
  std::vector<PageRun> runs;  // the runs of the commit's second part
  uint32_t start = 0;         // the group number where the second part starts
  uint32_t count = 0;         // its number of groups
};
using NotDurableGroups = std::map<CommitId, NotDurableGroup>;

struct FreeSpaceState {
  CommitId extents_commit = 0;
  std::optional<FreeExtentMap> extents;
  CommitId groups_commit = 0;
  std::optional<NotDurableGroups> groups;
};

}  // namespace tamsor
