/*
 * Turns a damaged file into a new one: it opens the source, reads its commit records, scans its
 * pages for leaves, and rebuilds from both inside the callback that fills the target. The caller's
 * key or password is looked at first, so contradictory arguments are refused before a file is
 * opened. One report passes through the scan and the rebuild and receives the target's length
 * last.
 */
#include "tools/salvage.h"

#include <format>
#include <string_view>
#include <utility>

#include "database/database.h"
#include "database/new_database.h"
#include "database/new_target.h"
#include "tools/salvage_rebuild.h"
#include "tools/salvage_source.h"

namespace tamsor {

namespace {

constexpr std::string_view kMaker = "salvage";

Result<SalvageReport> run_salvage(const std::string& source_path, const std::string& target,
                                  const OpenOptions& options) {
  // Asked before the scan, so that a long run is not spent on a target that would be refused.
  if (something_at(target)) return fail(target_exists_error(target, kMaker));

  TAMSOR_ASSIGN_OR_RETURN(std::unique_ptr<SalvageSource> source, open_salvage_source(source_path, options));
  SalvageReport report;
  std::vector<CommitRecord> records = salvage_read_commit_records(*source);
  std::optional<CommitRecord> newest;
  // With no usable record newest stays empty, and the rebuild looks for the catalog among the
  // scanned leaves.
  if (!records.empty()) {
    newest = records.front();
    report.commit_id = newest->commit_id;
  }
  ScannedLeaves leaves = salvage_scan_pages(*source, report);

  Header header;
  header.format_version = source->header.format_version;
  // The rebuild measures index keys against the source's page size, so the target has to keep it.
  header.page_size = source->header.page_size;
  header.file_id = source->header.file_id;
  header.cipher = source->header.cipher;
  CommitRecord first = first_commit_record();
  if (source->data_key) first.key_block = source->key_block;
  TAMSOR_ASSIGN_OR_RETURN(
      report.bytes, write_database_at(target, kMaker, header, first, source->data_key ? &*source->data_key : nullptr,
                                      [&](const Database& db) -> Status {
                                        TAMSOR_TRY(salvage_rebuild(*source, leaves, newest, report, db));
                                        // The rebuild keeps no reference to the leaves once it
                                        // returns, so their memory can go before the target is
                                        // finished.
                                        leaves.clear();
                                        return {};
                                      }));
  return report;
}

}  // namespace

Result<SalvageReport> salvage_database(const std::string& source, const std::string& target,
                                       const SalvageArguments& arguments) {
  if (arguments.key && arguments.password) {
    return fail(Error::invalid_argument("give a key or a password, not both"));
  }
  OpenOptions options;
  if (arguments.key) {
    if (arguments.key->size() != kKeySize) {
      return fail(
          Error::invalid_argument(std::format("a key is {} bytes long, not {}", kKeySize, arguments.key->size())));
    }
    options.set_key(*arguments.key);
  }
  if (arguments.password) options.set_password(*arguments.password);
  if (arguments.busy_timeout) options.busy_timeout = *arguments.busy_timeout;
  TAMSOR_TRY(options.validate());
  return run_salvage(source, target, options);
}

}  // namespace tamsor
