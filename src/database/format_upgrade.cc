#include "database/format_upgrade.h"

#include <algorithm>

namespace tamsor {

Status upgrade_header_in_place(StorageFile& file, const std::string& path, const Header& header,
                               const std::function<Status()>& sync) {
  Header upgraded = header;
  upgraded.format_version = 6;
  upgraded.from_copy = false;
  const auto block = upgraded.encode();

  // The copy first: a format-5 file never reads offset 128, so until the
  // version byte changes the old block alone decides.
  if (auto w = file.write_all_at(block, kHeaderCopyOffset); !w) return fail(Error::io(path, w.error()));
  TAMSOR_TRY(sync());
  // Now the version: the old checksum no longer matches, and the copy,
  // whose first 48 bytes equal the block's, stands in for it.
  const uint8_t version = 6;
  if (auto w = file.write_all_at(ByteView(&version, 1), 8); !w) return fail(Error::io(path, w.error()));
  TAMSOR_TRY(sync());
  if (auto w = file.write_all_at(ByteView(block).subspan(48, 16), 48); !w) {
    return fail(Error::io(path, w.error()));
  }
  return sync();
}

Status repair_header_checksum(StorageFile& file, const std::string& path, ByteView head, const Header& header,
                              const std::function<Status()>& sync) {
  Header rebuilt = header;
  rebuilt.from_copy = false;
  const auto block = rebuilt.encode();
  if (head.size() < 48 || !std::equal(block.begin(), block.begin() + 48, head.begin())) return {};
  if (head.size() >= 64 && std::equal(block.begin() + 48, block.end(), head.begin() + 48)) return {};
  if (auto w = file.write_all_at(ByteView(block).subspan(48, 16), 48); !w) {
    return fail(Error::io(path, w.error()));
  }
  return sync();
}

}  // namespace tamsor
