// Whether a tree answers lookups, not only scans. A scan walks the leaves in
// order and finds every entry whatever the branches say; a get descends by
// the separators and finds an entry only when each branch on the way steers
// to the leaf that holds it. Rebuilt trees (repack, compaction) are checked
// both ways.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/object_files.h"
#include "txn/read_txn.h"
#include "txn/tree_store.h"

namespace tamsor::testing {

// Every entry of `entries` found by a get of its key in `tree`, with its
// value; every key of `absent` found by none. Reports the first misses and
// how many there were.
template <typename Key, typename Value>
::testing::AssertionResult every_key_gets(TreeStore& store, std::string_view tree,
                                          const std::vector<std::pair<Key, Value>>& entries,
                                          const std::vector<Key>& absent = {}) {
  size_t missing = 0, wrong = 0, found_absent = 0;
  std::string first;
  auto note = [&](std::string what) {
    if (first.size() < 400) first += what + "\n";
  };
  for (const auto& [key, value] : entries) {
    auto got = store.get(as_bytes(tree), ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    if (!got) return ::testing::AssertionFailure() << "a get failed: " << got.error().text();
    if (!*got) {
      if (!missing++) note(std::format("no entry for a key of {} bytes", key.size()));
    } else if (!std::equal((*got)->begin(), (*got)->end(), reinterpret_cast<const uint8_t*>(value.data()),
                           reinterpret_cast<const uint8_t*>(value.data()) + value.size())) {
      if (!wrong++) note(std::format("another value for a key of {} bytes", key.size()));
    }
  }
  for (const auto& key : absent) {
    auto got = store.get(as_bytes(tree), ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    if (!got) return ::testing::AssertionFailure() << "a get failed: " << got.error().text();
    if (*got && !found_absent++) note(std::format("an entry for a removed key of {} bytes", key.size()));
  }
  if (missing + wrong + found_absent == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "of " << entries.size() << " keys of the tree, " << missing
                                       << " not found by get and " << wrong << " with another value; " << found_absent
                                       << " of " << absent.size() << " removed keys found\n"
                                       << first;
}

inline ::testing::AssertionResult every_key_gets(TreeStore& store, std::string_view tree,
                                                 const std::map<std::string, std::string>& entries,
                                                 const std::vector<std::string>& absent = {}) {
  return every_key_gets(store, tree, std::vector<std::pair<std::string, std::string>>(entries.begin(), entries.end()),
                        absent);
}

// The same, for every tree of `contents`.
inline ::testing::AssertionResult every_key_gets(TreeStore& store, const TreeContents& contents) {
  for (const auto& [name, entries] : contents) {
    auto r = every_key_gets(store, name, entries);
    if (!r) return r << "in the tree " << std::format("{:?}", name);
  }
  return ::testing::AssertionSuccess();
}

// On a fresh snapshot of the instance.
template <typename... Args>
::testing::AssertionResult every_key_gets(const std::shared_ptr<Instance>& instance, const Args&... args) {
  auto read = ReadTxn::begin(instance);
  if (!read) return ::testing::AssertionFailure() << read.error().text();
  return every_key_gets(**read, args...);
}

}  // namespace tamsor::testing
