/*
 * Checks the record's byte format, its MAC, the selector byte and the choice of the next slot.
 * Most record tests start from sample, which is valid as it stands, change one thing, and pass the
 * result through encode and decode. Since encode does not validate, a bad field still gets a
 * correct checksum and reaches the range checks; fix_checksum does the same for bytes altered
 * after encoding. The slot-choice tests skip the bytes and build a PublishedState directly with
 * state_of.
 */
#include "format/commit_record.h"

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "format/checksum.h"

namespace tamsor {
namespace {

// Valid for ids from 1 up: id 0 would wrap durable_id and read back as an empty slot. The retained
// root sits on page 39, the last of 40, and the free root is empty, so both kinds of root are
// exercised.
CommitRecord sample(CommitId id = 7) {
  CommitRecord r;
  r.commit_id = id;
  r.durable_id = id - 1;
  r.page_count = 40;
  r.next_tree_id = 17;
  r.catalog_root = PageRef{3, id, {1, 2, 3}};
  r.free_root = PageRef{};
  r.retained_root = PageRef{39, 1, {9}};
  r.key_block[0] = 1;
  r.key_block[127] = 0xAB;
  r.oldest_not_durable_micros = 123456;
  r.not_durable_pages = 12;
  return r;
}

// A header area with the given records in their slots.
std::vector<uint8_t> head_with(std::initializer_list<std::pair<uint8_t, CommitRecord>> records) {
  // Slots that are not listed stay zero and therefore decode as empty.
  std::vector<uint8_t> head(kHeaderAreaSize, 0);
  for (const auto& [slot, r] : records) {
    auto bytes = r.encode(slot);
    std::memcpy(head.data() + commit_slot_offset(slot), bytes.data(), bytes.size());
  }
  return head;
}

// Recomputes the checksum after a test has edited the bytes, so that decode gets past it to the
// behaviour under test. The slot must be the one the record will be decoded as.
void fix_checksum(uint8_t slot, uint8_t* record) {
  const uint8_t s[1] = {slot};
  auto sum = xxh3_128_parts({ByteView(s), ByteView(record, 496)});
  std::memcpy(record + 496, sum.data(), 16);
}

// Key bytes for the tests' MAC keys, one set per fill byte.
ByteView key_bytes(uint8_t fill) {
  // Static because RecordMacKey holds a view and not the bytes: a local array would be gone before
  // the key is used.
  static std::array<std::array<uint8_t, 32>, 256> keys = [] {
    std::array<std::array<uint8_t, 32>, 256> all{};
    for (size_t i = 0; i < all.size(); ++i) all[i].fill(uint8_t(i));
    return all;
  }();
  return keys[fill];
}

// The file identifier is the bytes 0 to 15 whatever the fill, so two keys with different fills
// differ in the key alone.
RecordMacKey mac_key(uint8_t fill = 0x5A) {
  RecordMacKey k;
  k.key = key_bytes(fill);
  for (size_t i = 0; i < 16; ++i) k.file_id[i] = uint8_t(i);
  return k;
}

TEST(CommitRecord, RoundTripsThroughItsSlot) {
  const CommitRecord r = sample();
  auto bytes = r.encode(1);
  // The gap between the last field and the checksum must be written as zeros.
  EXPECT_TRUE(std::all_of(bytes.begin() + 288, bytes.begin() + 496, [](uint8_t b) { return b == 0; }));
  auto back = CommitRecord::decode(1, bytes);
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, r);
}

TEST(CommitRecord, ASlotWithAZeroCommitIdIsEmptyWhateverFollows) {
  std::array<uint8_t, 512> bytes;
  // This filler would not pass the checksum, so an empty result shows that the zero id is tested
  // first.
  bytes.fill(0xEE);
  std::memset(bytes.data(), 0, 8);
  auto decoded = CommitRecord::decode(0, bytes);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(*decoded);
}

TEST(CommitRecord, ARecordCopiedIntoAnotherSlotFailsItsCheck) {
  // The bytes are intact; the slot number mixed into the checksum is the single difference.
  auto bytes = sample().encode(0);
  auto decoded = CommitRecord::decode(2, bytes);
  ASSERT_FALSE(decoded);
  EXPECT_STREQ(decoded.error(), "the record fails its check");
}

TEST(CommitRecord, EveryRefusalWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(CommitRecord&)> change;
    const char* message;  // nullptr: decodes
  };
  // Each change is applied to a fresh sample with id 7, durable id 6 and 40 pages. The limits are
  // tried from both sides: next tree id 15 fails and 16 passes, catalog page 40 fails and 39
  // passes. With no pages the roots would lie outside too, so that message also shows that the
  // page count is checked before them.
  const Case cases[] = {
      {"last id", [](CommitRecord& r) { r.commit_id = 4611686018427387839; }, nullptr},
      {"id past the last", [](CommitRecord& r) { r.commit_id = 4611686018427387840; },
       "the record's transaction id is past the last one a file may use"},
      {"id past the last before durable",
       [](CommitRecord& r) {
         // Breaks two rules at once, the id limit and the durable id that must be older, to pin
         // down which one is reported.
         r.commit_id = 4611686018427387840;
         r.durable_id = r.commit_id;
       },
       "the record's transaction id is past the last one a file may use"},
      {"durable equal", [](CommitRecord& r) { r.durable_id = r.commit_id; },
       "the record's durable transaction is not older than the record"},
      {"durable newer", [](CommitRecord& r) { r.durable_id = r.commit_id + 1; },
       "the record's durable transaction is not older than the record"},
      {"no pages", [](CommitRecord& r) { r.page_count = 0; }, "the record's page count leaves out the header"},
      {"reserved tree id", [](CommitRecord& r) { r.next_tree_id = 15; },
       "the record's next tree id is among the reserved ones"},
      {"first named tree id", [](CommitRecord& r) { r.next_tree_id = 16; }, nullptr},
      {"catalog at page count", [](CommitRecord& r) { r.catalog_root.page = r.page_count; },
       "a root pointer lies outside the commit"},
      {"catalog last page", [](CommitRecord& r) { r.catalog_root.page = r.page_count - 1; }, nullptr},
      {"free root commit 0", [](CommitRecord& r) { r.free_root = PageRef{5, 0, {}}; },
       "a root pointer lies outside the commit"},
      {"retained root newer commit", [](CommitRecord& r) { r.retained_root.commit = r.commit_id + 1; },
       "a root pointer lies outside the commit"},
      {"retained root own commit", [](CommitRecord& r) { r.retained_root.commit = r.commit_id; }, nullptr},
  };
  for (const Case& c : cases) {
    CommitRecord r = sample();
    c.change(r);
    auto decoded = CommitRecord::decode(0, r.encode(0));
    if (c.message == nullptr) {
      EXPECT_TRUE(decoded && *decoded) << c.name;
    } else {
      // An assertion, because error() may not be called on a result that holds a value.
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_STREQ(decoded.error(), c.message) << c.name;
    }
  }
}

