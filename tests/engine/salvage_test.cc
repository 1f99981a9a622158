// Salvage: a sound file comes through whole; a damaged one, whatever the
// damage, gives a file that opens and checks clean, holds no object that was
// never committed, and leaves the source untouched.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <filesystem>
#include <format>
#include <map>
#include <random>
#include <set>

#include "support/instance_teardown.h"
#include "support/integrity_fixture.h"
#include "database/instance_registry.h"
#include "format/object/counter.h"
#include "format/checksum.h"
#include "support/page_damage.h"
#include "support/test_paths.h"
#include "tools/check.h"
#include "tools/salvage.h"
#include "tools/salvage_source.h"

namespace tamsor {
namespace {

using namespace testing;

// The tests build a small shop database in an inner scope, so that it is closed before its file is
// read or damaged, then salvage it to a second path in the same scratch directory. The result is
// judged three ways: by the counts in the report, by record_entries compared with what the source
// held, and by check_database run on the target. Damage is addressed by byte offset, page number
// times this size, which holds for files of 4096-byte pages; the test that asks for 8192 does no
// arithmetic with it.
constexpr uint32_t kPage = 4096;
using Entries = std::set<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

// Every entry of every "\0rec/" tree, by tree name.
std::map<std::string, Entries> record_entries(const std::string& path) {
  // A file that does not open is recorded as a failure and gives an empty map, so the caller goes
  // on and its own comparison may fail as well.
  std::map<std::string, Entries> out;
  auto instance = open_database_file(path, OpenOptions());
  EXPECT_TRUE(instance) << instance.error().text();
  if (!instance) return out;
  auto read = ReadTxn::begin(*instance);
  // The catalog has one entry per tree with the tree's name as key, so an unbounded walk from the
  // root in this transaction's record lists the trees of that one commit.
  auto catalog = Cursor::range((*instance)->store(), kCatalogTreeId, (*read)->record().catalog_root,
                               KeyBound::unbounded(), KeyBound::unbounded(), false);
  std::vector<std::string> names;
  while (auto item = catalog->next()) {
    // The loop condition ends the walk on an error, this test at the end of the catalog.
    if (!*item) break;
    std::string name((*item)->key.begin(), (*item)->key.end());
    if (name.starts_with(kRecordTreePrefix)) names.push_back(name);
  }
  auto contents = tree_contents(**read, names);
  EXPECT_TRUE(contents);
  // Sets make the comparison independent of the order in which entries are read, and let a test
  // ask whether a single key and value pair was ever stored.
  for (auto& [name, entries] : *contents) out[name] = Entries(entries.begin(), entries.end());
  return out;
}

void copy_file(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Counts what a test left in its directory, to show that no temporary file stays. is_regular_file
// follows a link and is false for one that leads nowhere, so is_symlink is asked too; a link to a
// regular file still counts once.
size_t files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() || e.is_symlink();
  return n;
}

// Opens with no key or password, so the tests of encrypted targets open theirs by hand. A failure
// to open or check is recorded here and returns an empty report, whose empty problem list then
// means nothing by itself.
CheckReport check_target(const std::string& path) {
  auto instance = open_database_file(path, OpenOptions());
  EXPECT_TRUE(instance) << instance.error().text();
  if (!instance) return {};
  auto report = check_database(*instance);
  EXPECT_TRUE(report);
  return report ? *report : CheckReport{};
}

TEST(Salvage, ASoundFileComesThroughWhole) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  {
    Database db = open_shop(source);
    ASSERT_TRUE(fill_shop(db, 1, 250));
    ASSERT_TRUE(remove_items(db, {4, 5, 6}));
  }
  // Taken before record_entries opens the file, so the later comparison covers that open as well
  // as the salvage.
  const auto before = read_file_bytes(source);
  const auto records = record_entries(source);
  auto report = salvage_database(source, dir.file("copy"), {});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(read_file_bytes(source), before);
  EXPECT_TRUE(report->commit_id.has_value());
  EXPECT_EQ(report->pages_unread, 0u);
  EXPECT_EQ(report->objects_dropped, 0u);
  EXPECT_EQ(report->values_lost, 0u);
  EXPECT_EQ(report->pages_damaged, 0u);
  // Page 0 is not scanned: a file of 10 pages counts 9.
  EXPECT_EQ(report->pages_scanned, before.size() / kPage - 1);
  EXPECT_EQ(report->trees, 6u);  // meta, two record trees, three index trees
  EXPECT_EQ(report->bytes, std::filesystem::file_size(dir.file("copy")));
  // Only record trees are compared entry by entry; the index trees are left to the check below.
  EXPECT_EQ(record_entries(dir.file("copy")), records);
  CheckReport check = check_target(dir.file("copy"));
  EXPECT_TRUE(check.problems.empty()) << describe(check);
  // 250 items and 250 users, less the 3 removed items.
  EXPECT_EQ(check.objects_checked, 497u);
  // The target opens with the declared schema as it is.
  Database again = open_shop(dir.file("copy"));
  EXPECT_TRUE(again.schema);
}

TEST(Salvage, ArgumentsTargetsAndHolds) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  {
    Database db = open_shop(source);
  }
  SalvageArguments both;
  std::vector<uint8_t> key(32, 1);
  both.key = ByteView(key);
  both.password = as_bytes(std::string_view("pw"));
  // The source is missing and the target exists, yet the error is about the arguments: they are
  // judged before either path is.
  auto r = salvage_database(dir.file("missing"), source, both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "give a key or a password, not both");

