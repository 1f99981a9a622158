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
#include <vector>

#include "cells.h"
#include "handle_lock.h"
#include "instance/instance.h"
#include "arguments.h"
#include "call.h"
#include "native_object.h"
#include "query/bound_query.h"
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

using NativeTransactionData = LockedHandle<Transaction>;

ObjectCell& native_transaction_class();

inline NativeTransactionData& data_of_transaction(PyObject* self) { return native_data<NativeTransactionData>(self); }

// The guarded call: detaches, locks the handle and runs `work` on its
// transaction; an ended handle gives the engine's Closed. `work` gets the
// transaction and returns a Result that holds nothing Python.
template <typename Work>
auto guarded(PyObject* self, Work&& work) -> decltype(work(std::declval<Transaction&>())) {
  NativeTransactionData& data = data_of_transaction(self);
  return run_detached([&]() -> decltype(work(std::declval<Transaction&>())) {
    std::lock_guard<std::mutex> lock(data.lock);
    if (!data.held) return fail(Error::closed());
    return work(*data.held);
  });
}

// Runs `work` on the transaction's own store: the snapshot of a read
// transaction, the write transaction itself, or a migration's.
template <typename Work>
auto on_store(Transaction& transaction, Work&& work) {
  if (auto* read = std::get_if<std::unique_ptr<ReadTxn>>(&transaction)) return work(**read);
  if (auto* write = std::get_if<std::unique_ptr<WriteTxn>>(&transaction)) return work(**write);
  return work(std::get<MigrationHold>(transaction).migration->txn());
}

// The values of a `parameters` tuple; an item that is not a single value
// (or a list of them) is INVALID_QUERY.
PyResult<std::vector<Value>> extract_query_parameters(PyObject* parameters);

// A NativeQuery and its parameters, bound for one run; `first_only` lowers
// the limit to at most one object.
PyResult<BoundQuery> bound_query_arguments(PyObject* query, PyObject* parameters, bool first_only);

// The methods of objects.cc, in the class's table.
PyResult<PyRef> transaction_get(PyObject* self, const ArgumentSlots& args);
PyResult<PyRef> transaction_find(PyObject* self, const ArgumentSlots& args);
PyResult<PyRef> transaction_find_one(PyObject* self, const ArgumentSlots& args);
PyResult<PyRef> transaction_insert(PyObject* self, const ArgumentSlots& args);
PyResult<PyRef> transaction_insert_many(PyObject* self, const ArgumentSlots& args);
PyResult<PyRef> transaction_put(PyObject* self, const ArgumentSlots& args);
PyResult<PyRef> transaction_put_many(PyObject* self, const ArgumentSlots& args);
PyResult<PyRef> transaction_update(PyObject* self, const ArgumentSlots& args);
PyResult<PyRef> transaction_delete(PyObject* self, const ArgumentSlots& args);

// A new NativeTransaction holding the transaction
// (NativeTransaction::create_object).
PyResult<PyRef> create_native_transaction(Transaction transaction);

}  // namespace tamsor::py
