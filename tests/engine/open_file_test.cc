// Opening and creating database files in one process: the exact errors, the
// shared instance, encrypted files, format versions, and creation that never
// replaces or disturbs an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "database/new_database.h"
#include "database/open_file.h"
#include "database/publish.h"
#include "support/test_paths.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

ByteView B(std::string_view s) { return as_bytes(s); }

// A file that cannot be opened gives an empty vector and no error, so tests that compare contents
// also check a size or reopen the file.
std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
// Truncation drops the old contents, so a shorter image leaves no tail of the longer one before
// it. The write itself is not checked here.
void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The hashing parameters are spelled out rather than left to the defaults, and creation and
// reopening go through the same values.
OpenOptions with_password(std::string_view password) {
  OpenOptions options;
  options.set_password(B(password));
  options.password_hashing = PasswordHashing{64, 1, 1};
  return options;
}

// Counts what lies directly in the directory, without descending. Tests use it to see that
// creation left no temporary beside the database.
size_t entries_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
// goes on. The transaction is moved into commit, so the pointer must not be used afterwards.
void put_and_commit(const std::shared_ptr<Instance>& instance, std::string_view key, std::string_view value) {
  auto txn = WriteTxn::begin(instance);
  ASSERT_TRUE(txn) << txn.error().text();
  ASSERT_TRUE((*txn)->put(B("t"), B(key), B(value)));
  ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
}

TEST(OpenFile, ErrorsNameThePathInTheirExactWords) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions no_create;
  // With creation allowed, this open would make the file instead of reporting that it is missing.
  no_create.create = false;
  auto missing = open_database_file(path, no_create);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code_string(), "NOT_FOUND");
  EXPECT_EQ(missing.error().text(), "no database exists at `" + path + "`");

  // The garbage is a full 4096 bytes, so it is refused for its contents and not for its length.
  write_all(path, std::vector<uint8_t>(4096, 'x'));
  auto not_db = open_database_file(path, {});
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().code_string(), "NOT_A_DATABASE");
  EXPECT_EQ(not_db.error().text(), "`" + path + "` is not a Tamsor database");

  auto image = make_new_file_image(path, {});
  ASSERT_TRUE(image);
  auto future = image->page;
  // The format version is a little-endian 32-bit number at byte 8, so writing its low byte alone
  // turns 6 into 7, one past the newest version the message names.
  future[8] = 7;
  write_all(path, future);
  auto too_new = open_database_file(path, {});
  ASSERT_FALSE(too_new);
  EXPECT_EQ(too_new.error().code_string(), "UNSUPPORTED_FORMAT_VERSION");
  EXPECT_EQ(too_new.error().text(),
            "`" + path + "` uses format version 7, which this build does not read; the newest it reads is 6");

  // The first half of a valid page still begins as a database does, so the cut file is reported as
  // CORRUPTED rather than NOT_A_DATABASE.
  write_all(path, std::vector<uint8_t>(image->page.begin(), image->page.begin() + 2048));
  auto cut = open_database_file(path, {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code_string(), "CORRUPTED");
  EXPECT_EQ(cut.error().text(),
            "`" + path + "` is damaged: the file is 2048 bytes long, shorter than its first page of 4096 bytes");
}

