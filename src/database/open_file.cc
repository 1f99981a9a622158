#include "database/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <format>
#include <optional>
#include <vector>

#include "common/test_hook.h"
#include "crypto/key_block.h"
#include "crypto/page_seal.h"
#include "database/file_system.h"
#include "database/format_upgrade.h"
#include "database/instance_registry.h"
#include "database/new_database.h"
#include "database/new_file.h"
#include "database/publish.h"
#include "storage/node_cache.h"
#include "storage/node_store.h"
#include "txn/recovery.h"

namespace tamsor {
namespace {

Error not_encrypted_error(const std::string& path) {
  return Error::invalid_argument(std::format("`{}` is not encrypted, so it cannot be opened with a key", path));
}

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// What creating a missing file led to.
struct Created {
  enum Road : uint8_t { Published, Exists, Empty } road = Exists;
  UniqueFd empty_file;  // the target, created empty, on the Empty road
};

// Writes the new file under a temporary name and publishes it without
// replacing anything; where the file system allows no such publishing, the
// target is created empty instead, to be filled under the open byte.
Result<Created> create_and_publish(const std::string& path, const NewFileImage& image) {
  auto temporary = temporary_path(path);
  if (!temporary) return fail(Error::io(path, temporary.error()));
  if (auto w = write_new_file(*temporary, image.page); !w) return fail(Error::io(path, w.error()));
  PublishOutcome outcome = publish_without_replacing(*temporary, path);
  ::unlink(temporary->c_str());  // after a rename there is nothing left to remove
  Created created;
  switch (outcome) {
    case PublishOutcome::Published:
      if (auto s = sync_directory_of(path); !s) return fail(Error::io(path, s.error()));
      created.road = Created::Published;
      return created;
    case PublishOutcome::TargetExists: created.road = Created::Exists; return created;
    case PublishOutcome::NotPublished: break;
  }
  auto fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!fd) {
    if (fd.error().kind() == IoKind::AlreadyExists) {
      created.road = Created::Exists;
      return created;
    }
    return fail(Error::io(path, fd.error()));
  }
  created.road = Created::Empty;
  created.empty_file = std::move(*fd);
  return created;
}

// The open byte for an existing file: shared beside other openers, or
// exclusive when this process is alone. A file found empty while alone is
// one whose creator could not publish it whole and has not yet taken the
// open byte to write its first page: the locks are let go and taken again,
// so that the creator gets its turn, until the busy deadline.
Result<std::pair<FileLocks::Ptr, bool>> lock_existing(const std::shared_ptr<DbFile>& file, const std::string& path,
                                                      Duration busy_timeout) {
  const Deadline deadline = deadline_after(busy_timeout);
  Duration backoff = std::chrono::microseconds(100);
  for (;;) {
    Duration left = busy_timeout;
    if (deadline) left = std::max(Duration::zero(), *deadline - mono_now());
    FileLocks::Ptr locks = FileLocks::create(LockFile{file->fd(), file});
    auto others = locks->lock_on_open(left);
    if (!others) return fail(lock_error_for_path(path, others.error()));
    if (*others) return std::pair{std::move(locks), true};
    auto length = file->len();
    if (!length) return fail(Error::io(path, length.error()));
    if (*length > 0 || (deadline && mono_now() >= *deadline)) return std::pair{std::move(locks), false};
    locks.reset();
    sleep_for(backoff);
    backoff = std::min<Duration>(backoff * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace

Result<OpenedKey> open_key_block(const std::string& path, const Header& header, ByteView head,
                                 const OpenOptions& options) {
  if (options.secret().is_none()) return fail(Error::key_required(path));
  std::vector<std::pair<uint8_t, CommitRecord>> records;
  for (uint8_t slot = 0; slot < kCommitSlotCount; ++slot) {
    if (head.size() < commit_slot_offset(slot) + kCommitRecordSize) break;
    auto record = CommitRecord::decode(slot, head.subspan(commit_slot_offset(slot)));
    if (record && *record) records.emplace_back(slot, **record);
  }
  if (records.empty()) return fail(Error::corrupted(path, "no commit record can be read, so no key block either"));
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.second.commit_id > b.second.commit_id; });

  DerivedKeyCache cache(options.secret());
  std::optional<std::string> fault;
  for (const auto& [slot, record] : records) {
    if (all_zero(record.key_block)) {
      fault = "an encrypted file's commit record has no key block";
      continue;
    }
    KeyBlock block = KeyBlock::decode(record.key_block.data());
    if (block.kdf != 0 && block.kdf != 1) {
      fault = "the key block names a key derivation this build does not know";
      continue;
    }
    TAMSOR_ASSIGN_OR_RETURN(KeyBlock::Unwrapped unwrapped, block.unwrap(path, cache, header.file_id));
    switch (unwrapped.kind) {
      case KeyBlock::Unwrapped::Kind::Opened: return OpenedKey{std::move(unwrapped.data_key), record};
      case KeyBlock::Unwrapped::Kind::Refused: fault = unwrapped.refusal.message; break;
      case KeyBlock::Unwrapped::Kind::NotThisSecret: break;
    }
  }
  if (fault) return fail(Error::corrupted(path, *fault));
  return fail(Error::wrong_key(path));
}

Status open_again(Instance& instance, const Secret& secret) {
  const std::string& path = instance.path();
  if (secret.is_none()) {
    if (instance.encrypted()) return fail(Error::key_required(path));
    return {};
  }
  if (!instance.encrypted()) return fail(not_encrypted_error(path));
  TAMSOR_ASSIGN_OR_RETURN(std::vector<uint8_t> head, instance.pager()->read_head(kHeaderAreaSize));
  PublishedState state = PublishedState::decode_slots(head, instance.mac_key());
  DerivedKeyCache cache(secret);
  for (const auto& record : state.slots) {
    if (!record || all_zero(record->key_block)) continue;
    KeyBlock block = KeyBlock::decode(record->key_block.data());
    if (block.kdf != 0 && block.kdf != 1) continue;
    TAMSOR_ASSIGN_OR_RETURN(KeyBlock::Unwrapped unwrapped, block.unwrap(path, cache, instance.header().file_id));
    if (unwrapped.kind == KeyBlock::Unwrapped::Kind::Opened) return {};  // the key is wiped as it goes
  }
  return fail(Error::wrong_key(path));
}

Result<std::shared_ptr<Instance>> open_instance(FileLocks::Ptr locks, std::shared_ptr<StorageFile> file,
                                                bool others_present, const std::string& path,
                                                const OpenOptions& options, const SecretKey* preset_data_key) {
  auto length = file->len();
  if (!length) return fail(Error::io(path, length.error()));
  std::vector<uint8_t> head(std::min<uint64_t>(*length, kHeaderAreaSize));
  if (auto r = file->read_exact_at(head, 0); !r) return fail(Error::io(path, r.error()));
  auto decoded = Header::decode(head);
  if (!decoded) return fail(decoded.error().to_error(path));
  Header header = *decoded;
  if (*length < header.page_size) {
    return fail(
        Error::corrupted(path, std::format("the file is {} bytes long, shorter than its first page of {} bytes",
                                           *length, header.page_size)));
  }

  std::optional<SecretKey> data_key;
  if (header.cipher != CipherKind::None) {
    if (preset_data_key != nullptr) {
      data_key = *preset_data_key;
    } else {
      TAMSOR_ASSIGN_OR_RETURN(OpenedKey opened, open_key_block(path, header, head, options));
      data_key = std::move(opened.data_key);
    }
  } else if (!options.secret().is_none()) {
    return fail(not_encrypted_error(path));
  }

  PageSeal seal = PageSeal::checksum();
  std::optional<SecretKey> mac_key;
  if (data_key) {
    TAMSOR_ASSIGN_OR_RETURN(seal, PageSeal::make(header.cipher, *data_key));
    mac_key = derive_subkey(*data_key);
  }
  auto pager = std::make_shared<Pager>(path, std::move(seal), file, header.page_size);
  NodeStore store = NodeStore::make(pager, std::make_shared<NodeCache>(options.cache_size));

  std::optional<RecoveredState> recovered;
  if (!others_present) {
    // Alone with the file: recovery, and the header repairs, come before
    // any other process may read it.
    std::optional<RecordMacKey> record_key;
    if (mac_key) record_key = RecordMacKey{mac_key->view(), header.file_id};
    TAMSOR_ASSIGN_OR_RETURN(recovered, recover_published_commit(store, record_key ? &*record_key : nullptr));
    auto sync = [&pager]() { return pager->sync(); };
    TAMSOR_TRY(repair_header_checksum(*pager, head, header, sync));
    if (options.upgrade_format && header.format_version <= 5) {
      TAMSOR_TRY(upgrade_header_in_place(*pager, header, sync));
      header.format_version = 6;
    }
    header.from_copy = false;
  }

  InstanceParts parts;
  parts.locks = std::move(locks);
  parts.path = path;
  parts.busy_timeout = options.busy_timeout;
  parts.deferred_delay = options.deferred_delay;
  parts.cache_size = options.cache_size;
  parts.deferred_page_limit = options.deferred_page_limit;
  parts.password_hashing = options.password_hashing;
  parts.pager = pager;
  parts.store = std::move(store);
  parts.header = header;
  parts.mac_key = std::move(mac_key);
  parts.data_key = std::move(data_key);
  std::shared_ptr<Instance> instance = Instance::create(std::move(parts));

  if (others_present) {
    TAMSOR_ASSIGN_OR_RETURN(PublishedRead read, instance->read_published_cached());
    if (read.not_durable) instance->schedule_sync(read.record);
    return instance;
  }
  *instance->published.lock() = std::move(recovered->published);
  *instance->synced.lock() = recovered->synced;
  TAMSOR_TRY(instance->hold_open_shared());
  return instance;
}

namespace {

// What tests put between a kind of file and its system calls: read at every
// open with one atomic load, never under a mutex that a child forked during
// another thread's open would inherit held.
class CallsHook {
 public:
  using Make = std::unique_ptr<FileCalls>(int fd);
  std::shared_ptr<DbFile> backend(int fd) const {
    if (const auto* make = hook_.get()) return std::make_shared<DbFile>((*make)(fd));
    return DbFile::from_fd(fd);
  }
  void set(std::function<Make> make) { hook_.set(std::move(make)); }

 private:
  TestHook<Make> hook_;
};

CallsHook g_new_database_calls;
CallsHook g_opened_file_calls;

}  // namespace

void set_new_database_calls_for_testing(std::function<std::unique_ptr<FileCalls>(int fd)> calls) {
  g_new_database_calls.set(std::move(calls));
}

void set_opened_file_calls_for_testing(std::function<std::unique_ptr<FileCalls>(int fd)> calls) {
  g_opened_file_calls.set(std::move(calls));
}

Result<CreatedDatabase> create_database_file(const std::string& target, const Header& header,
                                             CommitRecord first_record, const SecretKey* data_key) {
  if (data_key != nullptr) {
    SecretKey mac_key = derive_subkey(*data_key);
    RecordMacKey{mac_key.view(), header.file_id}.seal(0, first_record);
  }
  const std::vector<uint8_t> page = build_first_pages(header, first_record);
  auto temporary = temporary_path(target);
  if (!temporary) return fail(Error::io(target, temporary.error()));
  if (auto w = write_new_file(*temporary, page); !w) return fail(Error::io(target, w.error()));
  auto fd = open_fd(*temporary, O_RDWR);
  if (!fd) {
    ::unlink(temporary->c_str());
    return fail(Error::io(target, fd.error()));
  }
  std::shared_ptr<DbFile> file = g_new_database_calls.backend(fd->release());
  FileLocks::Ptr locks = FileLocks::create(LockFile{file->fd(), file});
  if (auto locked = locks->lock_alone(std::chrono::seconds(5)); !locked) {
    ::unlink(temporary->c_str());
    return fail(lock_error_for_path(target, locked.error()));
  }
  OpenOptions defaults;
  defaults.upgrade_format = false;
  auto instance = open_instance(std::move(locks), file, false, target, defaults, data_key);
  if (!instance) {
    ::unlink(temporary->c_str());
    return fail(std::move(instance).error());
  }
  return CreatedDatabase{std::move(*instance), std::move(*temporary)};
}

Result<std::shared_ptr<Instance>> open_database_file(const std::string& path, const OpenOptions& options) {
  InstanceRegistry::Locked slot = instance_registry().lock_slot();
  purge_finished(*slot);

  struct stat st{};
  const bool named = ::stat(path.c_str(), &st) == 0;
  if (named) {
    FileKey key{uint64_t(st.st_dev), uint64_t(st.st_ino)};
    if (held_by_salvage(*slot, key)) return fail(Error::busy(path));
    if (auto instance = find_instance(*slot, key)) {
      TAMSOR_TRY(open_again(*instance, options.secret()));
      return instance;
    }
  }

  // Only a path that names no file is created: an existing file is opened
  // as it is, without a temporary file, a key derivation or a writable
  // directory, also when `create` is set. Writing a new image first only to
  // find the name taken would cost a second password hashing and fail where
  // no file can be made beside it, and gain nothing. A file that appears
  // meanwhile is opened untouched too.
  std::optional<NewFileImage> image;
  Created created;
  if (!named && options.create) {
    if (is_network_file_system(path)) return fail(Error::unsupported_file_system(path));
    TAMSOR_ASSIGN_OR_RETURN(image, make_new_file_image(path, options));
    TAMSOR_ASSIGN_OR_RETURN(created, create_and_publish(path, *image));
  }

  UniqueFd fd;
  if (created.road == Created::Empty) {
    fd = std::move(created.empty_file);
  } else {
    TAMSOR_ASSIGN_OR_RETURN(fd, open_existing_file(path));
  }
  if (is_network_file_system(path, fd.get())) return fail(Error::unsupported_file_system(path));
  struct stat fst{};
  if (::fstat(fd.get(), &fst) != 0) return fail(Error::io_errno(path, errno));
  const FileKey key{uint64_t(fst.st_dev), uint64_t(fst.st_ino)};

  if (auto instance = find_instance(*slot, key)) {
    auto owner = std::make_shared<UniqueFd>(std::move(fd));
    instance->locks().keep_file(LockFile{owner->get(), owner});
    TAMSOR_TRY(open_again(*instance, options.secret()));
    return instance;
  }

  std::shared_ptr<DbFile> file = g_opened_file_calls.backend(fd.release());
  FileLocks::Ptr locks;
  bool others_present = false;
  const SecretKey* preset = nullptr;
  if (created.road == Created::Empty) {
    locks = FileLocks::create(LockFile{file->fd(), file});
    // An empty file left at the path would stop every later open: one that
    // this open made and could not fill goes again.
    if (auto locked = locks->lock_alone(options.busy_timeout); !locked) {
      ::unlink(path.c_str());
      return fail(lock_error_for_path(path, locked.error()));
    }
    if (auto w = write_first_page(*file, path, image->page); !w) {
      ::unlink(path.c_str());
      return fail(Error::io(path, w.error()));
    }
    if (image->data_key) preset = &*image->data_key;
  } else {
    TAMSOR_ASSIGN_OR_RETURN(auto held, lock_existing(file, path, options.busy_timeout));
    locks = std::move(held.first);
    others_present = held.second;
  }

  TAMSOR_ASSIGN_OR_RETURN(std::shared_ptr<Instance> instance,
                          open_instance(std::move(locks), file, others_present, path, options, preset));
  (*slot)[key] = InstanceEntry::of(instance);
  return instance;
}

}  // namespace tamsor