TEST(CommitRecord, AnEmptyRootIsNotCheckedBeyondItsPage) {
  auto bytes = sample().encode(0);
  // The free root starts at byte 64 and its page number takes 8 bytes, so the 0xFF bytes fill the
  // remaining 24.
  std::memset(bytes.data() + 64 + 8, 0xFF, 24);  // free root: page 0, garbage after
  fix_checksum(0, bytes.data());
  auto decoded = CommitRecord::decode(0, bytes);
  ASSERT_TRUE(decoded && *decoded);
  // The garbage is dropped on decoding, so the root compares equal to a default one.
  EXPECT_EQ((*decoded)->free_root, PageRef{});
}

TEST(CommitRecordMac, SealedRecordsVerifyAndAlteredOnesDoNot) {
  const RecordMacKey key = mac_key();
  CommitRecord r = sample();
  seal_record_mac(&key, 1, r);
  EXPECT_NE(r.mac, RecordMac{});
  EXPECT_TRUE(verify_record_mac(&key, 1, r));
  // Nothing in the record changed; verifying it for slot 2 instead of 1 is enough to fail.
  EXPECT_FALSE(verify_record_mac(&key, 2, r));  // the slot is covered
  RecordMacKey other_file = mac_key();
  // Same key and record, but one bit of the file identifier differs, as when a record is carried
  // over from another file.
  other_file.file_id[0] ^= 1;
  EXPECT_FALSE(other_file.verify(1, r));
  EXPECT_FALSE(mac_key(0x5B).verify(1, r));
  CommitRecord changed_key_block = r;
  changed_key_block.key_block[5] ^= 1;
  EXPECT_FALSE(key.verify(1, changed_key_block));
  // The deferred-commit fields are left to the checksum.
  CommitRecord deferred_fields = r;
  // These fields lie at bytes 272 to 288, past the 256 that the MAC covers.
  deferred_fields.oldest_not_durable_micros = 99;
  deferred_fields.not_durable_pages = 1000;
  EXPECT_TRUE(key.verify(1, deferred_fields));
  // A plain file has no MAC key: everything passes, nothing is sealed.
  CommitRecord plain = sample();
  seal_record_mac(nullptr, 0, plain);
  EXPECT_EQ(plain.mac, RecordMac{});
  EXPECT_TRUE(verify_record_mac(nullptr, 0, plain));
}