TEST(OpenFile, KeysAndPasswordsAreCheckedOnEveryOpen) {
  testing::ScratchDir dir;
  const std::string plain = dir.file("plain"), secret = dir.file("secret");
  // This first open creates the encrypted file. Its handle stays alive through the checks below,
  // so those opens meet an instance that is already there and must still compare the key.
  auto first = open_database_file(secret, with_password("right"));
  ASSERT_TRUE(first) << first.error().text();
  put_and_commit(*first, "k", "v");

  auto none = open_database_file(secret, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code_string(), "KEY_REQUIRED");
  EXPECT_EQ(none.error().text(), "`" + secret + "` is encrypted; open it with its key or password");
  auto wrong = open_database_file(secret, with_password("wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code_string(), "WRONG_KEY");
  EXPECT_EQ(wrong.error().text(), "the key or password does not open `" + secret + "`");
  auto again = open_database_file(secret, with_password("right"));
  ASSERT_TRUE(again);
  // The right password leads to the live instance itself, not to a second one over the same file.
  EXPECT_EQ(again->get(), first->get());

  auto p = open_database_file(plain, {});
  ASSERT_TRUE(p);
  // A key for a plain file is an error even though the file could be read without one.
  auto keyed = open_database_file(plain, with_password("x"));
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().code_string(), "INVALID_ARGUMENT");
  EXPECT_EQ(keyed.error().text(), "`" + plain + "` is not encrypted, so it cannot be opened with a key");

  // With every handle gone, the key blocks are opened from the file.
  first->reset();
  // Both handles share one instance, so both must go; either one left would keep it alive, and the
  // opens below would not start from the file.
  again->reset();
  auto wrong_alone = open_database_file(secret, with_password("wrong"));
  ASSERT_FALSE(wrong_alone);
  EXPECT_EQ(wrong_alone.error().code_string(), "WRONG_KEY");
  auto none_alone = open_database_file(secret, {});
  ASSERT_FALSE(none_alone);
  EXPECT_EQ(none_alone.error().code_string(), "KEY_REQUIRED");
  auto reopened = open_database_file(secret, with_password("right"));
  ASSERT_TRUE(reopened) << reopened.error().text();
  auto read = ReadTxn::begin(*reopened);
  ASSERT_TRUE(read);
  // The outer dereference takes the value out of the result, the inner one out of the optional
  // that says whether the key was found.
  EXPECT_EQ(**(*read)->get(B("t"), B("k")), std::vector<uint8_t>{'v'});
}

TEST(OpenFile, OneInstancePerFileWhateverThePathThatNamesIt) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  auto a = open_database_file(path, {});
  ASSERT_TRUE(a);
  // A hard link is a second name for the same file, while a symbolic link is a file of its own
  // that leads to the path. Comparing path strings would take these three names for three
  // databases.
  std::filesystem::create_hard_link(path, dir.file("link"));
  std::filesystem::create_symlink(path, dir.file("sym"));
  auto b = open_database_file(dir.file("link"), {});
  auto c = open_database_file(dir.file("sym"), {});
  ASSERT_TRUE(b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());
}

TEST(OpenFile, TheInstanceHoldsTheNodeStoreThatTransactionsReadThrough) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions options;
  options.cache_size = 1 << 20;
  auto opened = open_database_file(path, options);
  ASSERT_TRUE(opened) << opened.error().text();
  // The reference points into the result, so it holds only as long as that result does.
  const std::shared_ptr<Instance>& instance = *opened;
  const NodeStore& store = instance->store();
  ASSERT_TRUE(store.pager && store.nodes && store.field_offsets);
  EXPECT_EQ(store.pager, instance->pager());
  EXPECT_EQ(store.nodes->capacity(), uint64_t{1} << 20);

  put_and_commit(instance, "k", "v");
  auto write = WriteTxn::begin(instance);
  ASSERT_TRUE(write);
  // Equal pointers show that the transaction uses the instance's own node cache and field offsets,
  // not copies of them.
  EXPECT_EQ((*write)->store().nodes, store.nodes);
  EXPECT_EQ((*write)->store().field_offsets, store.field_offsets);
  // The write transaction is dropped without a commit; the read that follows sees the value
  // committed before it.
  write->reset();
  auto read = ReadTxn::begin(instance);
  ASSERT_TRUE(read) << read.error().text();
  auto got = (*read)->get(B("t"), B("k"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "v");
  EXPECT_GT(store.nodes->size(), 0u);
}

