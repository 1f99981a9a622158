#include "database/new_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <format>
#include <utility>

#include "database/open_file.h"
#include "database/publish.h"

namespace tamsor {
namespace {

// The new file, unpublished: its temporary name goes with it.
class Unpublished {
 public:
  explicit Unpublished(CreatedDatabase created)
      : db_{std::move(created.instance), nullptr}, temporary_(std::move(created.temporary)) {}
  Unpublished(const Unpublished&) = delete;
  Unpublished& operator=(const Unpublished&) = delete;
  ~Unpublished() {
    db_ = Database{};
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  const Database& db() const { return db_; }
  const std::string& temporary() const { return temporary_; }
  Status close() { return Database::close(std::exchange(db_, Database{})); }
  // publish_file removes the temporary name itself, whatever it gives.
  std::string hand_over() { return std::exchange(temporary_, std::string()); }

 private:
  Database db_;
  std::string temporary_;
};

// The new file's instance names it by the target; what is left to say is
// that a failed sync of a file nobody else has seen is a plain I/O error, not
// an unknown outcome: nothing the caller can see depends on it.
Error sync_on_target(Error error, const std::string& target) {
  if (const auto* sync = error.as<err::SyncFailed>(); sync != nullptr && sync->path == target) {
    return Error::io(target,
                     sync->has_io ? sync->io : IoError::engine(IoKind::Other, "a sync of the new file failed"));
  }
  return error;
}

Result<uint64_t> write_and_publish(const std::string& target, std::string_view maker, const Header& header,
                                   CommitRecord first_record, const SecretKey* data_key,
                                   const std::function<Status(const Database&)>& fill) {
  TAMSOR_ASSIGN_OR_RETURN(CreatedDatabase created,
                          create_database_file(target, header, std::move(first_record), data_key));
  Unpublished file(std::move(created));
  TAMSOR_TRY(fill(file.db()));
  TAMSOR_TRY(file.close());
  struct stat st{};
  if (::stat(file.temporary().c_str(), &st) != 0) return fail(Error::io_errno(target, errno));
  if (Status published = publish_file(file.hand_over(), target); !published) {
    // Only what was there before this call counts as existing: publishing
    // takes its own file away again after a failure.
    const auto* io = published.error().as<err::Io>();
    if (io != nullptr && io->io.kind() == IoKind::AlreadyExists) return fail(target_exists_error(target, maker));
    return fail(std::move(published).error());
  }
  return uint64_t(st.st_size);
}

}  // namespace

bool something_at(const std::string& target) {
  struct stat st{};
  return ::lstat(target.c_str(), &st) == 0;
}

Error target_exists_error(const std::string& target, std::string_view maker) {
  return Error::invalid_argument(std::format("`{}` exists already, and {} never replaces a file", target, maker));
}

Result<uint64_t> write_database_at(const std::string& target, std::string_view maker, const Header& header,
                                   CommitRecord first_record, const SecretKey* data_key,
                                   const std::function<Status(const Database&)>& fill) {
  auto written = write_and_publish(target, maker, header, std::move(first_record), data_key, fill);
  if (!written) return fail(sync_on_target(std::move(written).error(), target));
  return written;
}

}  // namespace tamsor
