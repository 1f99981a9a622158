// Upgrading a format-5 file to format 6 in place. Only the static header
// changes: it gains its copy at offset 128 and its version becomes 6. The
// writes and syncs come in an order that leaves, after a crash at any point,
// a file that opens as format 5 or as format 6.
#pragma once

#include <functional>

#include "common/error.h"
#include "format/header.h"
#include "storage/pager.h"

namespace tamsor {

// Rewrites the header of the file (whose decoded header is `header`, format
// 5) as format 6: the new block at 128, sync, the version byte at 8, sync,
// the new checksum at 48, sync. A failed write is the pager's error; a
// failed sync is what `sync` returns. The caller holds the file alone.
Status upgrade_header_in_place(const Pager& pager, const Header& header, const std::function<Status()>& sync);

// Mends the one state an interrupted upgrade can leave that decodes only
// through the copy: a format-6 block with intact fields under a stale
// checksum. Writes the checksum at 48 and syncs; writes nothing otherwise.
Status repair_header_checksum(const Pager& pager, ByteView head, const Header& header,
                              const std::function<Status()>& sync);

}  // namespace tamsor
