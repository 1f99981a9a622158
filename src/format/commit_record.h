// The commit records and the selector on the header page.
//
// After the static header block the header page holds the selector byte at
// offset 64 and three 512-byte commit-record slots at 512, 1024 and 1536.
// The selector names the slot whose record is published and whether that
// commit is durable yet. Record of slot k, at 512 + 512k, little-endian:
//
//     0   8  commit id (0: the slot is empty)
//     8   8  durable id: the newest commit durable when this was written
//    16   8  page count, header page included
//    24   8  next tree id (16 or more)
//    32  32  catalog root        } PageRef; page 0 = empty tree, the other
//    64  32  free-tree root      } 24 bytes then zero and not checked
//    96  32  retained-tree root  }
//   128 128  key block (all zero in a plain file)
//   256  16  MAC over bytes 0..256 (encrypted files; zero otherwise)
//   272   8  oldest-not-durable time, microseconds since the Unix epoch
//   280   8  not-durable page count
//   288 208  zero
//   496  16  xxh3_128_parts([slot as one byte, bytes 0..496])
//
// The slot number enters the checksum and the MAC, so a record copied into
// another slot fails its check.
//
// Selector (byte 64): bits 0-1 the published slot (3 is refused), bit 2 set
// while the published commit is not durable, bits 3-7 zero.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.h"
#include "format/header.h"
#include "format/page_ref.h"

namespace tamsor {

inline constexpr size_t kCommitRecordSize = 512;
inline constexpr size_t kCommitSlotCount = 3;
inline constexpr uint64_t kSelectorOffset = 64;
inline constexpr CommitId kLastCommitId = 4611686018427387839;  // 0x3FFFFFFFFFFFFFBF
inline constexpr size_t kKeyBlockSize = 128;
inline constexpr size_t kRecordMacSize = 16;
// The bytes a MAC covers: everything before the MAC field.
inline constexpr size_t kRecordMacCovers = 256;
inline constexpr size_t kRecordChecksumOffset = 496;

inline constexpr uint64_t commit_slot_offset(uint64_t slot) { return 512 + 512 * slot; }

using RecordMac = std::array<uint8_t, kRecordMacSize>;

struct CommitRecord {
  CommitId commit_id = 0;
  CommitId durable_id = 0;
  uint64_t page_count = 0;
  TreeId next_tree_id = 0;
  PageRef catalog_root;
  PageRef free_root;
  PageRef retained_root;
  std::array<uint8_t, kKeyBlockSize> key_block{};
  RecordMac mac{};
  uint64_t oldest_not_durable_micros = 0;
  uint64_t not_durable_pages = 0;

  // Decodes the 512 bytes at the start of `bytes` as the record of `slot`:
  // nothing for an empty slot, else the record or the first check it fails.
  // The MAC is not checked here.
  static std::expected<std::optional<CommitRecord>, const char*> decode(uint8_t slot, ByteView bytes);

  // The 512 bytes of this record in `slot`, checksum included.
  std::array<uint8_t, kCommitRecordSize> encode(uint8_t slot) const;
  // Bytes 0..256 as they lie on disk: what the MAC covers.
  std::array<uint8_t, kRecordMacCovers> mac_input() const;

  friend bool operator==(const CommitRecord&, const CommitRecord&) = default;
};

// Keyed BLAKE2b (16-byte digest, the format's fixed personalisation) over
// file id || slot as u64 LE || record bytes 0..256.
RecordMac commit_record_mac(ByteView key, const FileId& file_id, uint64_t slot, ByteView record_head);

// The record MAC of an encrypted file: its 32-byte key (derived from the data
// key when the file is opened, and held by the caller) and the file
// identifier. A plain file has none, and every record passes.
struct RecordMacKey {
  ByteView key;
  FileId file_id{};

  bool verify(uint64_t slot, const CommitRecord& record) const;
  void seal(uint64_t slot, CommitRecord& record) const;
};
bool verify_record_mac(const RecordMacKey* key, uint64_t slot, const CommitRecord& record);
// Stores the MAC for `slot` in the record; a plain file's stays zero.
void seal_record_mac(const RecordMacKey* key, uint64_t slot, CommitRecord& record);

struct Selector {
  uint8_t slot = 0;
  bool not_durable = false;

  static std::expected<Selector, const char*> decode(uint8_t byte);
  uint8_t encode() const { return uint8_t(slot | (not_durable ? 4 : 0)); }
};

// The three slots as the instance last read or wrote them.
struct PublishedState {
  // Absent: empty, failing its check, or failing its MAC.
  std::array<std::optional<CommitRecord>, kCommitSlotCount> slots;
  uint64_t published_slot = 0;
  bool not_durable = false;

  // Decodes the slots of a header area of at least 2048 bytes.
  static PublishedState decode_slots(ByteView head, const RecordMacKey* key);
  const CommitRecord* published() const { return slots[published_slot] ? &*slots[published_slot] : nullptr; }
  // Slot by slot the same records (the selector is not compared).
  static bool same(const PublishedState& a, const PublishedState& b) { return a.slots == b.slots; }
};

// What the selector on disk is known to hold.
struct SyncedSelector {
  enum State : uint8_t {
    Durable = 0,     // synchronised while it named `slot` as durable
    NotDurable = 1,  // synchronised while it named `slot` as not durable
    Unknown = 2,     // not synchronised since open or since the state changed
  };
  uint64_t slot = 0;
  uint8_t state = Unknown;

  friend bool operator==(const SyncedSelector&, const SyncedSelector&) = default;
};

// The slot a new record goes into, and whether the file must be synchronised
// before the record is written (when the only candidate is the slot that the
// last synchronised durable selector named).
struct SlotChoice {
  uint8_t slot = 0;
  bool sync_first = false;
};
// The candidate slots for a new record, in the order they are preferred.
struct SlotOrder {
  std::array<uint8_t, kCommitSlotCount> slots{};
  size_t count = 0;
};
SlotOrder order_record_slots(const PublishedState& state, CommitId durable);
// The choice of a write transaction that begins on `state` (whose published
// slot holds a record).
SlotChoice choose_record_slot(const PublishedState& state, const SyncedSelector& synced);

}  // namespace tamsor
