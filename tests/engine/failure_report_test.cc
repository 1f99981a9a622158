// What a call reports when the disk fails: a call that reports failure has
// changed nothing a caller can see, or its error says what it did change.
// Every write, sync and read of a commit, a rekey, a backup, a salvage and a
// check is made to fail in turn, and the report is held against what a fresh
// open of the file finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <format>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/backup.h"
#include "database/database.h"
#include "database/file_system.h"
#include "database/new_database.h"
#include "database/open_file.h"
#include "instance/background_ref.h"
#include "storage/db_file.h"
#include "support/crash_files.h"
#include "support/forwarding_calls.h"
#include "support/eventually.h"
#include "support/instance_teardown.h"
#include "support/integrity_fixture.h"
#include "support/memory_file.h"
#include "support/page_damage.h"
#include "support/test_paths.h"
#include "support/tree_entries.h"
#include "tools/check.h"
#include "tools/salvage.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace tamsor {
namespace {

using testing::Entries;
using testing::FileCall;
using testing::MemoryFile;
using testing::put_entries;
using testing::read_entries;

ByteView B(std::string_view s) { return as_bytes(s); }

constexpr PasswordHashing kFastHashing{256, 1, 1};
const std::string kEio = "Input/output error (os error 5)";

OpenOptions with_password(std::string_view password) {
  OpenOptions options;
  options.password_hashing = kFastHashing;
  options.set_password(B(password));
  return options;
}

Entries some_entries(int n, int round) {
  Entries e;
  for (int i = 0; i < n; ++i) e[std::format("k{:04}", i)] = std::format("value {} of round {}", i, round);
  return e;
}

// An image opened as a fresh process would open it, alone.
Result<std::shared_ptr<Instance>> open_image(const std::vector<uint8_t>& image, const std::string& lock_path,
                                             const OpenOptions& options = OpenOptions()) {
  auto memory = MemoryFile::make(image);
  return open_instance(testing::alone_locks(lock_path), memory->open(), false, "mem", options, nullptr);
}

// --- commit ----------------------------------------------------------------

// Each write, sync and length call of a commit fails in turn. Whatever the
// report, a fresh open finds the commit exactly when the report allows it:
// IO says nothing was committed; SYNC_FAILED says the outcome is unknown.
TEST(FailureReport, ACommitReportsIoOnlyWhenNothingWasCommitted) {
  testing::ScratchDir dir;
  auto image = make_new_file_image("mem", OpenOptions());
  ASSERT_TRUE(image);
  const Entries first = some_entries(30, 1);
  const Entries second = some_entries(60, 2);
  std::vector<uint8_t> base;
  std::map<FileCall, uint64_t> calls;
  {
    auto memory = MemoryFile::make(image->page);
    auto opened =
        open_instance(testing::alone_locks(dir.file("a.lock")), memory->open(), false, "mem", OpenOptions(), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(put_entries(*opened, first));
    base = memory->contents();
    std::map<FileCall, uint64_t> before;
    for (FileCall kind :
         {FileCall::Write, FileCall::WriteVectored, FileCall::Sync, FileCall::Truncate, FileCall::Size})
      before[kind] = memory->calls(kind);
    ASSERT_TRUE(put_entries(*opened, second));
    for (auto& [kind, n] : before) calls[kind] = memory->calls(kind) - n;
  }
  Entries both = first;
  for (const auto& [k, v] : second) both[k] = v;
  int sync_failed = 0;
  for (const auto& [kind, count] : calls) {
    for (uint64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(std::format("call kind {} number {}", int(kind), n));
      auto memory = MemoryFile::make(base);
      auto opened = open_instance(testing::alone_locks(dir.file("b.lock")), memory->open(), false, "mem",
                                  OpenOptions(), nullptr);
      ASSERT_TRUE(opened) << opened.error().text();
      memory->fail_call(kind, n, EIO);
      Status committed = put_entries(*opened, second);
      opened->reset();
      auto fresh = open_image(memory->contents(), dir.file("c.lock"));
      ASSERT_TRUE(fresh) << fresh.error().text();
      const Entries found = read_entries(*fresh);
      if (committed) {
        EXPECT_EQ(found, both);
        continue;
      }
      const Error& e = committed.error();
      if (e.code() == ErrorCode::SyncFailed) {
        ++sync_failed;
        EXPECT_EQ(
            e.text(),
            "a sync of `mem` failed, so the last commit's outcome is unknown; open the database again: " + kEio);
        EXPECT_TRUE(found == first || found == both);
      } else {
        ASSERT_EQ(e.code(), ErrorCode::Io) << e.text();
        EXPECT_EQ(e.text(), "I/O error on `mem`: " + kEio);
        EXPECT_EQ(found, first) << "an IO report, yet the commit is in the file";
      }
    }
  }
  EXPECT_GE(sync_failed, 2);  // the sync before the selector and the selector's write
}

TEST(FailureReport, AFailedSelectorWriteIsAnUnknownOutcomeAndPoisonsTheInstance) {
  testing::ScratchDir dir;
  auto image = make_new_file_image("mem", OpenOptions());
  ASSERT_TRUE(image);
  auto memory = MemoryFile::make(image->page);
  auto opened =
      open_instance(testing::alone_locks(dir.file("a.lock")), memory->open(), false, "mem", OpenOptions(), nullptr);
  ASSERT_TRUE(opened);
  // An empty commit writes its record, syncs, then writes the selector.
  memory->fail_call(FileCall::Write, 2, EIO);
  Status committed = put_entries(*opened, {});
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code(), ErrorCode::SyncFailed);
  auto again = WriteTxn::begin(*opened);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::SyncFailed);
  // The next open takes the commit whose selector was not written.
  opened->reset();
  auto fresh = open_image(memory->contents(), dir.file("b.lock"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->published.copy().published()->commit_id, 2u);
}

// --- a deferred commit made durable ------------------------------------------

// A file in memory after an immediate commit of `first` and a deferred one
// that makes it hold `both`, still open, with no sync thread to flush it.
struct DeferredCommitFile {
  testing::ScratchDir dir;
  Result<NewFileImage> image = make_new_file_image("mem", OpenOptions());
  const Entries first = some_entries(30, 1);
  const Entries second = some_entries(60, 2);
  Entries both = first;

