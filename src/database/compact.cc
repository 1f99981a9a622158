// Online compaction.
#include "database/compact.h"

#include <algorithm>

#include "btree/repack.h"
#include "format/node_layout.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

constexpr int kMaxRelocationPasses = 4;
// The node cache of compaction's own transactions.
constexpr uint64_t kCompactionCacheBytes = 4 << 20;

// A write transaction of compaction, reading through `cache` when given.
Result<std::unique_ptr<WriteTxn>> begin_compaction_txn(const std::shared_ptr<Instance>& instance,
                                                       const std::shared_ptr<const OpenedSchema>& schema,
                                                       const std::shared_ptr<NodeCache>& cache) {
  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(instance, schema));
  if (cache) txn->use_node_cache(cache);
  return txn;
}

Result<uint64_t> file_length(const Instance& instance) {
  TAMSOR_ASSIGN_OR_RETURN(uint64_t length, instance.pager()->len());
  return length;
}

// Its callers ask after their write transaction has begun, so a failure that came about while they
// waited for it is noticed too.
Status check_not_poisoned(const Instance& instance) {
  if (instance.failed()) return fail(Error::sync_failed(instance.path()));
  return {};
}

// Relocates what lies at or past `target` in every tree of the transaction;
// the pages vacated.
Result<uint64_t> relocate_all_trees(WriteTxn& txn, PageNo target) {
  TAMSOR_ASSIGN_OR_RETURN(std::vector<std::string> names, txn.catalog_tree_names());
  uint64_t moved = 0;
  for (const std::string& name : names) {
    TAMSOR_ASSIGN_OR_RETURN(uint64_t vacated, txn.relocate_tree(as_bytes(name), target));
    moved += vacated;
  }
  TAMSOR_ASSIGN_OR_RETURN(uint64_t vacated, txn.relocate_engine_trees(target));
  return moved + vacated;
}

// Repacks one tree in a transaction of its own when that pays; whether it
// committed a repack.
Result<bool> repack_if_it_pays(const std::shared_ptr<Instance>& instance,
                               const std::shared_ptr<const OpenedSchema>& schema, const std::string& name,
                               const std::shared_ptr<NodeCache>& cache) {
  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, begin_compaction_txn(instance, schema, cache));
  TAMSOR_TRY(check_not_poisoned(*instance));
  // Measured inside the write transaction that would do the repack, so the decision rests on the
  // tree as it will be rebuilt.
  TAMSOR_ASSIGN_OR_RETURN(std::optional<TreeFill> fill, txn->measure_stored_tree(as_bytes(name)));
  if (!fill) return false;
  const uint64_t capacity = node_page::capacity(txn->store().pager->page_size());
  // Rounds up to whole pages: with a capacity of 4000, 8000 bytes need 2 pages and 8001 need 3.
  const uint64_t needed = (fill->bytes + capacity - 1) / capacity;
  // Returning here drops the transaction uncommitted.
  if (!repack_pays(fill->nodes, needed)) return false;
  TAMSOR_TRY(txn->repack_tree(as_bytes(name)));
  TAMSOR_TRY(WriteTxn::commit(std::move(txn)));
  return true;
}

}  // namespace

// Up to 18 needed pages the two-node margin decides, above that the ninth: 10 needed pages call
// for 12 nodes, while 40 call for 45, since 9 * 44 = 396 falls short of 400. Multiplying both
// sides keeps integer division from rounding the limit.
bool repack_pays(uint64_t nodes, uint64_t needed) { return nodes >= needed + 2 && 9 * nodes >= 10 * needed; }

Status commit_empty_twice(const std::shared_ptr<Instance>& instance,
                          const std::shared_ptr<const OpenedSchema>& schema) {
  for (int i = 0; i < 2; ++i) {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(instance, schema));
    TAMSOR_TRY(WriteTxn::commit(std::move(txn)));
  }
  return {};
}