  // A link that leads nowhere looks absent to a test that follows links. It must still count as an
  // existing target.
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
  for (const std::string& target : {source, dir.file("dangling")}) {
    r = salvage_database(source, target, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::format("`{}` exists already, and salvage never replaces a file", target));
  }
  // From here on the target name is free, so the refusals come from the source or the key and not
  // from the target.
  r = salvage_database(dir.file("missing"), dir.file("t"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotFound);

  SalvageArguments with_key;
  with_key.key = ByteView(key);
  r = salvage_database(source, dir.file("t"), with_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::format("`{}` is not encrypted, so it cannot be salvaged with a key", source));

  {
    // An open file is busy for salvage at once, without waiting the busy
    // timeout.
    Database db = open_shop(source);
    SalvageArguments patient;
    // The timeout is twice the limit measured below. Had salvage waited it out, the call would
    // take at least 2 * kEventually and fail the check against one.
    patient.busy_timeout = 2 * testing::kEventually;
    auto start = std::chrono::steady_clock::now();
    r = salvage_database(source, dir.file("t"), patient);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Busy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kEventually);
  }
  // The next block must get hold of the file at its first try, so the instance just closed has to
  // be fully gone.
  wait_for_teardown(source);
  {
    // While salvage holds a file, opens and other salvages of it are busy.
    OpenOptions options;
    // The hold lasts to the end of this block. Both attempts below run while it is alive, and the
    // open after the block shows that it was given up.
    auto hold = open_salvage_source(source, options);
    ASSERT_TRUE(hold) << hold.error().text();
    auto opened = open_database_file(source, OpenOptions());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), ErrorCode::Busy);
    r = salvage_database(source, dir.file("t"), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Busy);
  }
  EXPECT_TRUE(open_database_file(source, OpenOptions()));
  // The two are the source and the dangling link, so none of the refused calls created the target
  // either.
  EXPECT_EQ(files_in(dir.path()), 2u) << "no temporary file is left behind";
}

TEST(Salvage, AnEncryptedFileSalvagesWithItsKey) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  std::vector<uint8_t> key(32, 9);
  {
    OpenOptions options = scenario_options(shop_schema());
    options.set_key(key);
    Database db = open_shop(source, options);
    ASSERT_TRUE(fill_shop(db, 1, 80));
  }
  // Without a key an encrypted file is refused with its own error code and not treated as a
  // damaged one.
  auto r = salvage_database(source, dir.file("t0"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::KeyRequired);
  SalvageArguments arguments;
  arguments.key = ByteView(key);
  r = salvage_database(source, dir.file("t"), arguments);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pages_unread, 0u);
  OpenOptions options;
  options.set_key(key);
  // The source's key opens the target, so salvage wrote the new file under the same key.
  auto target = open_database_file(dir.file("t"), options);
  ASSERT_TRUE(target) << target.error().text();
  auto check = check_database(*target);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->problems.empty()) << describe(*check);
  // 80 items and 80 users.
  EXPECT_EQ(check->objects_checked, 160u);
}

