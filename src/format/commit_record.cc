/*
 * Turns commit records into their 512 bytes and back, seals and checks their MACs, and picks the
 * slot for the next record. On reading, PublishedState::decode_slots passes each slot through
 * CommitRecord::decode and then the MAC check, and keeps the records that pass both. On writing,
 * choose_record_slot gives the slot, and the record of an encrypted file must be sealed before
 * encode copies its MAC and adds the checksum. The same slot number has to be used in all of these
 * steps, because the MAC and the checksum both depend on it.
 */
#include "format/commit_record.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "format/checksum.h"

namespace tamsor {
namespace {

// Identifiers below 16 belong to the engine's own trees.
constexpr TreeId kFirstNamedTree = 16;

// The fixed personalisation of the record MAC: a constant of the file format.
constexpr uint8_t kMacPersonal[crypto_generichash_blake2b_PERSONALBYTES] = {'T', 'a', 'm', 's', 'o', 'r', 'C', 'o',
                                                                            'm', 'm', 'i', 't', 'M', 'a', 'c', '1'};

Checksum128 record_checksum(uint8_t slot, const uint8_t* record) {
  const uint8_t slot_byte[1] = {slot};
  return xxh3_128_parts({ByteView(slot_byte), ByteView(record, kRecordChecksumOffset)});
}

// A root either names no page (an empty tree) or a page of the commit.
bool root_inside(const PageRef& root, const CommitRecord& r) {
  // With a page count of 40 and commit id 7, page 39 with commit 1 passes, while page 40, commit 0
  // or commit 8 is refused.
  if (root.page == 0) return true;
  return root.page < r.page_count && root.commit >= 1 && root.commit <= r.commit_id;
}

PageRef decode_root(const uint8_t* in) {
  PageRef ref = PageRef::decode(in);
  if (ref.page == 0) return PageRef{};  // the rest of an empty root is not checked
  return ref;
}

void encode_root(const PageRef& ref, uint8_t* out) {
  // Clears the whole field, so leftovers in an empty PageRef reach neither the disk nor the MAC.
  if (ref.page == 0) {
    std::memset(out, 0, PageRef::kSize);
  } else {
    ref.encode(out);
  }
}

}  // namespace

// The caller must pass at least 512 bytes, since the loads do not check the length.
std::expected<std::optional<CommitRecord>, const char*> CommitRecord::decode(uint8_t slot, ByteView bytes) {
  const uint8_t* p = bytes.data();
  CommitRecord r;
  r.commit_id = load_u64_le(p);
  // Tested before the checksum, because an empty slot need not hold a valid one and must read as
  // empty, not as damaged.
  if (r.commit_id == 0) return std::nullopt;
  const Checksum128 sum = record_checksum(slot, p);
  if (std::memcmp(sum.data(), p + kRecordChecksumOffset, sum.size()) != 0)
    return std::unexpected("the record fails its check");
  r.durable_id = load_u64_le(p + 8);
  r.page_count = load_u64_le(p + 16);
  r.next_tree_id = load_u64_le(p + 24);
  r.catalog_root = decode_root(p + 32);
  r.free_root = decode_root(p + 64);
  r.retained_root = decode_root(p + 96);
  std::memcpy(r.key_block.data(), p + 128, kKeyBlockSize);
  std::memcpy(r.mac.data(), p + 256, kRecordMacSize);
  r.oldest_not_durable_micros = load_u64_le(p + 272);
  r.not_durable_pages = load_u64_le(p + 280);

  if (r.commit_id > kLastCommitId)
    return std::unexpected("the record's transaction id is past the last one a file may use");
  // Strictly older: record 7 may name 0 to 6 here.
  if (r.durable_id >= r.commit_id)
    return std::unexpected("the record's durable transaction is not older than the record");
  if (r.page_count == 0) return std::unexpected("the record's page count leaves out the header");
  if (r.next_tree_id < kFirstNamedTree)
    return std::unexpected("the record's next tree id is among the reserved ones");
  // The roots come last because they are measured against the page count and commit id checked
  // above.
  for (const PageRef* root : {&r.catalog_root, &r.free_root, &r.retained_root}) {
    if (!root_inside(*root, r)) return std::unexpected("a root pointer lies outside the commit");
  }
  return r;
}

// Built from the fields, not from the raw slot, so the bytes after an empty root's page number
// enter the MAC as zeros whatever the disk held.
std::array<uint8_t, kRecordMacCovers> CommitRecord::mac_input() const {
  std::array<uint8_t, kRecordMacCovers> out{};
  uint8_t* p = out.data();
  store_u64_le(p, commit_id);
  store_u64_le(p + 8, durable_id);
  store_u64_le(p + 16, page_count);
  store_u64_le(p + 24, next_tree_id);
  encode_root(catalog_root, p + 32);
  encode_root(free_root, p + 64);
  encode_root(retained_root, p + 96);
  std::memcpy(p + 128, key_block.data(), kKeyBlockSize);
  return out;
}

std::array<uint8_t, kCommitRecordSize> CommitRecord::encode(uint8_t slot) const {
  std::array<uint8_t, kCommitRecordSize> out{};
  uint8_t* p = out.data();
  const auto head = mac_input();
  std::memcpy(p, head.data(), head.size());
  std::memcpy(p + 256, mac.data(), kRecordMacSize);
  store_u64_le(p + 272, oldest_not_durable_micros);
  store_u64_le(p + 280, not_durable_pages);
  // Has to follow all the other stores, since it covers bytes 0 to 496, including the MAC and the
  // zeros left by the initialiser.
  const Checksum128 sum = record_checksum(slot, p);
  std::memcpy(p + kRecordChecksumOffset, sum.data(), sum.size());
  return out;
}

RecordMac commit_record_mac(ByteView key, const FileId& file_id, uint64_t slot, ByteView record_head) {
  uint8_t message[16 + 8 + kRecordMacCovers];
  std::memcpy(message, file_id.data(), 16);
  store_u64_le(message + 16, slot);
  // Copies 256 bytes unconditionally, so record_head must be at least that long; the message is 16
  // + 8 + 256 = 280 bytes.
  std::memcpy(message + 24, record_head.data(), kRecordMacCovers);
  RecordMac mac{};
  crypto_generichash_blake2b_salt_personal(mac.data(), mac.size(), message, sizeof message, key.data(), key.size(),
                                           nullptr, kMacPersonal);
  return mac;
}

bool RecordMacKey::verify(uint64_t slot, const CommitRecord& record) const {
  const auto head = record.mac_input();
  const RecordMac expected = commit_record_mac(key, file_id, slot, head);
  // sodium_memcmp takes the same time wherever the bytes differ, so timing does not reveal how
  // much of a MAC matched.
  return sodium_memcmp(expected.data(), record.mac.data(), expected.size()) == 0;
}

void RecordMacKey::seal(uint64_t slot, CommitRecord& record) const {
  const auto head = record.mac_input();
  record.mac = commit_record_mac(key, file_id, slot, head);
}

bool verify_record_mac(const RecordMacKey* key, uint64_t slot, const CommitRecord& record) {
  return key == nullptr || key->verify(slot, record);
}

void seal_record_mac(const RecordMacKey* key, uint64_t slot, CommitRecord& record) {
  if (key != nullptr) key->seal(slot, record);
}

std::expected<Selector, const char*> Selector::decode(uint8_t byte) {
  // Byte 6 gives slot 2, not durable; 7 passes this test but is refused by the next one; 8 stops
  // here.
  if (byte > 7) return std::unexpected("the selector has a reserved bit set");
  if ((byte & 3) == 3) return std::unexpected("the selector names a slot that does not exist");
  return Selector{uint8_t(byte & 3), (byte & 4) != 0};
}

// Fills in the slots alone: published_slot and not_durable keep their defaults of 0 and false
// until the caller sets them from the selector.
PublishedState PublishedState::decode_slots(ByteView head, const RecordMacKey* key) {
  PublishedState state;
  for (uint8_t slot = 0; slot < kCommitSlotCount; ++slot) {
    auto decoded = CommitRecord::decode(slot, head.subspan(commit_slot_offset(slot), kCommitRecordSize));
    // An empty or damaged slot stays absent and does not keep the others from being read.
    if (!decoded || !*decoded) continue;
    if (!verify_record_mac(key, slot, **decoded)) continue;
    state.slots[slot] = std::move(**decoded);
  }
  return state;
}

SlotOrder order_record_slots(const PublishedState& state, CommitId durable) {
  // Dereferenced without a test, so the published slot must hold a record.
  const CommitId published = state.published()->commit_id;
  auto key_of = [&](uint8_t slot) -> CommitId { return state.slots[slot] ? state.slots[slot]->commit_id : 0; };
  SlotOrder order;
  for (uint8_t slot = 0; slot < kCommitSlotCount; ++slot) {
    if (slot == state.published_slot) continue;
    // While the published commit is not durable, the durable commit's record
    // is what recovery falls back to: never overwrite it.
    if (state.slots[slot] && state.slots[slot]->commit_id == durable) continue;
    order.slots[order.count++] = slot;
  }
  // Leftovers newer than the published commit (of commits that never
  // published) first, then absent slots and the oldest records.
  std::stable_sort(order.slots.begin(), order.slots.begin() + order.count, [&](uint8_t a, uint8_t b) {
    // An absent slot has key 0 and so sorts before the older records. With 20 published, ids 3 and
    // 25 are ordered 25, 3; two absent slots keep their slot order because the sort is stable.
    const CommitId ka = key_of(a), kb = key_of(b);
    const bool newer_a = ka > published, newer_b = kb > published;
    if (newer_a != newer_b) return newer_a;
    return ka < kb;
  });
  return order;
}

SlotChoice choose_record_slot(const PublishedState& state, const SyncedSelector& synced) {
  const CommitRecord& published = *state.published();
  // A durable published commit is its own fallback; otherwise the record names the older commit
  // that must survive.
  const CommitId durable = state.not_durable ? published.durable_id : published.commit_id;
  SlotOrder order = order_record_slots(state, durable);
  if (order.count == 0) {
    // Cannot happen with three slots and distinct commits; keep clear of the
    // published slot all the same.
    order.slots[0] = uint8_t((state.published_slot + 1) % kCommitSlotCount);
    order.count = 1;
  }

  // The slot whose record the last synchronised durable selector may name.
  std::optional<uint64_t> avoid;
  if (synced.state == SyncedSelector::Durable) {
    avoid = synced.slot;
  } else if (synced.state == SyncedSelector::Unknown) {
    // With no known selector, assume it names the newest record older than the durable commit. For
    // ids 7, 9 and 8 with 9 published and 8 durable, that is the slot of 7.
    CommitId best = 0;
    for (uint8_t slot = 0; slot < kCommitSlotCount; ++slot) {
      const auto& r = state.slots[slot];
      if (r && r->commit_id < durable && (!avoid || r->commit_id >= best)) {
        avoid = slot;
        best = r->commit_id;
      }
    }
  }

  for (size_t i = 0; i < order.count; ++i) {
    if (!avoid || order.slots[i] != *avoid) return SlotChoice{order.slots[i], false};
  }
  // Reached when the avoided slot is the sole candidate, since of two different candidates at
  // least one passes the loop.
  return SlotChoice{order.slots[0], true};
}

}  // namespace tamsor