  DeferredCommitFile() {
    for (const auto& [k, v] : second) both[k] = v;
  }

  std::shared_ptr<MemoryFile> new_memory() const { return MemoryFile::make(image->page); }

  // The two commits made in a new file of `memory`; null when they failed.
  std::shared_ptr<Instance> open(const std::shared_ptr<MemoryFile>& memory) {
    OpenOptions options;
    options.deferred_delay = std::chrono::hours(24);  // no flush by the sync thread
    auto opened =
        open_instance(testing::alone_locks(dir.file("a.lock")), memory->open(), false, "mem", options, nullptr);
    EXPECT_TRUE(opened) << opened.error().text();
    if (!opened) return nullptr;
    std::shared_ptr<Instance> instance = std::move(*opened);
    if (!put_entries(instance, first) || !put_entries(instance, second, true)) return nullptr;
    EXPECT_TRUE(instance->published.copy().not_durable);
    return instance;
  }

  // What a fresh open of `contents` finds.
  Entries entries_of(const std::vector<uint8_t>& contents) {
    auto fresh = open_image(contents, dir.file("b.lock"));
    EXPECT_TRUE(fresh) << fresh.error().text();
    return fresh ? read_entries(*fresh) : Entries();
  }
};

// A deferred commit is published before it is made durable, so no failure of
// the flush that makes it durable (sync(), or the close of the handle) may
// read as "nothing happened, retry": each write and sync of the flush fails
// in turn, the report is SYNC_FAILED, the instance refuses every later call,
// and a fresh open finds the commit.
TEST(FailureReport, AFailedFlushOfADeferredCommitIsAnUnknownOutcomeAndTheCommitStays) {
  DeferredCommitFile file;
  ASSERT_TRUE(file.image);
  std::map<FileCall, uint64_t> calls;
  {
    auto memory = file.new_memory();
    auto instance = file.open(memory);
    ASSERT_TRUE(instance);
    for (FileCall kind : {FileCall::Write, FileCall::Sync}) calls[kind] = memory->calls(kind);
    ASSERT_TRUE(instance->sync());
    for (auto& [kind, n] : calls) n = memory->calls(kind) - n;
  }
  ASSERT_EQ(calls[FileCall::Write], 1u);  // the selector
  ASSERT_EQ(calls[FileCall::Sync], 1u);   // the data, before it
  for (const bool close : {false, true}) {
    for (const auto& [kind, count] : calls) {
      for (uint64_t n = 1; n <= count; ++n) {
        SCOPED_TRACE(std::format("{}, call kind {} number {}", close ? "close" : "sync", int(kind), n));
        auto memory = file.new_memory();
        auto instance = file.open(memory);
        ASSERT_TRUE(instance);
        memory->fail_call(kind, n, EIO);
        Status flushed =
            close ? Database::close(Database{std::exchange(instance, nullptr), nullptr}) : instance->sync();
        ASSERT_FALSE(flushed);
        EXPECT_EQ(flushed.error().code(), ErrorCode::SyncFailed);
        EXPECT_EQ(flushed.error().text(),
                  "a sync of `mem` failed, so the last commit's outcome is unknown; "
                  "open the database again: " +
                      kEio);
        if (instance) {
          auto again = WriteTxn::begin(instance);
          ASSERT_FALSE(again);
          EXPECT_EQ(again.error().code(), ErrorCode::SyncFailed);
          instance.reset();
        }
        EXPECT_EQ(file.entries_of(memory->contents()), file.both);
      }
    }
  }
}

// Each read that a sync of a deferred commit makes before its flush writes
// anything fails in turn, once or from then on. The sync changed nothing, so
// it is IO and a retry makes the commit durable. A close that fails so still
// releases the instance, whose teardown flushes the commit once more: close
// returns normally exactly when the commit is on the disk, and IO only when
// nothing was written.
TEST(FailureReport, AReadThatFailsBeforeTheFlushWritesChangesNothingAndCloseReportsWhatItsReleaseDid) {
  DeferredCommitFile file;
  ASSERT_TRUE(file.image);
  uint64_t reads = 0;
  {
    auto memory = file.new_memory();
    auto instance = file.open(memory);
    ASSERT_TRUE(instance);
    const uint64_t before = memory->calls(FileCall::Read);
    ASSERT_TRUE(instance->sync());
    reads = memory->calls(FileCall::Read) - before;
  }
  ASSERT_GE(reads, 2u);  // the header, then the commit records under the writer
  // How the read fails: once; from then on; once, and then the sync of the
  // flush that the release of a closed instance makes fails too.
  enum class ReadFault { Once, FromThenOn, OnceThenTheFlushesSync };
  for (const bool close : {false, true}) {
    for (const ReadFault fault : {ReadFault::Once, ReadFault::FromThenOn, ReadFault::OnceThenTheFlushesSync}) {
      if (fault == ReadFault::OnceThenTheFlushesSync && !close) continue;
      for (uint64_t n = 1; n <= reads; ++n) {
        SCOPED_TRACE(std::format("{}, read {} failing, fault {}", close ? "close" : "sync", n, int(fault)));
        auto memory = file.new_memory();
        auto instance = file.open(memory);
        ASSERT_TRUE(instance);
        ASSERT_EQ(file.entries_of(memory->durable_image()), file.first);
        const std::vector<uint8_t> before = memory->contents();
        if (fault == ReadFault::FromThenOn) {
          memory->fail_calls_from(FileCall::Read, n, EIO);
        } else {
          memory->fail_call(FileCall::Read, n, EIO);
        }
        if (fault == ReadFault::OnceThenTheFlushesSync) memory->fail_call(FileCall::Sync, 1, EIO);
        Status flushed =
            close ? Database::close(Database{std::exchange(instance, nullptr), nullptr}) : instance->sync();
        if (close && fault == ReadFault::Once) {
          // The teardown's flush made the commit durable, and close says so.
          EXPECT_TRUE(flushed) << flushed.error().text();
          EXPECT_EQ(file.entries_of(memory->durable_image()), file.both);
          continue;
        }
        ASSERT_FALSE(flushed);
        if (fault == ReadFault::OnceThenTheFlushesSync) {
          // The teardown's flush failed after it began to write: unknown.
          EXPECT_EQ(flushed.error().code(), ErrorCode::SyncFailed) << flushed.error().text();
          EXPECT_EQ(flushed.error().text(),
                    "a sync of `mem` failed, so the last commit's outcome is unknown; "
                    "open the database again: " +
                        kEio);
          EXPECT_EQ(file.entries_of(memory->contents()), file.both);
          continue;
        }
        EXPECT_EQ(flushed.error().code(), ErrorCode::Io) << flushed.error().text();
        EXPECT_EQ(memory->contents(), before);  // nothing was written
        EXPECT_EQ(file.entries_of(memory->contents()), file.both);
        if (instance) {
          // Nothing changed, so a retry is sound and makes the commit durable.
          EXPECT_FALSE(instance->failed());
          memory->clear_faults();
          ASSERT_TRUE(instance->sync());
          EXPECT_EQ(file.entries_of(memory->durable_image()), file.both);
        }
      }
    }
  }
}

// When close lets go of the last handle while a background thread holds the
// instance for a moment, the teardown runs on that thread: close waits for
// it, so that the file is closed when close returns, and when its own sync
// failed before writing anything, reports what the teardown's flush did. A
// handle that stays open keeps the instance, and close then reports its own
// failure at once, having written nothing.
TEST(FailureReport, CloseWaitsForATeardownOnABackgroundThreadButNotForAnotherHandle) {
  DeferredCommitFile file;
  ASSERT_TRUE(file.image);
  enum class Holder { Background, BackgroundAndTheSyncReadFails, AnotherHandleAndTheSyncReadFails };
  for (const Holder holder :
       {Holder::Background, Holder::BackgroundAndTheSyncReadFails, Holder::AnotherHandleAndTheSyncReadFails}) {
    SCOPED_TRACE(std::format("holder {}", int(holder)));
    auto memory = file.new_memory();
    std::shared_ptr<Instance> instance = file.open(memory);
    ASSERT_TRUE(instance);
    const std::vector<uint8_t> before = memory->contents();
    const std::weak_ptr<const TeardownToken> token = instance->teardown_token();
    if (holder != Holder::Background) memory->fail_call(FileCall::Read, 1, EIO);
    if (holder != Holder::AnotherHandleAndTheSyncReadFails) {
      BackgroundHold hold = BackgroundRef(instance).lock();
      ASSERT_TRUE(hold);
      const std::weak_ptr<Instance> weak = instance;
      std::thread keeper([&hold, weak] {
        // Held until close let go of its handle, and a while longer, so that
        // the last reference is this one however close is scheduled.
        testing::eventually([&] { return weak.use_count() == 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hold.reset();  // the last reference: the teardown runs here
      });
      Status closed = Database::close(Database{std::exchange(instance, nullptr), nullptr});
      EXPECT_TRUE(token.expired());  // closed, before the thread was joined
      keeper.join();
      EXPECT_TRUE(closed) << closed.error().text();
      EXPECT_EQ(file.entries_of(memory->durable_image()), file.both);
      continue;
    }
    std::shared_ptr<Instance> other = instance;
    Status closed = Database::close(Database{std::exchange(instance, nullptr), nullptr});
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), ErrorCode::Io) << closed.error().text();
    EXPECT_EQ(memory->contents(), before);
    EXPECT_FALSE(token.expired());
    // Its own release flushes, which is no longer close's to report; a
    // background thread that holds the instance for a moment may be the one
    // that lets it go last, and runs the teardown.
    other.reset();
    ASSERT_TRUE(testing::eventually([&] { return token.expired(); }));
    EXPECT_EQ(file.entries_of(memory->durable_image()), file.both);
  }
}

// --- rekey -------------------------------------------------------------------

// Every write and sync of a rekey fails in turn. Once the commit that carries
// the new key block is published, the new password is in force, and the error
// must say so; before it, nothing of the rekey is in force.
TEST(FailureReport, ARekeyThatFailsAfterTheNewKeyBlockWasPublishedSaysTheNewPasswordIsInForce) {
  testing::ScratchDir dir;
  const OpenOptions old_options = with_password("old");
  const OpenOptions new_options = with_password("new");
  auto image = make_new_file_image("mem", old_options);
  ASSERT_TRUE(image);
  const Entries data = some_entries(20, 1);
  std::vector<uint8_t> base;
  std::map<FileCall, uint64_t> calls;
  {
    auto memory = MemoryFile::make(image->page);
    auto opened = open_instance(testing::alone_locks(dir.file("a.lock")), memory->open(), false, "mem", old_options,
                                &*image->data_key);
    ASSERT_TRUE(opened) << opened.error().text();
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(put_entries(*opened, data));
    base = memory->contents();
    for (FileCall kind : {FileCall::Write, FileCall::WriteVectored, FileCall::Sync})
      calls[kind] = memory->calls(kind);
    ASSERT_TRUE((Database{*opened, nullptr}).set_key(Secret::password(B("new"))));
    for (auto& [kind, n] : calls) n = memory->calls(kind) - n;
  }
  const std::string note =
      "; the new password is already in force, and the old password opens the file only until later commits "
      "replace the older commit records";
  int in_force = 0;
  for (const auto& [kind, count] : calls) {
    for (uint64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(std::format("call kind {} number {}", int(kind), n));
      auto memory = MemoryFile::make(base);
      auto opened = open_instance(testing::alone_locks(dir.file("b.lock")), memory->open(), false, "mem", old_options,
                                  &*image->data_key);
      ASSERT_TRUE(opened) << opened.error().text();
      const auto old_block = (*opened)->published.copy().published()->key_block;
      memory->fail_call(kind, n, EIO);
      Status rekeyed = (Database{*opened, nullptr}).set_key(Secret::password(B("new")));
      if (rekeyed) continue;
      const Error& e = rekeyed.error();
      const bool published = (*opened)->published.copy().published()->key_block != old_block;
      opened->reset();
      if (published) {
        ++in_force;
        EXPECT_TRUE(e.text().ends_with(note)) << e.text();
        EXPECT_TRUE(e.code() == ErrorCode::Io || e.code() == ErrorCode::SyncFailed) << e.text();
        auto fresh = open_image(memory->contents(), dir.file("c.lock"), new_options);
        ASSERT_TRUE(fresh) << fresh.error().text();
        EXPECT_EQ(read_entries(*fresh), data);
      } else {
        EXPECT_EQ(e.text().find("in force"), std::string::npos) << e.text();
        if (e.code() == ErrorCode::Io) {
          // Nothing of the rekey reached the file the old password opens.
          auto fresh = open_image(memory->contents(), dir.file("c.lock"), old_options);
          ASSERT_TRUE(fresh) << fresh.error().text();
          EXPECT_EQ(read_entries(*fresh), data);
        }
      }
    }
  }
  // At least the writes and syncs of both follow-up commits.
  EXPECT_GE(in_force, 6);
}

// --- backup and salvage ----------------------------------------------------

// Real system calls for a new database file, with the nth read or the nth
// fdatasync failing; the calls of every new file are counted together.
struct NewFileCalls {
  std::atomic<int> reads{0};
  std::atomic<int> syncs{0};
};

enum class NewFileFault { Read, Sync };

class FailingNewFileCalls final : public testing::ForwardingCalls {
 public:
  FailingNewFileCalls(int fd, std::shared_ptr<NewFileCalls> counted, NewFileFault fault, int fail_at)
      : ForwardingCalls(fd), counted_(std::move(counted)), fault_(fault), fail_at_(fail_at) {}
  ssize_t pread(void* buf, size_t len, uint64_t offset) override {
    if (++counted_->reads == fail_at_ && fault_ == NewFileFault::Read) return -EIO;
    return ForwardingCalls::pread(buf, len, offset);
  }
  int fdatasync() override {
    if (++counted_->syncs == fail_at_ && fault_ == NewFileFault::Sync) return -EIO;
    return ForwardingCalls::fdatasync();
  }