TEST(Salvage, APasswordFileSalvagesWithItsPasswordAndTheTargetOpensWithIt) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  const std::string_view password = "correct horse";
  OpenOptions options = scenario_options(shop_schema());
  options.password_hashing = PasswordHashing{256, 1, 1};  // cheap: the file is opened several times
  options.set_password(as_bytes(password));
  {
    Database db = open_shop(source, options);
    ASSERT_TRUE(fill_shop(db, 1, 120));
    ASSERT_TRUE(remove_items(db, {2, 3, 50}));
  }
  const auto before = read_file_bytes(source);

  SalvageArguments wrong;
  wrong.password = as_bytes(std::string_view("wrong horse"));
  // A wrong password must not pass for damage: every page would then look unreadable and an empty
  // target might be written. The call fails before a target appears.
  auto r = salvage_database(source, dir.file("t0"), wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::WrongKey) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir.file("t0")));

  SalvageArguments arguments;
  arguments.password = as_bytes(password);
  r = salvage_database(source, dir.file("t"), arguments);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file_bytes(source), before);
  EXPECT_EQ(r->pages_unread, 0u);
  EXPECT_EQ(r->pages_damaged, 0u);
  EXPECT_EQ(r->objects_dropped, 0u);
  EXPECT_EQ(r->trees, 6u);

  // The target keeps the source's key block: the same password opens it,
  // and nothing opens it without one.
  EXPECT_EQ(open_database_file(dir.file("t"), OpenOptions()).error().code(), ErrorCode::KeyRequired);
  OpenOptions reopen;
  reopen.set_password(as_bytes(password));
  auto target = open_database_file(dir.file("t"), reopen);
  ASSERT_TRUE(target) << target.error().text();
  auto check = check_database(*target);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->problems.empty()) << describe(*check);
  // 120 items and 120 users, less the 3 removed items.
  EXPECT_EQ(check->objects_checked, 237u);
}

TEST(Salvage, RecordsWhoseMacFailsAreSkipped) {
  ScratchDir dir;
  std::vector<uint8_t> key(32, 5);
  const std::string pristine = dir.file("db");
  std::vector<CommitId> commits;  // newest first
  {
    OpenOptions options = scenario_options(shop_schema());
    options.set_key(key);
    Database db = open_shop(pristine, options);
    // Fills 1 to 60, 61 to 80 and 81 to 100, and notes the published commit after each. Inserting
    // at the front leaves the commit of the last fill at index 0 and the one before it at index 1.
    for (int64_t first : {1, 61, 81}) {
      ASSERT_TRUE(fill_shop(db, first, first + 19 + (first == 1 ? 40 : 0)));
      commits.insert(commits.begin(), published_record(pristine).commit_id);
    }
  }
  SalvageArguments arguments;
  arguments.key = ByteView(key);
  // A record whose MAC no longer matches, its checksum made right again:
  // only the MAC tells it from a sound one.
  auto break_mac = [](const std::string& path, uint8_t slot) {
    auto raw = read_bytes_at(path, commit_slot_offset(slot), kCommitRecordSize);
    auto decoded = CommitRecord::decode(slot, raw);
    // Each slot must hold a record that decodes, or there would be no MAC to break. The assertion
    // leaves only this lambda, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(decoded && *decoded);
    CommitRecord record = **decoded;
    // One flipped bit is enough, and it leaves the other fields, the roots among them, as they
    // were.
    record.mac[0] ^= 1;
    write_bytes_at(path, commit_slot_offset(slot), record.encode(slot));
  };

  // The published record broken: the next older one is the newest usable.
  {
    const std::string source = dir.file("newest");
    copy_file(pristine, source);
    // The slot is looked up in the copy before it is changed, while the newest record there is
    // still the published one.
    ASSERT_NO_FATAL_FAILURE(break_mac(source, published_slot(source)));
    auto r = salvage_database(source, dir.file("t-newest"), arguments);
    ASSERT_TRUE(r) << r.error().text();
    // Index 1 is the state with objects 1 to 80; the third fill belongs to the record that was
    // rejected.
    EXPECT_EQ(r->commit_id, commits[1]);
    OpenOptions reopen;
    reopen.set_key(key);
    auto target = open_database_file(dir.file("t-newest"), reopen);
    ASSERT_TRUE(target) << target.error().text();
    auto check = check_database(*target);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->problems.empty()) << describe(*check);
  }
  // Every record broken: none is kept, and the catalog comes from the scan.
  {
    const std::string source = dir.file("all");
    copy_file(pristine, source);
    for (uint8_t slot = 0; slot < kCommitSlotCount; ++slot) ASSERT_NO_FATAL_FAILURE(break_mac(source, slot));
    auto r = salvage_database(source, dir.file("t-all"), arguments);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->commit_id, std::nullopt);
    OpenOptions reopen;
    reopen.set_key(key);
    auto target = open_database_file(dir.file("t-all"), reopen);
    ASSERT_TRUE(target) << target.error().text();
    auto check = check_database(*target);
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->problems.empty()) << describe(*check);
    // An empty target would also check clean, so this shows that the scan really brought objects
    // back.
    EXPECT_GT(check->objects_checked, 0u);
  }
}