TEST(CommitRecordMac, TheMacIsKeyedBlake2bOverFileIdSlotAndRecordHead) {
  const RecordMacKey key = mac_key();
  CommitRecord r = sample();
  const auto head = r.mac_input();
  const RecordMac a = commit_record_mac(key.key, key.file_id, 0, head);
  // Slot numbers 0 and 2^32 agree in their low 32 bits, so a slot cut to 32 bits would give equal
  // MACs.
  const RecordMac b = commit_record_mac(key.key, key.file_id, uint64_t(1) << 32, head);
  EXPECT_NE(a, b);  // all 8 bytes of the slot count
  auto bytes = r.encode(0);
  // mac_input must match the first 256 bytes that encode writes, or the MAC would cover something
  // other than the stored record.
  EXPECT_EQ(0, std::memcmp(bytes.data(), head.data(), head.size()));
}

TEST(CommitRecordMac, DeferredFieldsNeedTheChecksumButNotTheMac) {
  const RecordMacKey key = mac_key();
  CommitRecord r = sample();
  seal_record_mac(&key, 0, r);
  auto bytes = r.encode(0);
  // Byte 275 is the fourth byte of the oldest-not-durable time, which starts at 272.
  bytes[275] ^= 0x10;
  auto broken = CommitRecord::decode(0, bytes);
  ASSERT_FALSE(broken);
  EXPECT_STREQ(broken.error(), "the record fails its check");
  // With the checksum renewed the altered time is accepted, and the MAC still verifies.
  fix_checksum(0, bytes.data());
  auto fixed = CommitRecord::decode(0, bytes);
  ASSERT_TRUE(fixed && *fixed);
  EXPECT_TRUE(key.verify(0, **fixed));
}

TEST(PublishedState, SlotsThatFailTheirMacAreAbsent) {
  const RecordMacKey key = mac_key();
  CommitRecord a = sample(5), b = sample(6);
  seal_record_mac(&key, 0, a);
  seal_record_mac(&key, 2, b);
  // Altered after sealing but before head_with encodes it, so the checksum covers the wrong MAC
  // and is correct: the MAC check alone rejects slot 2.
  b.mac[3] ^= 1;
  auto head = head_with({{0, a}, {2, b}});
  PublishedState state = PublishedState::decode_slots(head, &key);
  EXPECT_TRUE(state.slots[0]);
  EXPECT_FALSE(state.slots[1]);
  EXPECT_FALSE(state.slots[2]);
  PublishedState plain = PublishedState::decode_slots(head, nullptr);
  // Without a key the MAC is not looked at, and the same bytes give a record.
  EXPECT_TRUE(plain.slots[2]);
}

// In the refused rows the slot and flag are placeholders that are not compared. Byte 7 has no
// reserved bit set, so it gets the slot message, while accepted bytes must also encode back to
// themselves.
TEST(Selector, ReservedBitsAndTheFourthSlotAreRefused) {
  struct Case {
    uint8_t byte;
    const char* message;
    uint8_t slot;
    bool not_durable;
  } cases[] = {
      {0, nullptr, 0, false},
      {2, nullptr, 2, false},
      {4, nullptr, 0, true},
      {6, nullptr, 2, true},
      {3, "the selector names a slot that does not exist", 0, false},
      {7, "the selector names a slot that does not exist", 0, false},
      {8, "the selector has a reserved bit set", 0, false},
      {0x80, "the selector has a reserved bit set", 0, false},
  };
  for (const Case& c : cases) {
    auto s = Selector::decode(c.byte);
    if (c.message == nullptr) {
      ASSERT_TRUE(s) << int(c.byte);
      EXPECT_EQ(s->slot, c.slot);
      EXPECT_EQ(s->not_durable, c.not_durable);
      EXPECT_EQ(s->encode(), c.byte);
    } else {
      ASSERT_FALSE(s) << int(c.byte);
      EXPECT_STREQ(s.error(), c.message);
    }
  }
}

