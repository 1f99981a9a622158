// NativeTransaction: a handle of one read, write or migration transaction
// until it commits or ends. Every method converts its arguments attached,
// then detaches and holds the handle's mutex for its whole engine work, so
// calls on one handle run one at a time; commit, finish and end take the
// transaction out.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "cells.h"
#include "instance/instance.h"
#include "native_object.h"
#include "ref.h"
#include "schema/migration_txn.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor::py {

// The migration that open hands over, with the file's instance, which the
// database that finish returns keeps.
struct MigrationHold {
  std::shared_ptr<Instance> instance;
  std::unique_ptr<MigrationTxn> migration;
};

// The three kinds, in this order: read, write, migration.
using Transaction = std::variant<std::unique_ptr<ReadTxn>, std::unique_ptr<WriteTxn>, MigrationHold>;

struct NativeTransactionData {
  explicit NativeTransactionData(Transaction begun) : transaction(std::move(begun)) {}
  NativeTransactionData(NativeTransactionData&& other) noexcept : transaction(std::move(other.transaction)) {}

  std::mutex lock;
  std::optional<Transaction> transaction;  // guarded by lock; absent once ended
};

ObjectCell& native_transaction_class();

// A new NativeTransaction holding the transaction
// (NativeTransaction::create_object).
PyResult<PyRef> create_native_transaction(Transaction transaction);

}  // namespace tamsor::py