TEST(Salvage, RandomDamageNeverInventsAnObject) {
  ScratchDir dir;
  const std::string base = dir.file("base");
  // Holds the union of two committed states, before and after the removals. An object removed by
  // the later commit may still lie in an old page and come back, which is allowed; only an entry
  // found in neither state counts as invented.
  std::map<std::string, Entries> committed;
  {
    Database db = open_shop(base);
    ASSERT_TRUE(fill_shop(db, 1, 300));
    // Closes the database so that the first state is read back from the file before the removals
    // change it.
    db = {};
    committed = record_entries(base);
    db = open_shop(base);
    ASSERT_TRUE(remove_items(db, {7, 8, 9, 50, 51, 52, 53, 54}));
    ASSERT_TRUE(fill_shop(db, 301, 330, true));
  }
  // Adds to the sets and does not replace them, so the removed items stay among the permitted
  // entries.
  for (auto& [name, entries] : record_entries(base)) committed[name].insert(entries.begin(), entries.end());
  const uint64_t pages = std::filesystem::file_size(base) / kPage;

  const uint64_t kRounds = 40;
  for (uint64_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(std::format("round {}", round));
    // The round number is the seed, so the number in the trace is enough to repeat a failing
    // round's damage.
    std::mt19937_64 rng(round);
    const std::string source = dir.file(std::format("s{}", round));
    const std::string target = dir.file(std::format("t{}", round));
    copy_file(base, source);
    const int damages = 1 + int(rng() % 4);
    for (int d = 0; d < damages; ++d) {
      // Between 1 and pages - 1: with 100 pages the remainder is 0 to 98 and the page 1 to 99.
      // Page 0 is hit only by the cases that aim at the header or a commit slot.
      const PageNo page = 1 + rng() % (pages - 1);
      switch (rng() % 7) {
        case 0: zero_page(source, page, kPage); break;
        case 1: flip_page_bit(source, page, kPage); break;
        case 2: tear_page(source, page, kPage); break;
        case 3: lose_header_copy(source); break;
        case 4: zero_commit_slot(source, uint8_t(rng() % 3)); break;
        // An offset of 0 to 4095 inside the page and a bit of 0 to 7, so this can strike any byte
        // of the page, its seal included.
        case 5: flip_bit(source, page * kPage + rng() % kPage, int(rng() % 8)); break;
        case 6: lose_header(source); break;
      }
    }
    // Read after the damage, since salvage must leave the damaged bytes as it found them.
    const auto before = read_file_bytes(source);
    auto report = salvage_database(source, target, {});
    EXPECT_EQ(read_file_bytes(source), before) << "the source was written";
    // However the damages combine, salvage has to deliver a file; an error is a failure of the
    // round, and the next round still runs.
    if (!report) {
      ADD_FAILURE() << report.error().text();
      continue;
    }
    CheckReport check = check_target(target);
    EXPECT_TRUE(check.problems.empty()) << describe(check);
    for (const auto& [name, entries] : record_entries(target)) {
      // Indexing the map with an unknown tree name gives an empty set, so entries in a tree that
      // was never committed fail here too.
      for (const auto& entry : entries) EXPECT_TRUE(committed[name].contains(entry)) << "an invented object";
    }
    std::filesystem::remove(source);
    std::filesystem::remove(target);
  }
  // Only the base is left: each good round removes its own two files, so anything more is a
  // temporary file or the remains of a failed round.
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(Salvage, ABranchNamingOneChildManyTimesFinishesQuickly) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  TreePages items;
  std::optional<TreeDescriptor> descriptor;
  CommitRecord record;
  std::string label;
  {
    Database db = open_shop(source);
    ASSERT_TRUE(fill_shop(db, 1, 400));
    label = record_tree_name(shop_collection(db, "items").id).str();
    descriptor = published_descriptor(db, label);
    items = tree_pages(db.instance->store(), descriptor->tree_id, descriptor->root);
    auto read = ReadTxn::begin(db.instance);
    // Copied out while the transaction is open, because the catalog root is needed after the
    // database is closed.
    record = (*read)->record();
  }
  // The arithmetic below needs a tree of two levels, with one branch that is the root and the
  // leaves right under it.
  ASSERT_EQ(items.branches.size(), 1u);
  ASSERT_EQ(descriptor->root.page, items.branches[0]);
  const auto records = record_entries(source);
  // Every child of the root names its first child.
  const PageNo root = descriptor->root.page;
  // A parent stores the tag of its child, so a changed page is believed only if its new tag is
  // carried upward. The order is fixed: the root first, then the catalog leaf that holds the
  // root's tag, then the commit record that holds the catalog's.
  PageTag root_tag = reseal_page(source, root, kPage, [](uint8_t* page) {
    // The key count is two bytes, low byte first. A branch with n keys has n + 1 child references
    // of 32 bytes each, so with 3 keys the references 1, 2 and 3 are overwritten with reference 0.
    const uint16_t keys = uint16_t(page[node_page::kCount] | page[node_page::kCount + 1] << 8);
    for (size_t i = 1; i <= keys; ++i)
      std::memcpy(page + node_page::kContent + 32 * i, page + node_page::kContent, 32);
  });
  // The catalog leaf that names the root, then the commit record.
  const PageNo catalog_leaf = record.catalog_root.page;
  PageTag catalog_tag = reseal_page(source, catalog_leaf, kPage, [&](uint8_t* page) {
    NodeHeader header = read_node_header(page);
    NodeForm form;
    // A null result means the kind and level fit together and form has been filled in.
    ASSERT_EQ(node_form_of(page[node_page::kKind], header.level, &form), nullptr);
    for (size_t i = 0; i < header.count; ++i) {
      auto entry = decode_leaf_entry(leaf_layout_of(form), page, kPage, i);
      ASSERT_TRUE(entry);
      if (std::string_view(reinterpret_cast<const char*>(entry->key.data()), entry->key.size()) != label) continue;
      // The decoded value points into the page buffer, so writing through it changes the page that
      // is about to be sealed. The root's tag takes bytes 24 to 39 of the value.
      std::memcpy(const_cast<uint8_t*>(entry->value.bytes.data()) + 8 + 16, root_tag.data(), 16);
    }
  });
  change_published_record(source, [&](CommitRecord& r) { r.catalog_root.tag = catalog_tag; });

  auto start = std::chrono::steady_clock::now();
  auto report = salvage_database(source, dir.file("t"), {});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The first reference is good, and each further one counts as a page not read: with 5 leaves, 4.
  EXPECT_EQ(report->pages_unread, items.leaves.size() - 1);
  EXPECT_GT(report->entries_recovered, 0u);
  EXPECT_EQ(report->values_lost, 0u);
  // The stretches the branch lost come back from the scanned leaves.
  EXPECT_EQ(record_entries(dir.file("t")), records);
  CheckReport check = check_target(dir.file("t"));
  EXPECT_TRUE(check.problems.empty()) << describe(check);
}