Status relocate_and_shrink(const std::shared_ptr<Instance>& instance,
                           const std::shared_ptr<const OpenedSchema>& schema, CompactReport& report) {
  return relocate_and_shrink(instance, schema, report, nullptr);
}

Status relocate_and_shrink(const std::shared_ptr<Instance>& instance,
                           const std::shared_ptr<const OpenedSchema>& schema, CompactReport& report,
                           const std::shared_ptr<NodeCache>& cache) {
  for (int pass = 0; pass < kMaxRelocationPasses; ++pass) {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, begin_compaction_txn(instance, schema, cache));
    const uint64_t pages = txn->page_count();
    // The min keeps the unsigned subtraction from wrapping should the free count exceed the page
    // count.
    const uint64_t used = pages - std::min(pages, txn->free_page_count());
    // The slack above the used pages is a 64th of them, but at least 4. With 1000 pages of which
    // 360 are free, 640 are used and the target is 650, so pages from 650 on are to move; with 100
    // used it is 104.
    const uint64_t target = used + std::max<uint64_t>(4, used / 64);
    if (target >= pages) return {};
    TAMSOR_TRY(check_not_poisoned(*instance));
    TAMSOR_ASSIGN_OR_RETURN(uint64_t moved, relocate_all_trees(*txn, target));
    // Nothing moved, or the moves needed pages past the end: this pass
    // cannot shorten the file.
    if (moved == 0 || txn->page_count() > pages) return {};
    TAMSOR_TRY(WriteTxn::commit(std::move(txn)));
    // Added only after the commit, so a pass that was given up or failed to commit does not count.
    report.pages_moved += moved;
    // Until these commits are through, an older commit may still keep the vacated pages alive, and
    // the length looked at next would say little about the pass.
    TAMSOR_TRY(commit_empty_twice(instance, schema));
    // Begun only to read the page count, and dropped without a commit. If the file is no shorter,
    // whether the pass gained nothing or other writers grew it meanwhile, the passes end.
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> look, WriteTxn::begin(instance, schema));
    const uint64_t now = look->page_count();
    look.reset();
    if (now >= pages) return {};
  }
  return {};
}

Result<CompactReport> compact(const std::shared_ptr<Instance>& instance,
                              const std::shared_ptr<const OpenedSchema>& schema) {
  CompactReport report;
  auto cache = std::make_shared<NodeCache>(kCompactionCacheBytes);
  TAMSOR_ASSIGN_OR_RETURN(report.bytes_before, file_length(*instance));
  // Lets go of pages that only older commits keep alive before the first pass counts the free
  // ones.
  TAMSOR_TRY(commit_empty_twice(instance, schema));
  TAMSOR_TRY(relocate_and_shrink(instance, schema, report, cache));

  bool repacked = false;
  {
    // The names come from one snapshot, so trees created later are not considered. The enclosing
    // block ends this read transaction before the second relocation, so that its snapshot does not
    // hold on to the nodes the repacks replaced.
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> read, ReadTxn::begin(instance, schema));
    TAMSOR_ASSIGN_OR_RETURN(std::vector<std::string> names,
                            list_trees(instance->store(), read->record().catalog_root));
    for (const std::string& name : names) {
      TAMSOR_ASSIGN_OR_RETURN(bool done, repack_if_it_pays(instance, schema, name, cache));
      repacked = repacked || done;
    }
  }
  // A repack leaves the pages of the old nodes behind as free space, which may again lie below
  // pages in use, so the file is worth shortening once more. Without a repack there is nothing new
  // to gain.
  if (repacked) {
    TAMSOR_TRY(commit_empty_twice(instance, schema));
    TAMSOR_TRY(relocate_and_shrink(instance, schema, report, cache));
  }
  TAMSOR_ASSIGN_OR_RETURN(report.bytes_after, file_length(*instance));
  return report;
}

}  // namespace tamsor
