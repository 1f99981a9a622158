// The plain tree "t" that the whole-file tests fill: entries put in one
// commit and read back whole by a scan of a fresh snapshot.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "instance/instance.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor::testing {

using Entries = std::map<std::string, std::string>;

inline Status put_entries(const std::shared_ptr<Instance>& instance, const Entries& entries, bool deferred = false) {
  TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(instance));
  for (const auto& [k, v] : entries) TAMSOR_TRY(txn->put(as_bytes("t"), as_bytes(k), as_bytes(v)));
  return deferred ? WriteTxn::commit_deferred(std::move(txn)) : WriteTxn::commit(std::move(txn));
}

// Every entry of "t" in the published commit; a failed read fails the test.
inline Entries read_entries(const std::shared_ptr<Instance>& instance) {
  Entries out;
  auto read = ReadTxn::begin(instance);
  EXPECT_TRUE(read) << read.error().text();
  if (!read) return out;
  auto walk = (*read)->scan(as_bytes("t"));
  EXPECT_TRUE(walk);
  if (!walk || !*walk) return out;
  for (;;) {
    auto item = (*walk)->next();
    EXPECT_TRUE(item);
    if (!item || !*item) break;
    out.emplace(std::string((*item)->key.begin(), (*item)->key.end()),
                std::string((*item)->value.begin(), (*item)->value.end()));
  }
  return out;
}

}  // namespace tamsor::testing