TEST(Salvage, ObjectsAreCheckedIndexesRebuiltAndCountersRaised) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  {
    Database db = open_shop(source);
    // Everything below goes into one transaction, so the inconsistencies are committed together
    // with sound checksums and only a look at the objects themselves can find them.
    auto txn = WriteTxn::begin(db.instance, db.schema);
    const Schema& schema = db.schema->schema;
    ASSERT_TRUE(put_object(**txn, schema, "items", shop_item(41)));
    ASSERT_TRUE(put_object(**txn, schema, "items", shop_item(5)));
    // Another object with item 41's unique name: the smaller key stays.
    Value twin = shop_item(50);
    object_set_field(twin.as_object(), "name", Value::string("item-41"));
    ASSERT_TRUE(put_object(**txn, schema, "items", twin));
    // Lower than the largest key, 41, so salvage has to raise it.
    ASSERT_TRUE(put_counter(**txn, shop_collection(db, "items"), 17));
    // An object under another key than its own.
    const Collection& users = shop_collection(db, "users");
    ASSERT_TRUE(put_object(**txn, schema, "users", shop_user(1)));
    std::vector<uint8_t> pk;
    ASSERT_TRUE(encode_primary_key(users, Value::string("u1@example.org"), pk));
    auto value = (*txn)->get(record_tree_name(users.id).bytes(), pk);
    std::vector<uint8_t> other;
    ASSERT_TRUE(encode_primary_key(users, Value::string("zz"), other));
    // A plain put, without put_object, stores the user's bytes under a key that does not match the
    // one inside the value.
    ASSERT_TRUE((*txn)->put(record_tree_name(users.id).bytes(), other, **value));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  auto report = salvage_database(source, dir.file("t"), {});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->objects_dropped, 2u);  // the twin's name and the misplaced user
  auto instance = open_database_file(dir.file("t"), OpenOptions());
  ASSERT_TRUE(instance);
  auto read = ReadTxn::begin(*instance);
  auto schema = Schema::decode(**(*read)->get(as_bytes(kMetaTreeName), as_bytes(kSchemaKey)));
  ASSERT_TRUE(schema);
  const Collection* items = schema->collection_named("items");
  auto counter = (*read)->get(as_bytes(kMetaTreeName), counter_key(items->id).bytes());
  ASSERT_TRUE(counter && *counter);
  // 42 is one past the largest key that was kept. The twin with key 50 was dropped and does not
  // count, or this would be 51. The number is stored low byte first.
  EXPECT_EQ(**counter, (std::vector<uint8_t>{42, 0, 0, 0, 0, 0, 0, 0}));
  // Items 5 and 41.
  EXPECT_EQ(*(*read)->count(record_tree_name(items->id).bytes()), 2u);
  auto check = check_database(*instance);
  EXPECT_TRUE(check->problems.empty()) << describe(*check);
}

