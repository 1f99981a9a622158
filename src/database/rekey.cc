// Changing the key or password of an encrypted file.
#include <format>

#include "crypto/key_block.h"
#include "database/database.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

// Empty commits allowed after the one that carries the new key block: each
// writes into another slot than the published one, so two replace the older
// records; the rest is slack for other writers committing meanwhile.
constexpr int kMaxExtraCommits = 6;

bool every_slot_holds(const PublishedState& state, const std::array<uint8_t, kKeyBlockSize>& block) {
  for (const auto& slot : state.slots) {
    if (slot && slot->key_block != block) return false;
  }
  return true;
}

}  // namespace

Status Database::set_key(const Secret& secret) const {
  Instance& file = *instance;
  if (!file.encrypted() || file.data_key() == nullptr) {
    return fail(Error::invalid_argument(std::format(
        "`{}` is not encrypted; copying it into an encrypted database is the way to encrypt it", file.path())));
  }
  if (secret.is_none()) return fail(Error::internal("a rekey without a key or password"));
  TAMSOR_ASSIGN_OR_RETURN(KeyBlock wrapped, KeyBlock::wrap(file.path(), secret, file.password_hashing(),
                                                           *file.data_key(), file.header().file_id));
  std::array<uint8_t, kKeyBlockSize> block{};
  wrapped.encode(block.data());

  {
    TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(instance, schema));
    txn->replace_key_block(block);
    TAMSOR_TRY(WriteTxn::commit(std::move(txn)));
  }
  // From here on the new secret is in force: a failure must say so, or a
  // caller would go on with the old one, which stops opening the file as
  // soon as later commits replace the older records.
  const std::string_view what = secret.as_password() != nullptr ? "password" : "key";
  auto in_force = [what](Error e) {
    return fail(std::move(e).with_note(
        std::format("the new {0} is already in force, and the old {0} opens the file only until later commits "
                    "replace the older commit records",
                    what)));
  };
  for (int extra = 0;; ++extra) {
    if (every_slot_holds(file.published.copy(), block)) return {};
    if (extra == kMaxExtraCommits) {
      return in_force(Error::internal("the old key block outlived the commits meant to replace it"));
    }
    auto txn = WriteTxn::begin(instance, schema);
    if (!txn) return in_force(std::move(txn).error());
    if (auto committed = WriteTxn::commit(std::move(*txn)); !committed) return in_force(std::move(committed).error());
  }
}

}  // namespace tamsor
