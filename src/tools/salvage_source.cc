/*
 * Opens a damaged database file for salvage and indexes the leaves that can still be read.
 * `open_salvage_source` runs first: it holds the file, settles header and keys, then builds the
 * pager and node store with the matching seal. The commit records are then decoded from the head
 * kept in the source, while the scan reads the remaining pages through the pager. Damage to a
 * single page is counted in the report and does not stop the scan, whereas failures while opening
 * are returned as errors.
 */
#include "tools/salvage_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <format>

#include "common/random.h"
#include "crypto/key_block.h"
#include "crypto/page_seal.h"
#include "database/file_system.h"
#include "database/instance_registry.h"
#include "database/open_file.h"
#include "format/checksum.h"
#include "format/node.h"
#include "format/node_layout.h"
#include "storage/node_cache.h"

namespace tamsor {

SalvageSource::~SalvageSource() {
  // The hold ends with the token; the locks and the descriptor go after it.
  holder.reset();
  // The source still owns the file here, so the descriptor outlives the locks taken on it.
  locks.reset();
}

namespace {

// In ascending order, which settles ties in `probe_page_size` in favour of the smaller size.
constexpr uint32_t kProbeSizes[] = {4096, 8192, 16384, 32768, 65536};
constexpr uint64_t kScanBatchBytes = 1048576;

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Takes the file alone and registers the hold, with the process's registry
// slot locked throughout, so that no open of this process can slip between.
Result<std::unique_ptr<SalvageSource>> hold_source(const std::string& path, const OpenOptions& options) {
  InstanceRegistry::Locked slot = instance_registry().lock_slot();
  purge_finished(*slot);
  struct stat st{};
  // Looks by path before opening anything: where the locks are the process's record locks, closing
  // a second descriptor of the file would drop them. If stat fails, the open below reports the
  // error.
  if (::stat(path.c_str(), &st) == 0) {
    const FileKey key{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    if (held_by_salvage(*slot, key) || find_instance(*slot, key)) return fail(Error::busy(path));
  }
  TAMSOR_ASSIGN_OR_RETURN(UniqueFd fd, open_existing_file(path));
  struct stat fst{};
  if (::fstat(fd.get(), &fst) != 0) return fail(Error::io_errno(path, errno));
  const FileKey key{uint64_t(fst.st_dev), uint64_t(fst.st_ino)};
  // The path may have changed since the first look: ask again for the file
  // actually opened, a salvage hold included, so that two holds never share
  // one file and drop each other's locks.
  if (auto instance = find_instance(*slot, key)) {
    // The descriptor is handed to the running instance instead of being closed, since closing it
    // could drop the record locks that instance relies on.
    auto owner = std::make_shared<UniqueFd>(std::move(fd));
    instance->locks().keep_file(LockFile{owner->get(), owner});
    return fail(Error::busy(path));
  }
  if (held_by_salvage(*slot, key)) return fail(Error::busy(path));

  auto source = std::make_unique<SalvageSource>();
  source->path = path;
  source->file = DbFile::from_fd(fd.release());
  source->locks = FileLocks::create(LockFile{source->file->fd(), source->file});
  if (auto locked = source->locks->lock_alone(options.busy_timeout); !locked) {
    return fail(lock_error_for_path(path, locked.error()));
  }
  // Only the token's lifetime matters, not its value. The registry keeps a weak reference, so the
  // entry expires when the source lets go of the token. It is registered after the lock succeeds,
  // so a failed lock leaves no entry behind.
  auto holder = std::make_shared<int>(0);
  source->holder = holder;
  InstanceEntry entry;
  entry.teardown = std::weak_ptr<const void>(holder);
  entry.state = InstanceEntry::SalvageSource;
  (*slot)[key] = std::move(entry);
  return source;
}

Status settle_header(SalvageSource& source, const OpenOptions& options) {
  const std::string& path = source.path;
  auto length = source.file->len();
  if (!length) return fail(Error::io(path, length.error()));
  source.length = *length;
  source.head.assign(kHeaderAreaSize, 0);
  // A file shorter than the header area is read as far as it goes; the zeros assigned above stand
  // for the rest, so decoding always sees a full-sized head.
  const uint64_t head_bytes = std::min<uint64_t>(*length, kHeaderAreaSize);
  if (auto r = source.file->read_exact_at(MutableByteView(source.head).first(head_bytes), 0); !r) {
    return fail(Error::io(path, r.error()));
  }
  auto decoded = Header::decode(source.head);
  const bool has_secret = !options.secret().is_none();
  if (!decoded) {
    const Header::Failure& failure = decoded.error();
    // The probe is only for plain files: it tests unkeyed checksums, and a key cannot be opened
    // without the header. An unsupported version is also refused here, not treated as damage.
    if (failure.kind == Header::Failure::UnsupportedVersion || has_secret) return fail(failure.to_error(path));
    std::optional<uint32_t> size = probe_page_size(*source.file, *length);
    if (!size) return fail(failure.to_error(path));
    Header substitute;
    substitute.format_version = 6;
    substitute.page_size = *size;
    substitute.cipher = CipherKind::None;
    if (auto r = fill_random(MutableByteView(substitute.file_id)); !r) return fail(Error::io(path, r.error()));
    source.header = substitute;
    return {};
  }
  source.header = *decoded;
  if (source.header.cipher == CipherKind::None) {
    if (has_secret) {
      return fail(
          Error::invalid_argument(std::format("`{}` is not encrypted, so it cannot be salvaged with a key", path)));
    }
    return {};
  }
  TAMSOR_ASSIGN_OR_RETURN(OpenedKey opened, open_key_block(path, source.header, source.head, options));
  source.key_block = opened.record.key_block;
  // Derived before the next line moves the data key out of `opened`.
  source.mac_key = derive_subkey(opened.data_key);
  source.data_key = std::move(opened.data_key);
  return {};
}

}  // namespace

std::optional<uint32_t> probe_page_size(DbFile& file, uint64_t length) {
  std::optional<uint32_t> best;
  uint64_t best_score = 0;
  std::vector<uint8_t> page;
  for (uint32_t size : kProbeSizes) {
    const uint64_t n = length / size;
    // Page 0 is never probed, so a size needs at least two whole pages. A file of 40960 bytes
    // gives 10 pages at 4096, of which 1 to 8 are tried, but only one at 32768, which is skipped.
    if (n < 2) continue;
    uint64_t score = 0;
    page.resize(size);
    for (uint64_t p = 1; p < std::min<uint64_t>(n, 9); ++p) {
      if (!file.read_exact_at(page, p * size)) continue;
      // The checksum covers the page number as eight little-endian bytes, then the page without
      // its last 16 bytes, where the sum is stored. A wrong size therefore fails on both the
      // number and the extent.
      uint8_t number[8];
      for (int i = 0; i < 8; ++i) number[i] = uint8_t(p >> (8 * i));
      Checksum128 sum = xxh3_128_parts({ByteView(number, 8), ByteView(page).first(size - 16)});
      if (std::equal(sum.begin(), sum.end(), page.end() - 16)) ++score;
    }
    // Strictly greater, so a score of zero never selects a size.
    if (score > best_score) {
      best_score = score;
      best = size;
    }
  }
  return best;
}

Result<std::unique_ptr<SalvageSource>> open_salvage_source(const std::string& path, const OpenOptions& options) {
  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<SalvageSource> source, hold_source(path, options));
  TAMSOR_TRY(settle_header(*source, options));
  // A plain source keeps the checksum seal; a data key replaces it with one for the header's
  // cipher.
  PageSeal seal = PageSeal::checksum();
  if (source->data_key) {
    TAMSOR_ASSIGN_OR_RETURN(seal, PageSeal::make(source->header.cipher, *source->data_key));
  }
  source->pager = std::make_shared<Pager>(path, std::move(seal), source->file, source->header.page_size);
  source->store = NodeStore::make(source->pager, std::make_shared<NodeCache>(kSalvageCacheBytes));
  return source;
}

std::vector<CommitRecord> salvage_read_commit_records(const SalvageSource& source) {
  std::vector<CommitRecord> records;
  std::optional<RecordMacKey> mac;
  if (source.mac_key) mac = RecordMacKey{source.mac_key->view(), source.header.file_id};
  for (uint8_t slot = 0; slot < kCommitSlotCount; ++slot) {
    auto record = CommitRecord::decode(slot, ByteView(source.head).subspan(commit_slot_offset(slot)));
    if (!record || !*record) continue;
    // With a key, a record that decodes must also pass its MAC, bound to the slot and file id.
    // Without one, decoding alone decides.
    if (mac && !mac->verify(slot, **record)) continue;
    records.push_back(**record);
  }
  // Stable, so records with equal commit ids stay in slot order.
  std::stable_sort(records.begin(), records.end(),
                   [](const CommitRecord& a, const CommitRecord& b) { return a.commit_id > b.commit_id; });
  return records;
}

void salvage_scan_page(const SalvageSource& source, PageNo page, MutableByteView bytes, SalvageReport& report,
                       ScannedLeaves& leaves) {
  ++report.pages_scanned;
  // An all-zero page counts as scanned but not as damaged.
  if (all_zero(bytes)) return;
  PageSeal::Opened opened = source.pager->seal().open(page, bytes);
  if (!opened.opened) {
    ++report.pages_damaged;
    return;
  }
  // Kind and level are read only once the seal has opened the page. Branches and overflow pages
  // are checked for a fitting level but not recorded, as only leaves are indexed.
  const uint8_t kind = bytes[node_page::kKind];
  const uint8_t level = bytes[node_page::kLevel];
  if (kind == node_page::kKindBranch) {
    if (level == 0) ++report.pages_damaged;
    return;
  }
  if (kind == node_page::kKindOverflow) {
    if (level != 0) ++report.pages_damaged;
    return;
  }
  if ((kind != node_page::kKindPlainLeaf && kind != node_page::kKindVarintLeaf) || level != 0) {
    ++report.pages_damaged;
    return;
  }
  NodeHeader header = read_node_header(bytes.data());
  // An empty leaf is sound but holds nothing to recover; it is told apart
  // before the structural check, which wants entries.
  if (header.count == 0) return;
  // A non-null result means the form is not acceptable; otherwise `header.form` is filled in for
  // the validation that follows.
  if (node_form_of(kind, level, &header.form) != nullptr) {
    ++report.pages_damaged;
    return;
  }
  auto node = validate_node_page(ByteView(bytes), header);
  if (!node) {
    ++report.pages_damaged;
    return;
  }
  const Node& n = **node;
  ByteView first = n.key(0);
  ByteView last = n.key(n.count() - 1);
  RecordedLeaf leaf;
  leaf.first_key.assign(first.begin(), first.end());
  leaf.last_key.assign(last.begin(), last.end());
  // Keeps the tag from opening the page, so the leaf can later be addressed by a full page
  // reference.
  leaf.ref = PageRef{page, header.commit, opened.tag};
  leaves[header.tree].push_back(std::move(leaf));
}

ScannedLeaves salvage_scan_pages(const SalvageSource& source, SalvageReport& report) {
  ScannedLeaves leaves;
  const uint64_t page_size = source.header.page_size;
  // Rounds down, so a partial page at the end of the file is not scanned.
  const uint64_t total = source.length / page_size;
  if (total >= 2) {
    // At 4096 bytes a batch is 256 pages. With 600 pages in total, batches start at 1, 257 and
    // 513, and the last holds 87.
    const uint64_t batch = std::max<uint64_t>(1, kScanBatchBytes / page_size);
    std::vector<uint8_t> buffer;
    for (PageNo first = 1; first < total; first += batch) {
      const uint64_t count = std::min(batch, total - first);
      buffer.resize(count * page_size);
      if (source.pager->read_pages_at(first, buffer)) {
        for (uint64_t k = 0; k < count; ++k) {
          salvage_scan_page(source, first + k, MutableByteView(buffer).subspan(k * page_size, page_size), report,
                            leaves);
        }
        continue;
      }
      // One unreadable page fails the whole batch, so its pages are read again singly, reusing the
      // front of the buffer. Only those that fail alone are counted as damaged.
      for (uint64_t k = 0; k < count; ++k) {
        MutableByteView one = MutableByteView(buffer).first(page_size);
        if (!source.pager->read_pages_at(first + k, one)) {
          ++report.pages_scanned;
          ++report.pages_damaged;
          continue;
        }
        salvage_scan_page(source, first + k, one, report, leaves);
      }
    }
  }
  for (auto& [tree, list] : leaves) {
    // Pages were appended in ascending order, and the stable sort preserves that within one
    // commit.
    std::stable_sort(list.begin(), list.end(),
                     [](const RecordedLeaf& a, const RecordedLeaf& b) { return a.ref.commit > b.ref.commit; });
  }
  return leaves;
}

}  // namespace tamsor