// A counter of another length than 8 bytes holds no number, whatever its
// first bytes say: salvage writes it again past the largest key.
TEST(Salvage, ACounterOfAnotherLengthIsWrittenAgain) {
  const AutoIncrementCounterBytes past = encode_auto_increment_counter(100);
  const std::vector<uint8_t> sound(past.begin(), past.end());
  std::vector<uint8_t> longer = sound;
  longer.push_back(0);
  // One counter of 4 bytes and one of 9. Both begin with the bytes of 100, so a reader that
  // ignored the length would keep 100, and the 42 expected below would not appear.
  for (const std::vector<uint8_t>& stored : {std::vector<uint8_t>(sound.begin(), sound.begin() + 4), longer}) {
    SCOPED_TRACE(stored.size());
    ScratchDir dir;
    const std::string source = dir.file("db");
    {
      Database db = open_shop(source);
      auto txn = WriteTxn::begin(db.instance, db.schema);
      ASSERT_TRUE(put_object(**txn, db.schema->schema, "items", shop_item(41)));
      // Put after the object, so that this value is the one the commit keeps, whatever was stored
      // under the key before.
      ASSERT_TRUE((*txn)->put(as_bytes(kMetaTreeName), counter_key(shop_collection(db, "items").id).bytes(), stored));
      ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
    }
    auto report = salvage_database(source, dir.file("t"), {});
    ASSERT_TRUE(report) << report.error().text();
    auto instance = open_database_file(dir.file("t"), OpenOptions());
    ASSERT_TRUE(instance);
    auto read = ReadTxn::begin(*instance);
    auto schema = Schema::decode(**(*read)->get(as_bytes(kMetaTreeName), as_bytes(kSchemaKey)));
    ASSERT_TRUE(schema);
    auto counter = (*read)->get(as_bytes(kMetaTreeName), counter_key(schema->collection_named("items")->id).bytes());
    ASSERT_TRUE(counter && *counter);
    // One past item 41, the only object, and 8 bytes long again.
    EXPECT_EQ(**counter, (std::vector<uint8_t>{42, 0, 0, 0, 0, 0, 0, 0}));
    auto check = check_database(*instance);
    EXPECT_TRUE(check->problems.empty()) << describe(*check);
  }
}

