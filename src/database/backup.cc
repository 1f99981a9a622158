/*
 * Copies one snapshot of an open database into a new file. backup_database begins the read
 * transaction, settles the copy's header, key block and data key, and hands write_database_at a
 * callback that fills the new instance. The callback runs copy_trees, which takes the tree names
 * from list_trees and puts the entries through a chain of write transactions. All reads go through
 * the one snapshot, which lives until the function returns, so the trees in the copy belong to the
 * same commit.
 */
#include "database/backup.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "btree/cursor.h"
#include "crypto/key_block.h"
#include "database/new_database.h"
#include "database/new_file.h"
#include "database/new_target.h"
#include "format/catalog_entry.h"
#include "common/random.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

constexpr std::string_view kMaker = "a backup";

// The names of every tree the snapshot's catalog holds, in byte order.
Result<std::vector<std::vector<uint8_t>>> list_trees(ReadTxn& snapshot) {
  std::vector<std::vector<uint8_t>> names;
  TAMSOR_ASSIGN_OR_RETURN(Cursor cursor,
                          Cursor::range(snapshot.instance()->store(), kCatalogTreeId, snapshot.record().catalog_root,
                                        KeyBound::unbounded(), KeyBound::unbounded(), false));
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor::Item> item, cursor.next());
    if (!item) return names;
    names.push_back(std::move(item->key));
  }
}

// Copies every tree of the snapshot into the new database.
Status copy_trees(ReadTxn& snapshot, const std::shared_ptr<Instance>& target, BackupReport& report) {
  TAMSOR_ASSIGN_OR_RETURN(std::vector<std::vector<uint8_t>> names, list_trees(snapshot));
  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<WriteTxn> txn, WriteTxn::begin(target));
  uint64_t batch_bytes = 0;
  for (const std::vector<uint8_t>& name : names) {
    bool empty = true;
    TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor> cursor,
                            snapshot.range(name, KeyBound::unbounded(), KeyBound::unbounded(), false));
    while (cursor) {
      TAMSOR_ASSIGN_OR_RETURN(std::optional<Cursor::Item> item, cursor->next());
      if (!item) break;
      empty = false;
      TAMSOR_TRY(txn->put(name, item->key, item->value));
      ++report.entries;
      batch_bytes += item->key.size() + item->value.size();
      // The count runs on across trees and covers key and value bytes only. It is checked after
      // the put, so a batch can pass the limit by part of one entry: with entries of 1 MiB, the
      // 32nd brings the commit.
      if (batch_bytes >= kBackupBatchBytes) {
        // The commit consumes the transaction, so the next one must begin before another put.
        // Batches are committed deferred; the plain commit at the end closes the chain.
        TAMSOR_TRY(WriteTxn::commit_deferred(std::move(txn)));
        TAMSOR_ASSIGN_OR_RETURN(txn, WriteTxn::begin(target));
        batch_bytes = 0;
      }
    }
    if (empty) {
      // The copy's catalog holds the tree too, empty.
      TAMSOR_TRY(txn->put(name, ByteView(), ByteView()));
      // The put brings the tree into being through an entry with an empty key, and the delete
      // takes that entry out again. Neither counts in report.entries.
      TAMSOR_TRY(txn->delete_key(name, ByteView(), DeleteMode::IfPresent));
    }
    ++report.trees;
  }
  return WriteTxn::commit(std::move(txn));
}

}  // namespace

Result<BackupReport> backup_database(const Database& source, const std::string& path, const Secret& new_secret,
                                     const PasswordHashing& hashing) {
  if (const SecretBytes* password = new_secret.as_password(); password != nullptr && password->empty()) {
    return fail(Error::invalid_argument("the password is empty"));
  }
  if (const char* message = password_hashing_limit_message(hashing)) return fail(Error::invalid_argument(message));

  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<ReadTxn> snapshot, ReadTxn::begin(source.instance, source.schema));
  BackupReport report;
  report.commit_id = snapshot->commit();
  if (something_at(path)) return fail(target_exists_error(path, kMaker));

  const Instance& instance = *source.instance;
  Header header;
  header.format_version = instance.format_version();
  header.page_size = instance.header().page_size;
  header.file_id = instance.header().file_id;
  header.cipher = instance.header().cipher;

  CommitRecord first = first_commit_record();
  std::optional<SecretKey> data_key;
  if (new_secret.is_none()) {
    // This key block belongs to the snapshot's commit, so if the secret is changed meanwhile, the
    // copy still opens with the one in force at that commit.
    first.key_block = snapshot->record().key_block;
    if (const SecretKey* key = instance.data_key()) data_key = *key;
  } else {
    data_key.emplace();
    if (auto drawn = fill_random(data_key->mutable_view()); !drawn) return fail(Error::io(path, drawn.error()));
    // A plain source given a new secret becomes an encrypted copy, so it needs a cipher.
    if (header.cipher == CipherKind::None) header.cipher = default_cipher_kind();
    TAMSOR_ASSIGN_OR_RETURN(KeyBlock block, KeyBlock::wrap(path, new_secret, hashing, *data_key, header.file_id));
    block.encode(first.key_block.data());
  }

  // The key pointer leads into data_key, and the callback's reset ends that key's life, so the
  // pointer must not be used once the callback has started.
  TAMSOR_ASSIGN_OR_RETURN(report.bytes, write_database_at(path, kMaker, header, first,
                                                          data_key ? &*data_key : nullptr, [&](const Database& copy) {
                                                            data_key.reset();
                                                            return copy_trees(*snapshot, copy.instance, report);
                                                          }));
  return report;
}

}  // namespace tamsor