// durable_of_published counts only when the published commit is not durable. Otherwise the record
// keeps id - 1, which choose_record_slot does not read, as it takes the published id itself as
// durable.
PublishedState state_of(std::initializer_list<std::pair<uint8_t, CommitId>> records, uint64_t published,
                        bool not_durable, CommitId durable_of_published = 0) {
  PublishedState s;
  for (const auto& [slot, id] : records) {
    CommitRecord r = sample(id);
    if (slot == published && not_durable) r.durable_id = durable_of_published;
    s.slots[slot] = r;
  }
  s.published_slot = published;
  s.not_durable = not_durable;
  return s;
}

TEST(ChooseSlot, EachStateOfTheSyncedSelector) {
  struct Case {
    const char* name;
    PublishedState state;
    SyncedSelector synced;
    uint8_t slot;
    bool sync_first;
  };
  // In the first case slots 0 and 2 are absent and come in that order; 0 is avoided, so 2 is
  // chosen. In the second, slot 2 holds durable commit 8, which leaves the avoided slot 0 and
  // forces a synchronisation. With ids 8, 9 and 7 and 9 durable, the unknown selector is taken to
  // name 8, and the slot of 7 is chosen. In the leftover case the avoided slot is the published
  // one, which is no candidate anyway, so 12 goes first.
  const Case cases[] = {
      {"durable, others absent, synced durable on 0",
       state_of({{1, 9}}, 1, false),
       {0, SyncedSelector::Durable},
       2,
       false},
      {"durable commit in 2, published 1 not durable, synced durable on 0",
       state_of({{1, 9}, {2, 8}}, 1, true, 8),
       {0, SyncedSelector::Durable},
       0,
       true},
      {"synced not durable: nothing to avoid",
       state_of({{1, 9}, {2, 8}}, 1, true, 8),
       {0, SyncedSelector::NotDurable},
       0,
       false},
      {"unknown: avoid the newest record older than the durable one",
       state_of({{0, 7}, {1, 9}, {2, 8}}, 1, true, 8),
       {0, SyncedSelector::Unknown},
       0,
       true},
      {"unknown with nothing older: no avoidance",
       state_of({{1, 9}}, 1, false),
       {2, SyncedSelector::Unknown},
       0,
       false},
      {"unknown, durable published: avoid the next-older record",
       state_of({{0, 8}, {1, 9}, {2, 7}}, 1, false),
       {0, SyncedSelector::Unknown},
       2,
       false},
      {"leftover newer records go first",
       state_of({{0, 12}, {1, 9}, {2, 7}}, 1, false),
       {1, SyncedSelector::Durable},
       0,
       false},
      {"absent slots before old records",
       state_of({{1, 9}, {2, 7}}, 1, false),
       {1, SyncedSelector::Durable},
       0,
       false},
  };
  for (const Case& c : cases) {
    const SlotChoice choice = choose_record_slot(c.state, c.synced);
    EXPECT_EQ(choice.slot, c.slot) << c.name;
    EXPECT_EQ(choice.sync_first, c.sync_first) << c.name;
    // Holds for each case whatever the expected slot: the published record must not be
    // overwritten.
    EXPECT_NE(choice.slot, c.state.published_slot) << c.name;
  }
}

TEST(ChooseSlot, OrderPutsLeftoversFirstThenAbsentThenOldest) {
  PublishedState s = state_of({{0, 3}, {1, 20}, {2, 25}}, 1, false);
  // The durable id equals the published one here, so both other slots remain candidates.
  SlotOrder order = order_record_slots(s, 20);
  ASSERT_EQ(order.count, 2u);
  EXPECT_EQ(order.slots[0], 2);  // 25 > published 20
  EXPECT_EQ(order.slots[1], 0);
  PublishedState absent = state_of({{0, 3}, {2, 20}}, 2, false);
  order = order_record_slots(absent, 20);
  ASSERT_EQ(order.count, 2u);
  EXPECT_EQ(order.slots[0], 1);  // absent (key 0) before commit 3
  EXPECT_EQ(order.slots[1], 0);
}

}  // namespace
}  // namespace tamsor