TEST(Salvage, AStoredSchemaThatDoesNotDecodeDropsEveryObject) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  {
    Database db = open_shop(source);
    ASSERT_TRUE(fill_shop(db, 1, 30));
    auto txn = WriteTxn::begin(db.instance);
    // Only the schema entry is replaced; the records and indexes stay intact, so what is lost
    // below is lost for want of a schema.
    ASSERT_TRUE(
        (*txn)->put(as_bytes(kMetaTreeName), as_bytes(kSchemaKey), as_bytes(std::string_view("\x01\x01\x0b", 3))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  auto report = salvage_database(source, dir.file("t"), {});
  ASSERT_TRUE(report) << report.error().text();
  // 30 items and 30 users. Salvage succeeds all the same and writes a target with no trees, not
  // even the meta tree.
  EXPECT_EQ(report->objects_dropped, 60u);
  EXPECT_EQ(report->trees, 0u);
  EXPECT_EQ(report->entries, 0u);
}

TEST(Salvage, AZeroedHeaderIsProbedForItsPageSize) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  {
    OpenOptions options = scenario_options(shop_schema());
    options.page_size = 8192;
    Database db = open_shop(source, options);
    ASSERT_TRUE(fill_shop(db, 1, 100));
  }
  // Must come before the damage, while the file still opens.
  const auto records = record_entries(source);
  // With both header copies and all three commit slots gone, nothing outside the pages states the
  // page size, and it has to be found from the pages themselves.
  lose_header(source);
  lose_header_copy(source);
  zero_commit_slot(source, 0);
  zero_commit_slot(source, 1);
  zero_commit_slot(source, 2);
  SalvageArguments with_key;
  std::vector<uint8_t> key(32, 1);
  with_key.key = ByteView(key);
  // An intact plain file answers a key with the message that it is not encrypted. Here no header
  // is left to say so, and the same call ends in NotADatabase.
  auto refused = salvage_database(source, dir.file("k"), with_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::NotADatabase);

  auto report = salvage_database(source, dir.file("t"), {});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_FALSE(report->commit_id.has_value());
  EXPECT_EQ(report->pages_unread, 0u);
  auto instance = open_database_file(dir.file("t"), OpenOptions());
  ASSERT_TRUE(instance);
  // The size found by probing is also the one the target is built with.
  EXPECT_EQ((*instance)->header().page_size, 8192u);
  // Lets go of the target before record_entries opens it by path.
  instance = {};
  EXPECT_EQ(record_entries(dir.file("t")), records);
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

// A page of the file, changed and sealed again in memory.
std::vector<uint8_t> resealed(const std::string& path, PageNo page, const std::function<void(uint8_t*)>& change) {
  auto bytes = read_bytes_at(path, page * kPage, kPage);
  change(bytes.data());
  // The last 16 bytes of a page, from offset 4080, hold a checksum of the page number and the
  // bytes before them. Sealing anew makes a changed page pass that test, so the scan has to judge
  // its kind and level; the number makes a page copied elsewhere fail it.
  Checksum128 tag = xxh3_128_after_number(page, ByteView(bytes).first(kPage - 16));
  std::memcpy(bytes.data() + kPage - 16, tag.data(), 16);
  return bytes;
}

TEST(Salvage, TheScanTellsPagesApartByKind) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  TreePages items;
  {
    Database db = open_shop(path);
    ASSERT_TRUE(fill_shop(db, 1, 400));
    auto d = published_descriptor(db, record_tree_name(shop_collection(db, "items").id).str());
    items = tree_pages(db.instance->store(), d->tree_id, d->root);
  }
  ASSERT_FALSE(items.branches.empty());
  ASSERT_FALSE(items.runs.empty());
  // The database is closed by now, as this takes hold of the file; the raw reads below still work
  // beside it.
  auto source = open_salvage_source(path, OpenOptions());
  ASSERT_TRUE(source) << source.error().text();
  const PageNo leaf = items.leaves[0];
  const PageNo branch = items.branches[0];
  const PageNo overflow = items.runs[0].first;
  // damaged is the expected count of damaged pages, recorded the expected number of leaves noted
  // for later recovery.
  struct Case {
    std::string name;
    PageNo page;
    std::vector<uint8_t> bytes;
    uint64_t damaged;
    size_t recorded;
  };
  // Only a leaf with entries is recorded. Blank pages, empty leaves, branches and overflow pages
  // are sound but give nothing, so both counts are 0. A page whose seal is right but whose kind or
  // level is impossible counts as damaged, as does a leaf offered under the next page's number.
  const std::vector<Case> cases = {
      {"a blank page", leaf, std::vector<uint8_t>(kPage, 0), 0, 0},
      {"a valid leaf", leaf, read_bytes_at(path, leaf * kPage, kPage), 0, 1},
      {"an empty valid leaf", leaf,
       resealed(path, leaf, [](uint8_t* p) { p[node_page::kCount] = p[node_page::kCount + 1] = 0; }), 0, 0},
      {"a leaf above level 0", leaf, resealed(path, leaf, [](uint8_t* p) { p[node_page::kLevel] = 1; }), 1, 0},
      {"a branch", branch, read_bytes_at(path, branch * kPage, kPage), 0, 0},
      {"a branch at level 0", branch, resealed(path, branch, [](uint8_t* p) { p[node_page::kLevel] = 0; }), 1, 0},
      {"an overflow page", overflow, read_bytes_at(path, overflow * kPage, kPage), 0, 0},
      {"a page of no kind", leaf, resealed(path, leaf, [](uint8_t* p) { p[node_page::kKind] = 9; }), 1, 0},
      {"a page at another number", leaf + 1, read_bytes_at(path, leaf * kPage, kPage), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that the counts below belong to a single page; even a blank one
    // counts as scanned.
    SalvageReport report;
    ScannedLeaves leaves;
    std::vector<uint8_t> bytes = c.bytes;
    salvage_scan_page(**source, c.page, bytes, report, leaves);
    EXPECT_EQ(report.pages_scanned, 1u);
    EXPECT_EQ(report.pages_damaged, c.damaged);
    size_t recorded = 0;
    // Leaves are grouped by tree, so the total is summed over the groups.
    for (const auto& [tree, list] : leaves) recorded += list.size();
    EXPECT_EQ(recorded, c.recorded);
  }
}

TEST(Salvage, AFileOfOnePageScansNothing) {
  ScratchDir dir;
  const std::string path = dir.file("db");
  {
    // The instance is a temporary that ends with this statement, which leaves a new file holding
    // nothing but page 0.
    ASSERT_TRUE(open_database_file(path, OpenOptions()));
  }
  ASSERT_EQ(std::filesystem::file_size(path), kPage);
  auto report = salvage_database(path, dir.file("t"), {});
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->pages_scanned, 0u);
  // A new file already carries a commit, number 1, and salvage reports it although there are no
  // trees.
  EXPECT_EQ(report->commit_id, std::optional<CommitId>(1));
  EXPECT_EQ(report->trees, 0u);
  EXPECT_TRUE(check_target(dir.file("t")).problems.empty());
}

}  // namespace
}  // namespace tamsor