 private:
  std::shared_ptr<NewFileCalls> counted_;
  NewFileFault fault_;
  int fail_at_;
};

// Counts the reads and syncs of new database files; the nth of `fault`'s kind
// fails (0: none).
std::shared_ptr<NewFileCalls> fail_new_file_call(NewFileFault fault, int nth) {
  auto counted = std::make_shared<NewFileCalls>();
  set_new_database_calls_for_testing(
      [counted, fault, nth](int fd) { return std::make_unique<FailingNewFileCalls>(fd, counted, fault, nth); });
  return counted;
}

struct ResetHooks {
  ~ResetHooks() {
    set_new_database_calls_for_testing(nullptr);
    fail_directory_syncs_for_testing(0, 0);
  }
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

enum class Tool { Backup, Salvage };

// A small source of the shop, closed, in a folder of its own.
struct Source {
  testing::ScratchDir dir;
  std::string path = dir.file("db");
  Source() {
    Database db = testing::open_shop(path);
    EXPECT_TRUE(testing::fill_shop(db, 1, 40));
  }
};

Result<uint64_t> run_tool(Tool tool, const std::string& source, const std::string& target) {
  if (tool == Tool::Backup) {
    TAMSOR_ASSIGN_OR_RETURN(auto instance, open_database_file(source, OpenOptions()));
    TAMSOR_ASSIGN_OR_RETURN(BackupReport report,
                            backup_database(Database{instance, nullptr}, target, Secret(), PasswordHashing()));
    return report.bytes;
  }
  // A background thread may hold the instance of the closed source for a
  // moment, and salvage refuses a live instance.
  testing::wait_for_teardown(source);
  TAMSOR_ASSIGN_OR_RETURN(SalvageReport report, salvage_database(source, target, {}));
  return report.bytes;
}

// The folder holds the source and, after a success, the target: no
// temporary file, nothing half made.
void expect_only(const std::string& dir, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names_in(dir), names);
}

// The directory's sync fails after the new file got its name: the report is
// that sync's IO error on the target, and the target is taken away again, so
// that a retry succeeds.
TEST(FailureReport, BackupAndSalvageAfterAFailedDirectorySyncLeaveNothingAtTheTarget) {
  ResetHooks reset;
  for (Tool tool : {Tool::Backup, Tool::Salvage}) {
    SCOPED_TRACE(tool == Tool::Backup ? "backup" : "salvage");
    Source source;
    const std::string target = source.dir.file("copy");
    fail_directory_syncs_for_testing(EIO, 1);
    auto r = run_tool(tool, source.path, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Io);
    EXPECT_EQ(r.error().text(), std::format("I/O error on `{}`: {}", target, kEio));
    expect_only(source.dir.path(), {"db"});
    auto again = run_tool(tool, source.path, target);
    ASSERT_TRUE(again) << again.error().text();
    expect_only(source.dir.path(), {"db", "copy"});
  }
}

// The objects a check of the file at `path` meets; it must be sound.
uint64_t objects_of_sound_file(const std::string& path) {
  auto instance = open_database_file(path, OpenOptions());
  EXPECT_TRUE(instance) << instance.error().text();
  if (!instance) return 0;
  auto report = check_database(*instance);
  EXPECT_TRUE(report && report->sound()) << (report ? testing::describe(*report) : report.error().text());
  return report ? report->objects_checked : 0;
}

// Each read and each sync of the new file fails in turn: the report is an IO
// error on the target path as given (neither the temporary name, which is
// gone when the caller reads the message, nor an unknown outcome of a file
// already removed), nothing is left behind, and the source goes on working.
// The one exception is a read that the close of the new file makes before
// its flush writes anything: releasing the file flushes it all the same, so
// the call succeeds, and then its copy must be whole.
TEST(FailureReport, AFailedReadOrSyncOfTheNewFileIsAnIoErrorOnTheTarget) {
  ResetHooks reset;
  for (Tool tool : {Tool::Backup, Tool::Salvage}) {
    Source source;
    auto counted = fail_new_file_call(NewFileFault::Sync, 0);
    ASSERT_TRUE(run_tool(tool, source.path, source.dir.file("clean")));
    const uint64_t objects = objects_of_sound_file(source.dir.file("clean"));
    ASSERT_GT(objects, 0u);
    int whole = 0;
    const std::map<NewFileFault, int> calls = {{NewFileFault::Read, counted->reads.load()},
                                               {NewFileFault::Sync, counted->syncs.load()}};
    for (const auto& [fault, count] : calls) {
      SCOPED_TRACE(std::format("{}, {}", tool == Tool::Backup ? "backup" : "salvage",
                               fault == NewFileFault::Read ? "read" : "sync"));
      ASSERT_GE(count, 1);
      for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE(std::format("call {} of {}", n, count));
        const std::string target = source.dir.file(std::format("copy{}{}", int(fault), n));
        fail_new_file_call(fault, n);
        auto r = run_tool(tool, source.path, target);
        if (r && fault == NewFileFault::Read) {
          EXPECT_EQ(objects_of_sound_file(target), objects);
          expect_only(source.dir.path(), {"db", "clean", std::filesystem::path(target).filename().string()});
          std::filesystem::remove(target);
          ++whole;
          continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::Io);
        EXPECT_EQ(r.error().text(), std::format("I/O error on `{}`: {}", target, kEio));
        expect_only(source.dir.path(), {"db", "clean"});
      }
    }
    // Only salvage's new file has deferred commits left for its close.
    EXPECT_EQ(whole > 0, tool == Tool::Salvage) << whole;
    set_new_database_calls_for_testing(nullptr);
    auto instance = open_database_file(source.path, OpenOptions());
    ASSERT_TRUE(instance) << instance.error().text();
    EXPECT_TRUE(put_entries(*instance, some_entries(3, 1)));
  }
}

