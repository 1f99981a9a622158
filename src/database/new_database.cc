/*
 * Assembles the first page of a new database in memory and leaves writing it to the caller. The
 * steps build on each other: the identifier goes into the key wrapping and the MAC, the key block
 * goes into the record before the MAC is sealed, and the finished record goes into the page last.
 */
#include "database/new_database.h"

#include <algorithm>

#include "common/random.h"
#include "crypto/key_block.h"
#include "database/new_file.h"
#include "format/catalog_entry.h"

namespace tamsor {

CommitRecord first_commit_record() {
  CommitRecord record;
  record.commit_id = 1;
  record.durable_id = 0;
  record.page_count = 1;
  record.next_tree_id = kFirstNamedTreeId;
  return record;
}

std::vector<uint8_t> build_first_pages(const Header& header, const CommitRecord& record) {
  std::vector<uint8_t> page(header.page_size, 0);
  const auto block = header.encode();
  std::copy(block.begin(), block.end(), page.begin());
  page[kSelectorOffset] = Selector{0, false}.encode();
  const auto slot0 = record.encode(0);
  std::copy(slot0.begin(), slot0.end(), page.begin() + commit_slot_offset(0));
  return page;
}

Result<NewFileImage> make_new_file_image(const std::string& path, const OpenOptions& options) {
  NewFileImage image;
  image.header.format_version = options.upgrade_format ? kFormatVersion : kOldestFormatVersion;
  image.header.page_size = options.page_size;
  if (auto r = fill_random(image.header.file_id); !r) return fail(Error::io(path, r.error()));

  CommitRecord record = first_commit_record();
  if (options.secret().is_none()) {
    image.header.cipher = CipherKind::None;
  } else {
    SecretKey data_key;
    if (auto r = fill_random(data_key.mutable_view()); !r) return fail(Error::io(path, r.error()));
    TAMSOR_ASSIGN_OR_RETURN(KeyBlock block, KeyBlock::wrap(path, options.secret(), options.password_hashing, data_key,
                                                           image.header.file_id));
    block.encode(record.key_block.data());
    // A chosen cipher of "none" cannot seal anything: a key asks for one.
    auto chosen = options.chosen_cipher();
    // With a password set, both no choice and a choice of "none" end at the processor's default,
    // so an encrypted file never carries CipherKind::None.
    image.header.cipher = chosen && *chosen != CipherKind::None ? *chosen : default_cipher_kind();
    SecretKey mac_key = derive_subkey(data_key);
    // Sealed for slot 0, the same slot build_first_pages encodes the record into; a MAC made for
    // one slot does not verify for another.
    RecordMacKey{mac_key.view(), image.header.file_id}.seal(0, record);
    // Moved only now, because the wrapping and the subkey above still read it.
    image.data_key = std::move(data_key);
  }
  image.page = build_first_pages(image.header, record);
  return image;
}

}  // namespace tamsor
