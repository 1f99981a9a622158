// Recovery: the first process to open a file after every other closed it
// decides which commit is published before anyone reads it. It takes the
// newest commit record that can be shown complete: the record the selector
// names as durable without reading a page, any other only after every page
// written since its durable commit has been loaded and checked. When its
// choice differs from what the header says, it rewrites the header between
// two synchronisations; then it trims the file to the chosen page count.
#pragma once

#include "common/error.h"
#include "format/commit_record.h"
#include "storage/node_store.h"

namespace tamsor {

struct RecoveredState {
  PublishedState published;
  SyncedSelector synced;
};

// Runs while the caller holds the file alone (the open byte exclusively).
// `mac_key` is the record MAC key of an encrypted file, nullptr for a plain
// one.
Result<RecoveredState> recover_published_commit(const NodeStore& store, const RecordMacKey* mac_key);

// Whether every page that `record` reaches and that a commit after its
// durable id wrote is intact: false when one is missing, torn or not the
// page its parent names. Errors other than damage (I/O) are returned.
Result<bool> commit_pages_are_intact(const NodeStore& store, const CommitRecord& record);

}  // namespace tamsor
