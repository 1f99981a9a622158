/*
 * Builds new file images and takes them apart again with the format's own decoders, without
 * touching a disk. Plain images are checked byte by byte around the decoded parts, encrypted ones
 * by recomputing the MAC and unwrapping the data key from the password.
 */
#include "database/new_database.h"

#include <gtest/gtest.h>

#include "crypto/key_block.h"

namespace tamsor {
namespace {

TEST(NewDatabase, APlainFileIsOnePageWithOnlyTheHeaderSelectorAndFirstRecord) {
  // Both formats go through the same checks, since a new file has no header copy even at format 6.
  for (bool upgrade : {true, false}) {
    OpenOptions options;
    options.upgrade_format = upgrade;
    options.page_size = 8192;
    auto image = make_new_file_image("db", options);
    ASSERT_TRUE(image);
    const auto& page = image->page;
    ASSERT_EQ(page.size(), 8192u);
    auto header = Header::decode(page);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format_version, upgrade ? 6u : 5u);
    EXPECT_EQ(header->page_size, 8192u);
    EXPECT_EQ(header->cipher, CipherKind::None);
    EXPECT_FALSE(image->data_key);
    EXPECT_EQ(page[64], 0);
    for (size_t i = 128; i < 192; ++i) EXPECT_EQ(page[i], 0) << "no header copy in a new file";

    auto record = CommitRecord::decode(0, ByteView(page).subspan(512));
    // The decode gives a result that holds an optional record, so both layers are tested before
    // the double dereference.
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(**record, first_commit_record());
    EXPECT_EQ((*record)->commit_id, 1u);
    EXPECT_EQ((*record)->durable_id, 0u);
    EXPECT_EQ((*record)->page_count, 1u);
    EXPECT_EQ((*record)->next_tree_id, 16u);
    // Slot 0 starts at 512, so zeros from 1024 on show that the first record stays within 512
    // bytes and no second slot is filled.
    for (size_t i = 1024; i < page.size(); ++i) ASSERT_EQ(page[i], 0) << i;
    for (size_t i = 65; i < 128; ++i) ASSERT_EQ(page[i], 0) << i;
  }
}

TEST(NewDatabase, FileIdentifiersAreDrawnAfresh) {
  OpenOptions options;
  auto a = make_new_file_image("db", options), b = make_new_file_image("db", options);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->header.file_id, b->header.file_id);
}

TEST(NewDatabase, AnEncryptedFileCarriesAKeyBlockThatOpensAndAMac) {
  for (uint8_t choice : {uint8_t(1), uint8_t(2), kNoCipherChoice}) {
    OpenOptions options;
    options.set_password(as_bytes("correct horse"));
    options.password_hashing = PasswordHashing{64, 1, 1};
    options.cipher_choice = choice;
    auto image = make_new_file_image("db", options);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->data_key);
    if (choice != kNoCipherChoice) {
      EXPECT_EQ(image->header.cipher, CipherKind(choice));
    } else {
      // The default depends on the processor running the test, so only "not none" can be expected
      // here.
      EXPECT_NE(image->header.cipher, CipherKind::None);
    }
    auto record = CommitRecord::decode(0, ByteView(image->page).subspan(512));
    ASSERT_TRUE(record && *record);

    SecretKey mac_key = derive_subkey(*image->data_key);
    RecordMacKey key{mac_key.view(), image->header.file_id};
    EXPECT_TRUE(key.verify(0, **record));
    // The slot number is part of what the MAC covers: the record sealed for slot 0 must fail as
    // slot 1.
    EXPECT_FALSE(key.verify(1, **record));

    KeyBlock block = KeyBlock::decode((*record)->key_block.data());
    EXPECT_EQ(block.kdf, 1u);
    // Starts from the password alone, so the key unwrapped below is independent of the one the
    // image handed over.
    DerivedKeyCache cache(Secret::password(as_bytes("correct horse")));
    auto unwrapped = block.unwrap("db", cache, image->header.file_id);
    ASSERT_TRUE(unwrapped && unwrapped->kind == KeyBlock::Unwrapped::Kind::Opened);
    EXPECT_EQ(unwrapped->data_key, *image->data_key);
  }
}

}  // namespace
}  // namespace tamsor
