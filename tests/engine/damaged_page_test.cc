// A page of a committed tree damaged on disk, read back by a new instance
// whose cache is cold: every read that reaches the page reports it by
// number, and reads elsewhere in the tree are unaffected.
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <fstream>
#include <string>
#include <vector>

#include "database/open_file.h"
#include "support/test_paths.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

ByteView B(std::string_view s) { return as_bytes(s); }
std::string key_of(int i) { return std::format("key{:06}", i); }
std::string value_of(int i) { return std::format("value of {:06} ", i) + std::string(80, 'v'); }

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

TEST(DamagedPage, AColdReadReportsTheDamagedPageByNumber) {
  testing::ScratchDir dir;
  const std::string path = dir.file("db");
  {
    auto opened = open_database_file(path, {});
    ASSERT_TRUE(opened) << opened.error().text();
    auto txn = WriteTxn::begin(*opened);
    ASSERT_TRUE(txn) << txn.error().text();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE((*txn)->put(B("t"), B(key_of(i)), B(value_of(i))));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }  // the last handle: the instance and its cache go

  // A plain file keeps the entries readable: find the leaf that holds the
  // key's value and change one byte of that value.
  std::vector<char> bytes = read_file(path);
  const std::string target = key_of(1000);
  const std::string value = value_of(1000);
  auto at = std::search(bytes.begin(), bytes.end(), value.begin(), value.end());
  ASSERT_NE(at, bytes.end());
  const uint64_t offset = uint64_t(at - bytes.begin()) + 30;
  const uint64_t page = offset / 4096;
  ASSERT_EQ(std::search(at + 1, bytes.end(), value.begin(), value.end()), bytes.end()) << "one copy of the value";
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(offset));
    out.put('X');
  }

  auto opened = open_database_file(path, {});
  ASSERT_TRUE(opened) << opened.error().text();
  auto read = ReadTxn::begin(*opened);
  ASSERT_TRUE(read) << read.error().text();
  const std::string expected = std::format("`{}` is damaged: page {} fails its check", path, page);
  auto got = (*read)->get(B("t"), B(target));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::Corrupted);
  EXPECT_EQ(got.error().text(), expected);

  // A scan stops at the page with the same report; a key of another leaf
  // still reads.
  auto cursor = (*read)->range(B("t"), KeyBound::unbounded(), KeyBound::unbounded(), false);
  ASSERT_TRUE(cursor && *cursor);
  int seen = 0;
  for (;;) {
    auto item = (*cursor)->next();
    if (!item) {
      EXPECT_EQ(item.error().text(), expected);
      break;
    }
    ASSERT_TRUE(*item) << "the scan passed the damaged page";
    ++seen;
  }
  EXPECT_LT(seen, 1000);
  auto elsewhere = (*read)->get(B("t"), B(key_of(0)));
  ASSERT_TRUE(elsewhere) << elsewhere.error().text();
  ASSERT_TRUE(*elsewhere);
  EXPECT_EQ(std::string((*elsewhere)->begin(), (*elsewhere)->end()), value_of(0));
}

}  // namespace
}  // namespace tamsor
