// The migration transaction: the write transaction of an open that found
// the file at an older schema version, with the new schema already stored
// and its indexes built in it. It also knows the schema before the
// migration, the versions still to step through and the collections the
// steps deleted. The application reads the old objects through it, writes
// the new ones, and finishes it, which commits the whole migration at once;
// releasing it unfinished leaves the file as it was. It holds the file's
// writer throughout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/database.h"
#include "format/object/schema.h"
#include "schema/opened_schema.h"
#include "schema/resolution.h"
#include "txn/write_txn.h"

namespace tamsor {

class MigrationTxn {
 public:
  // The steps run from the previous version + 1 up to the target's version;
  // `actions` (ascending versions) attach to their steps.
  MigrationTxn(std::unique_ptr<WriteTxn> txn, Schema previous, std::vector<uint64_t> deleted_collections,
               std::vector<StepAction> actions, std::shared_ptr<const OpenedSchema> target);
  MigrationTxn(const MigrationTxn&) = delete;
  MigrationTxn& operator=(const MigrationTxn&) = delete;

  // Object operations run in this transaction, under the target schema.
  WriteTxn& txn() { return *txn_; }
  const Schema& previous_schema() const { return previous_; }
  // The previous schema with every field optional: what the old objects are
  // read under, since a step may already have rewritten some of them. Step
  // actions get it as their working copy.
  const Schema& relaxed_previous() const { return relaxed_; }
  const std::shared_ptr<const OpenedSchema>& target() const { return target_; }
  uint64_t previous_version() const { return previous_.version; }
  uint64_t version() const { return target_->schema.version; }

  // Takes the next version step, running its action when it has one; the
  // step is taken even when its action fails. None once every step ran.
  Result<std::optional<uint64_t>> run_next_step();

  // The primary keys of a collection of the previous schema, ascending.
  Result<std::vector<Value>> previous_keys(std::string_view collection);
  // An object of a collection of the previous schema, by primary key.
  Result<std::optional<Value>> previous(std::string_view collection, const Value& key);

  // Runs the steps left, removes the deleted collections' trees and
  // counters and commits, waiting for the disk. Any failure leaves the file
  // as it was.
  static Result<Database> finish(std::unique_ptr<MigrationTxn> migration);

 private:
  // Passes over the steps before the next one with an action, which would
  // do nothing: finishing a jump across many versions costs nothing.
  void skip_steps_without_actions();

  std::unique_ptr<WriteTxn> txn_;
  Schema previous_;
  Schema relaxed_;
  // The steps left are the versions next_version_ .. next_version_ +
  // steps_left_ - 1: a range, since versions may jump far.
  uint64_t next_version_ = 0;
  uint64_t steps_left_ = 0;
  std::vector<StepAction> actions_;
  size_t next_action_ = 0;
  std::vector<uint64_t> deleted_collections_;
  std::shared_ptr<const OpenedSchema> target_;
};

}  // namespace tamsor