namespace tamsor {
namespace {

using namespace testing;

TEST(Salvage, ATargetCreatedMeanwhileStopsThePublicationAndTheNewFileGoes) {
  ScratchDir dir;
  const std::string source = dir.file("db");
  const std::string target = dir.file("t");
  {
    Database db = open_shop(source);
    ASSERT_TRUE(fill_shop(db, 1, 600));
  }
  // Someone else creates the target as soon as salvage has written its new
  // file under the temporary name. On a busy machine salvage can publish
  // before the rival has seen that file; such a round proves nothing and is
  // run again.
  for (int round = 0; round < 100; ++round) {
    // Clears what the round before left, whether salvage or the rival wrote it; in the first round
    // there is nothing to remove, and that is no error.
    std::filesystem::remove(target);
    std::atomic<bool> done{false};
    // Polls the directory until a name ending in .new shows up, writes the target once and
    // returns. The stream is a temporary, so the four bytes are written and the file closed before
    // the thread ends.
    std::thread rival([&] {
      while (!done) {
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          if (e.path().extension() == ".new") {
            std::ofstream(target) << "mine";
            return;
          }
        }
      }
    });
    auto report = salvage_database(source, target, {});
    // Set before the join, or a rival that never saw the temporary file would poll for ever.
    done = true;
    // Joined before any check can leave the function, since destroying a thread that is still
    // joinable ends the program.
    rival.join();
    if (report) continue;
    EXPECT_EQ(report.error().text(), std::format("`{}` exists already, and salvage never replaces a file", target));
    // The rival's bytes are intact: the publishing step itself refuses an existing target, not
    // only the test made at the start.
    EXPECT_EQ(read_file_bytes(target), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(files_in(dir.path()), 2u) << "the temporary file is gone";
    return;
  }
  FAIL() << "the rival never created the target before salvage published it";
}

}  // namespace
}  // namespace tamsor
