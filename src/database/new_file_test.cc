/*
 * Exercises the file-level helpers on real files in a scratch directory: path and file system
 * checks, creating and writing a new file, publishing it under its final name, and copying.
 * Failures are produced for real where that is possible, by a size limit in a child process or a
 * missing source, and otherwise through the testing hooks. The hook that turns links off stays set
 * until it is cleared, so tests that use it switch it back for those that follow.
 */
#include "database/new_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <format>
#include <fstream>
#include <vector>

#include "database/file_system.h"
#include "database/publish.h"
#include "storage/db_file.h"
#include "support/test_paths.h"

namespace tamsor {
namespace {

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as empty,
  // so comparing against a non-empty pattern also proves that the file exists.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Opening this way truncates, so a shorter content leaves no tail of an earlier one.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // i * 31 alone repeats every 256 bytes, which would hide swapped blocks; the i >> 9 term shifts
  // each 512-byte block by one. With seed 3, byte 0 is 3, byte 1 is 34 and byte 512 is 4. The
  // whole sequence repeats only after 131072 bytes, more than any test here writes.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

TEST(ParentDirectory, NamesTheDirectoryThatHoldsAPath) {
  // Doubled slashes before the name are dropped with it, but the root keeps its one slash.
  const std::pair<const char*, const char*> cases[] = {
      {"db", "."}, {"a/db", "a"}, {"/db", "/"}, {"a//db", "a"}, {"/x/y/db", "/x/y"}, {"//db", "/"},
  };
  for (auto [path, dir] : cases) EXPECT_EQ(parent_directory_of(path), dir) << path;
}

TEST(NetworkFileSystem, KnowsTheNetworkMagicNumbers) {
  for (uint64_t magic :
       {0x6969ull, 0x517Bull, 0xFE534D42ull, 0xFF534D42ull, 0x564Cull, 0x5346414Full, 0x6B414653ull, 0x73757245ull}) {
    EXPECT_TRUE(is_network_file_system_type(magic)) << std::hex << magic;
  }
  for (uint64_t magic : {0x01021994ull /* tmpfs */, 0xEF53ull /* ext4 */, 0x9123683Eull /* btrfs */, 0ull}) {
    EXPECT_FALSE(is_network_file_system_type(magic)) << std::hex << magic;
  }
}

TEST(NetworkFileSystem, LocalDirectoriesAndFilesAreNotNetwork) {
  testing::ScratchDir dir;
  // A database about to be created has no file yet, so the question must have an answer for a
  // missing name too.
  EXPECT_FALSE(is_network_file_system(dir.file("missing")));
  write_all(dir.file("f"), {1, 2, 3});
  UniqueFd fd(::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_FALSE(is_network_file_system(dir.file("f"), fd.get()));
  // A directory that cannot be opened counts as local.
  EXPECT_FALSE(is_network_file_system(dir.file("no/such/dir/f")));
}

TEST(OpenExistingFile, MissingFileIsNotFoundAndOtherFailuresAreIo) {
  testing::ScratchDir dir;
  auto missing = open_existing_file(dir.file("db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(missing.error().text(), "no database exists at `" + dir.file("db") + "`");

  // Something does exist at this path, so the failure must not be reported as a missing database.
  auto directory = open_existing_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code(), ErrorCode::Io);
  EXPECT_NE(directory.error().text().find(dir.path()), std::string::npos);

  write_all(dir.file("db"), {7});
  auto opened = open_existing_file(dir.file("db"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->valid());
}

TEST(TemporaryPath, SitsBesideTheTargetWithAHexSuffix) {
  // Short suffixes are padded to sixteen digits, which keeps the length of the name fixed.
  EXPECT_EQ(*temporary_path_with_suffix("db", 0xff), "db.00000000000000ff.new");
  EXPECT_EQ(*temporary_path_with_suffix("/a/b/db.tamsor", 0x0123456789abcdefull),
            "/a/b/db.tamsor.0123456789abcdef.new");
  for (const char* no_file : {"", "dir/", "/", "dir/..", "..", ".", "dir/."}) {
    auto r = temporary_path_with_suffix(no_file, 1);
    ASSERT_FALSE(r) << no_file;
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(r.error().text(), "the path names no file");
  }
}

TEST(TemporaryPath, DrawsAFreshSuffixEachTime) {
  auto a = temporary_path("/d/db"), b = temporary_path("/d/db");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), std::string("/d/db.0123456789abcdef.new").size());
  EXPECT_TRUE(a->starts_with("/d/db.") && a->ends_with(".new"));
  // "/d/db." is six characters long, so the suffix is the sixteen from index 6.
  for (char c : a->substr(6, 16)) EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << *a;
  EXPECT_EQ(temporary_path("/d/").error().text(), "the path names no file");
}

TEST(WriteNewFile, WritesExactlyTheBytesAndNeverReplaces) {
  testing::ScratchDir dir;
  auto page = pattern(4096, 3);
  ASSERT_TRUE(write_new_file(dir.file("t"), page));
  EXPECT_EQ(read_all(dir.file("t")), page);

  // Differs in both length and content, so truncating or overwriting the first file would show in
  // the read below.
  auto again = write_new_file(dir.file("t"), pattern(10, 9));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(read_all(dir.file("t")), page);
}

TEST(WriteNewFile, RemovesAFileWhoseWriteFailed) {
  testing::ScratchDir dir;
  std::string path = dir.file("t");
  // A child with a file-size limit below one page: its write fails with EFBIG.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ would kill the child by default; once it is ignored, the write past the limit returns
  // EFBIG instead.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code carries the result to the parent: 0 for the expected EFBIG, 1 if the write
    // succeeded, 2 for another error. _exit skips the exit handlers and buffers inherited from the
    // test runner.
    auto r = write_new_file(path, pattern(4096, 1));
    ::_exit(r ? 1 : (r.error().os_errno() == EFBIG ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child removed the file itself, and the parent sees the same directory.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WriteFirstPage, FillsAnEmptyFile) {
  testing::ScratchDir dir;
  int fd = ::open(dir.file("db").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  auto file = DbFile::from_fd(fd);
  auto page = pattern(4096, 5);
  ASSERT_TRUE(write_first_page(*file, dir.file("db"), page));
  EXPECT_EQ(read_all(dir.file("db")), page);
}

TEST(Publish, LinksTheNewFileAndNeverReplacesAnExistingOne) {
  testing::ScratchDir dir;
  auto fresh = pattern(4096, 1), old = pattern(4096, 2);
  write_all(dir.file("t1"), fresh);
  EXPECT_EQ(publish_without_replacing(dir.file("t1"), dir.file("db")), PublishOutcome::Published);
  EXPECT_EQ(read_all(dir.file("db")), fresh);

  write_all(dir.file("t2"), old);
  // A taken name is told apart from a link that could not be made, because only the second lets a
  // caller try another way.
  EXPECT_EQ(publish_without_replacing(dir.file("t2"), dir.file("db")), PublishOutcome::TargetExists);
  EXPECT_EQ(read_all(dir.file("db")), fresh);

  // With links off, this function reports NotPublished and creates nothing; it is publish_file
  // that still succeeds without links, as the next test shows.
  set_publish_without_links_for_testing(true);
  EXPECT_EQ(publish_without_replacing(dir.file("t2"), dir.file("db2")), PublishOutcome::NotPublished);
  set_publish_without_links_for_testing(false);
  EXPECT_FALSE(std::filesystem::exists(dir.file("db2")));
}

TEST(PublishFile, GivesTheFileItsNameAndRemovesTheTemporary) {
  testing::ScratchDir dir;
  // Each round writes the temporary anew, since publishing removes it, and uses its own target and
  // seed so that one round's file cannot pass for the other's.
  for (bool links : {true, false}) {
    set_publish_without_links_for_testing(!links);
    auto fresh = pattern(3 * 4096, links ? 1 : 2);
    std::string target = dir.file(links ? "linked" : "copied");
    write_all(dir.file("tmp"), fresh);
    ASSERT_TRUE(publish_file(dir.file("tmp"), target)) << links;
    EXPECT_EQ(read_all(target), fresh);
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmp")));
  }
  set_publish_without_links_for_testing(false);
}

TEST(PublishFile, NeverReplacesAnExistingTarget) {
  testing::ScratchDir dir;
  auto old = pattern(4096, 7);
  write_all(dir.file("db"), old);
  for (bool links : {true, false}) {
    set_publish_without_links_for_testing(!links);
    write_all(dir.file("tmp"), pattern(4096, 8));
    auto r = publish_file(dir.file("tmp"), dir.file("db"));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().code(), ErrorCode::Io);
    // write_database_at's "exists already" message depends on this kind, and on publishing never
    // reporting its own leftover file this way.
    EXPECT_EQ(r.error().as<err::Io>()->io.kind(), IoKind::AlreadyExists);
    EXPECT_EQ(r.error().as<err::Io>()->path, dir.file("db"));
    EXPECT_EQ(read_all(dir.file("db")), old);
    // The temporary goes even on refusal: callers give up its name before the call and will not
    // unlink it themselves.
    EXPECT_FALSE(std::filesystem::exists(dir.file("tmp")));
  }
  set_publish_without_links_for_testing(false);
}

TEST(PublishFile, AFailedCopyLeavesNoPartialTarget) {
  testing::ScratchDir dir;
  set_publish_without_links_for_testing(true);
  // The source never existed and links are off, so the failure comes from the copying path.
  auto r = publish_file(dir.file("vanished"), dir.file("db"));
  set_publish_without_links_for_testing(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_FALSE(std::filesystem::exists(dir.file("db")));
}

// The directory's sync fails after the new file got the target's name, so
// publishing takes that file away again; but when another file has taken the
// target's place meanwhile, that file is not this call's to remove.
TEST(PublishFile, AFailedDirectorySyncTakesAwayItsOwnFileAndNoOtherOne) {
  testing::ScratchDir dir;
  const std::string target = dir.file("db");
  const auto mine = pattern(2 * 4096, 3), theirs = pattern(4096, 4);
  for (bool links : {true, false}) {
    for (bool replaced : {false, true}) {
      SCOPED_TRACE(std::format("{}, {}", links ? "linked" : "copied", replaced ? "replaced" : "left alone"));
      // The replaced round leaves the other file at the target, which would make the next publish
      // stop at an existing name; removing a missing file is harmless.
      std::filesystem::remove(target);
      set_publish_without_links_for_testing(!links);
      write_all(dir.file("tmp"), mine);
      // The callback runs once the target has its new name and before publishing cleans up, which
      // is the moment for another file to slip in.
      fail_directory_syncs_for_testing(EIO, 1, [&] {
        if (!replaced) return;
        EXPECT_EQ(read_all(target), mine);
        write_all(dir.file("theirs"), theirs);
        // A rename puts a different file under the name, where writing into the target would have
        // changed this call's own file.
        EXPECT_EQ(::rename(dir.file("theirs").c_str(), target.c_str()), 0);
      });
      auto r = publish_file(dir.file("tmp"), target);
      set_publish_without_links_for_testing(false);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), std::format("I/O error on `{}`: Input/output error (os error 5)", target));
      EXPECT_FALSE(std::filesystem::exists(dir.file("tmp")));
      if (replaced) {
        EXPECT_EQ(read_all(target), theirs);
      } else {
        EXPECT_FALSE(std::filesystem::exists(target));
      }
    }
  }
}

TEST(CopyFileContents, CopiesEveryByteByEitherMethod) {
  testing::ScratchDir dir;
  // Covers no bytes at all, a single byte, whole pages, and a size that ends inside a page: 100000
  // is 24 pages of 4096 and 1696 bytes more.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8192}, size_t{100000}}) {
    for (CopyMethod method : {CopyMethod::Best, CopyMethod::ReadWrite}) {
      auto bytes = pattern(size, static_cast<uint8_t>(size));
      write_all(dir.file("src"), bytes);
      // The destination is opened with O_EXCL below, which would fail on the file left by the
      // round before.
      std::filesystem::remove(dir.file("dst"));
      UniqueFd from(::open(dir.file("src").c_str(), O_RDONLY | O_CLOEXEC));
      UniqueFd to(::open(dir.file("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      ASSERT_TRUE(from.valid() && to.valid());
      ASSERT_TRUE(copy_file_contents(from.get(), to.get(), method));
      to.reset();
      EXPECT_EQ(read_all(dir.file("dst")), bytes) << size;
    }
  }
}

}  // namespace
}  // namespace tamsor