TEST(OpenFile, CreatingOverAnExistingFileOpensItUntouchedWithoutATemporary) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  {
    auto made = open_database_file(path, {});
    ASSERT_TRUE(made);
    put_and_commit(*made, "k", "v");
  }
  // The snapshot is taken after the block has released its handle, so nothing is still open that
  // could change the file.
  const auto before = read_all(path);
  // A directory in which nothing new can be made: an existing file still opens.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  // The result is checked only after the mode is restored. An ASSERT that returned earlier would
  // leave a directory whose entries cannot be removed.
  auto opened = open_database_file(path, {});
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(read_all(path), before);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(OpenFile, ANewFileIsOnePageOfTheAskedFormat) {
  testing::ScratchDir dir;
  for (bool upgrade : {true, false}) {
    OpenOptions options;
    options.upgrade_format = upgrade;
    const std::string path = dir.file(upgrade ? "six" : "five");
    auto made = open_database_file(path, options);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ((*made)->header().format_version, upgrade ? 6u : 5u);
    auto bytes = read_all(path);
    ASSERT_EQ(bytes.size(), 4096u);
    // Bytes 128 to 191 are where an upgrade leaves its copy of the first 64 bytes, as the upgrade
    // test checks; a new file holds zeros there in both formats.
    for (size_t i = 128; i < 192; ++i) ASSERT_EQ(bytes[i], 0);
  }
  // One entry for each of the two databases: neither creation left a temporary.
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(OpenFile, TheFirstOpenerUpgradesAFormatFiveFile) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  OpenOptions five;
  five.upgrade_format = false;
  {
    auto made = open_database_file(path, five);
    ASSERT_TRUE(made);
    put_and_commit(*made, "k", "v");
  }
  {
    // The block before released the file, so this is again a first opener. With upgrading turned
    // off it must leave version 5 alone.
    auto kept = open_database_file(path, five);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)->header().format_version, 5u);
  }
  auto upgraded = open_database_file(path, {});
  ASSERT_TRUE(upgraded);
  EXPECT_EQ((*upgraded)->header().format_version, 6u);
  // The header above is the instance's view in memory; these bytes show that the upgrade reached
  // the file.
  auto bytes = read_all(path);
  EXPECT_EQ(load_u32_le(bytes.data() + 8), 6u);
  // The first 64 bytes, with the version at byte 8 among them, stand again from byte 128.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 64, bytes.begin() + 128));
  auto read = ReadTxn::begin(*upgraded);
  ASSERT_TRUE(read);
  EXPECT_EQ(**(*read)->get(B("t"), B("k")), std::vector<uint8_t>{'v'});
}

TEST(OpenFile, WithoutLinksTheFileIsCreatedInPlaceAndComplete) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  set_publish_without_links_for_testing(true);
  auto made = open_database_file(path, with_password("pw"));
  // The switch outlives the open, so it is turned back before the first ASSERT; a failure there
  // would otherwise leave it on for later tests.
  set_publish_without_links_for_testing(false);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(read_all(path).size(), 4096u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
  put_and_commit(*made, "k", "v");
  // Dropping the only handle makes the next open take the key from the file, which proves that the
  // file created in place is complete.
  made->reset();
  auto reopened = open_database_file(path, with_password("pw"));
  ASSERT_TRUE(reopened) << reopened.error().text();
}

TEST(OpenFile, APathThatNamesNoFileIsRefused) {
  testing::ScratchDir dir;
  // The trailing slash makes the path name the directory itself, with no file name after it.
  auto r = open_database_file(dir.path() + "/", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code_string(), "IO");
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

TEST(CreateDatabaseFile, FillsATemporaryThatPublishFileGivesItsName) {
  testing::ScratchDir dir;
  const std::string target = dir.file("copy");
  OpenOptions options;
  options.set_key(std::vector<uint8_t>(32, 7));
  auto image = make_new_file_image(target, options);
  ASSERT_TRUE(image);
  CommitRecord record = first_commit_record();
  // Copies the 128 bytes from offset 640 of the image's page into the commit record, so the
  // created file carries the key block that was made for this key. The data key passed below comes
  // from the same image and must stay paired with it.
  record.key_block = *reinterpret_cast<const std::array<uint8_t, 128>*>(image->page.data() + 512 + 128);
  auto created = create_database_file(target, image->header, record, &*image->data_key);
  ASSERT_TRUE(created) << created.error().text();
  // The temporary's name extends the target's, so it lies in the same directory.
  EXPECT_TRUE(created->temporary.starts_with(target + "."));
  {
    auto txn = WriteTxn::begin(created->instance);
    ASSERT_TRUE(txn) << txn.error().text();
    ASSERT_TRUE((*txn)->put(B("t"), B("k"), B("v")));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  // The instance is let go before the file gets its final name, so the open below starts from the
  // published file.
  created->instance.reset();
  ASSERT_TRUE(publish_file(created->temporary, target));
  EXPECT_FALSE(std::filesystem::exists(created->temporary));
  auto opened = open_database_file(target, options);
  ASSERT_TRUE(opened) << opened.error().text();
  auto read = ReadTxn::begin(*opened);
  EXPECT_EQ(**(*read)->get(B("t"), B("k")), std::vector<uint8_t>{'v'});
}

}  // namespace
}  // namespace tamsor
