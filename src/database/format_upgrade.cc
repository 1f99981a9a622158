#include "database/format_upgrade.h"

#include <algorithm>

namespace tamsor {

Status upgrade_header_in_place(const Pager& pager, const Header& header, const std::function<Status()>& sync) {
  Header upgraded = header;
  upgraded.format_version = 6;
  upgraded.from_copy = false;
  const auto block = upgraded.encode();

  // The copy first: a format-5 file never reads offset 128, so until the
  // version byte changes the old block alone decides.
  TAMSOR_TRY(pager.write_at(block, kHeaderCopyOffset));
  TAMSOR_TRY(sync());
  // Now the version: the old checksum no longer matches, and the copy,
  // whose first 48 bytes equal the block's, stands in for it.
  const uint8_t version = 6;
  TAMSOR_TRY(pager.write_at(ByteView(&version, 1), 8));
  TAMSOR_TRY(sync());
  TAMSOR_TRY(pager.write_at(ByteView(block).subspan(48, 16), 48));
  return sync();
}

Status repair_header_checksum(const Pager& pager, ByteView head, const Header& header,
                              const std::function<Status()>& sync) {
  Header rebuilt = header;
  rebuilt.from_copy = false;
  const auto block = rebuilt.encode();
  if (head.size() < 48 || !std::equal(block.begin(), block.begin() + 48, head.begin())) return {};
  if (head.size() >= 64 && std::equal(block.begin() + 48, block.end(), head.begin() + 48)) return {};
  TAMSOR_TRY(pager.write_at(ByteView(block).subspan(48, 16), 48));
  return sync();
}

}  // namespace tamsor
