// Fuzzes the commit-record decoder, the selector and the decoding of a whole
// header area: a record that decodes must encode to the same bytes, and the
// slot choices made from what decodes must stay inside the three slots.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format/commit_record.h"

using namespace tamsor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t slot = data[0] % kCommitSlotCount;
  ByteView rest(data + 1, size - 1);
  if (rest.size() >= kCommitRecordSize) {
    auto record = CommitRecord::decode(slot, rest);
    if (record && *record) {
      auto encoded = (*record)->encode(slot);
      auto again = CommitRecord::decode(slot, ByteView(encoded));
      if (!again || !*again || !(**again == **record)) std::abort();
    }
  }
  (void)Selector::decode(data[0]);
  std::vector<uint8_t> head(kHeaderAreaSize, 0);
  for (size_t i = 0; i < rest.size() && i < head.size(); ++i) head[i] = rest[i];
  PublishedState state = PublishedState::decode_slots(head, nullptr);
  if (state.published_slot >= kCommitSlotCount) std::abort();
  // A writer chooses only on a state whose published slot holds a record.
  if (state.published() != nullptr) {
    SlotChoice choice = choose_record_slot(state, SyncedSelector{slot, uint8_t(data[0] % 3)});
    if (choice.slot >= kCommitSlotCount || choice.slot == state.published_slot) std::abort();
  }
  return 0;
}
