// A test's way into what a write transaction keeps to itself: its space map
// and the trees it opened, with their root slots. For the tests that build a
// tree no write makes (a value of length 0 in an overflow run), look at the
// nodes a repack made before the commit writes them, or read the id a tree
// was given.
#pragma once

#include <string_view>

#include "txn/write_txn.h"

namespace tamsor {

class WriteTxnTestPeer {
 public:
  static SpaceMap& space(WriteTxn& txn) { return *txn.space_; }
  // The open tree of that name; nullptr when it does not exist (and `create`
  // is off). A change to its root makes the commit write it, as a write's
  // would.
  static Result<WriteTxn::OpenTree*> tree(WriteTxn& txn, std::string_view name, bool create) {
    return txn.open_tree(as_bytes(name), create);
  }
};

}  // namespace tamsor