// --- check -------------------------------------------------------------------

// Each read of a check fails once. The check either cannot take its snapshot
// (IO) or reports the read error; it never answers sound, and never reports
// damage the file does not have.
TEST(FailureReport, EveryReadErrorOfACheckIsAProblemAndNothingElseIs) {
  testing::ScratchDir dir;
  std::vector<uint8_t> image;
  {
    Database db = testing::open_shop(dir.file("db"));
    ASSERT_TRUE(testing::fill_shop(db, 1, 300));
  }
  image = testing::read_file_bytes(dir.file("db"));
  uint64_t reads = 0;
  {
    auto memory = MemoryFile::make(image);
    auto opened =
        open_instance(testing::alone_locks(dir.file("a.lock")), memory->open(), false, "mem", OpenOptions(), nullptr);
    ASSERT_TRUE(opened);
    const uint64_t before = memory->calls(FileCall::Read);
    auto report = check_database(*opened);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->problems.empty()) << testing::describe(*report);
    reads = memory->calls(FileCall::Read) - before;
  }
  ASSERT_GT(reads, 3u);
  for (uint64_t n = 1; n <= reads; ++n) {
    SCOPED_TRACE(std::format("read {} of {}", n, reads));
    auto memory = MemoryFile::make(image);
    auto opened =
        open_instance(testing::alone_locks(dir.file("b.lock")), memory->open(), false, "mem", OpenOptions(), nullptr);
    ASSERT_TRUE(opened);
    memory->fail_call(FileCall::Read, n, EIO);
    auto report = check_database(*opened);
    if (!report) {
      EXPECT_EQ(report.error().code(), ErrorCode::Io) << report.error().text();
      continue;
    }
    EXPECT_FALSE(report->problems.empty()) << "a read failed, yet the check found the file sound";
    for (const CheckProblem& p : report->problems) {
      // "its schema: " leads the error when the stored schema could not be read.
      EXPECT_TRUE(p.message == "I/O error on `mem`: " + kEio ||
                  p.message == "its schema: I/O error on `mem`: " + kEio)
          << testing::describe(*report);
    }
  }
}

}  // namespace
}  // namespace tamsor
