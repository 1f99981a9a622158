// Online compaction: moves the pages near the end of the file to free pages
// lower down so that commits can cut the end off, and rebuilds the trees that
// are markedly emptier than they need be. Everything runs in ordinary write
// transactions, one after another: readers keep working and other writers
// interleave between them; no key or value changes.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "instance/instance.h"
#include "storage/node_cache.h"

namespace tamsor {

struct OpenedSchema;

struct CompactReport {
  uint64_t bytes_before = 0;  // the file's length when compaction began
  uint64_t bytes_after = 0;   // its length when compaction ended
  uint64_t pages_moved = 0;   // pages vacated at or past the relocation targets
};

// Compacts the open file. The first failure ends compaction and is the
// result; what earlier steps committed stays committed.
Result<CompactReport> compact(const std::shared_ptr<Instance>& instance,
                              const std::shared_ptr<const OpenedSchema>& schema);

// Two empty commits, one after the other: they move the published record
// into each of the other slots, so that no older commit keeps pages alive.
Status commit_empty_twice(const std::shared_ptr<Instance>& instance,
                          const std::shared_ptr<const OpenedSchema>& schema);

// At most four passes that relocate the pages past a target and commit, as
// long as each pass makes the file shorter. Adds to report.pages_moved.
Status relocate_and_shrink(const std::shared_ptr<Instance>& instance,
                           const std::shared_ptr<const OpenedSchema>& schema, CompactReport& report);
// The same, its transactions reading through `cache` (none: the shared one).
Status relocate_and_shrink(const std::shared_ptr<Instance>& instance,
                           const std::shared_ptr<const OpenedSchema>& schema, CompactReport& report,
                           const std::shared_ptr<NodeCache>& cache);

// The repack rule: a tree of `nodes` nodes whose entries need `needed` pages
// is rebuilt when it has at least two nodes and a ninth more than it needs.
bool repack_pays(uint64_t nodes, uint64_t needed);

}  // namespace tamsor
