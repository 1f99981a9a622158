// The source of a salvage: the damaged file held alone, its header (or a
// stand-in built from a page-size probe), its commit records, its key and
// page seal, and the scan that reads every page once and records each valid
// leaf by tree.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "crypto/secret.h"
#include "database/open_options.h"
#include "format/commit_record.h"
#include "format/header.h"
#include "format/page_ref.h"
#include "lock/file_locks.h"
#include "storage/db_file.h"
#include "storage/node_store.h"
#include "tools/salvage.h"

namespace tamsor {

struct SalvageSource {
  std::string path;
  std::shared_ptr<DbFile> file;
  FileLocks::Ptr locks;
  // Its weak reference in the process's registry marks the file as held.
  std::shared_ptr<const void> holder;
  uint64_t length = 0;
  Header header;
  std::vector<uint8_t> head;  // the first 2048 bytes, zero-filled past the end
  // Only for an encrypted source.
  std::optional<SecretKey> data_key;
  std::optional<SecretKey> mac_key;
  std::array<uint8_t, kKeyBlockSize> key_block{};
  std::shared_ptr<Pager> pager;
  NodeStore store;

  ~SalvageSource();
};

// One valid, non-empty leaf that the scan met.
struct RecordedLeaf {
  std::vector<uint8_t> first_key;
  std::vector<uint8_t> last_key;
  PageRef ref;  // page, the commit in its header, the tag opening it gave
};

// Per tree id, newest commit first (leaves of one commit in page order).
using ScannedLeaves = std::unordered_map<TreeId, std::vector<RecordedLeaf>>;

// The 8 MiB node cache a source reads through.
inline constexpr uint64_t kSalvageCacheBytes = 8388608;

// Takes the source alone and settles its header, key, seal and node store.
Result<std::unique_ptr<SalvageSource>> open_salvage_source(const std::string& path, const OpenOptions& options);

// The page size whose pages (1 to 8) pass the plain file's checksum most
// often; none when no page passes at any size.
std::optional<uint32_t> probe_page_size(DbFile& file, uint64_t length);

// The usable commit records of the head, newest first.
std::vector<CommitRecord> salvage_read_commit_records(const SalvageSource& source);

// Reads every page but the header page once and records the valid leaves.
ScannedLeaves salvage_scan_pages(const SalvageSource& source, SalvageReport& report);
// One page, already read: counts it and records it when it is a valid leaf.
void salvage_scan_page(const SalvageSource& source, PageNo page, MutableByteView bytes, SalvageReport& report,
                       ScannedLeaves& leaves);

}  // namespace tamsor
