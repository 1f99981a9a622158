// The format upgrade of an open file.
#include "database/upgrade.h"

#include "common/allocation_failure.h"
#include "database/format_upgrade.h"
#include "format/header.h"

namespace tamsor {

Status Header::upgrade(Instance& instance) {
  Header current = instance.header();
  current.format_version = 5;
  TAMSOR_TRY(upgrade_header_in_place(*instance.pager(), current, [&instance]() { return instance.sync_file(); }));
  instance.set_format_version(6);
  return {};
}

namespace {

// Ends the period of holding the file alone whatever happened in it; the
// first error stands. Memory that runs out here is an error like another:
// the gate goes all the same.
Status share_again(Instance& instance, Status result) {
  Status shared = contain_allocation_failure([&] { return instance.hold_open_shared(); });
  if (!shared) instance.locks().release_gate();
  if (!result) return result;
  return shared;
}

}  // namespace

Result<bool> upgrade_format(const std::shared_ptr<Instance>& instance) {
  // A forked child's or a failed instance's answer is its refusal, whatever
  // the format: "nothing to do" would tell it the file is sound and its own.
  TAMSOR_TRY(instance->check_usable());
  if (instance->format_version() >= 6) return false;
  TAMSOR_ASSIGN_OR_RETURN(WriterGuard writer, Instance::acquire_writer(instance, instance->busy_timeout()));
  // Another handle may have upgraded the file while this one waited.
  if (instance->format_version() >= 6) return false;
  auto alone = instance->locks().lock_for_upgrade(instance->busy_timeout());
  if (!alone) return fail(instance->lock_error(alone.error()));
  if (!*alone) return fail(Error::busy(instance->path()));

  // Contained here, not only at the boundary: the gate and the open byte
  // held alone are no owners that an unwinding lets go of, and left so they
  // would shut every other process out of the file for as long as it stays
  // open here.
  Status upgraded = contain_allocation_failure([&]() -> Status {
    TAMSOR_ASSIGN_OR_RETURN(PublishedState state, instance->read_published());
    instance->store_published(std::move(state));
    return Header::upgrade(*instance);
  });
  TAMSOR_TRY(share_again(*instance, std::move(upgraded)));
  return true;
}

}  // namespace tamsor
