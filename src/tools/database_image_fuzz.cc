// Fuzzes the whole road of a damaged file: the input is a database image.
// It is opened and checked (neither may crash, hang or leak, whatever the
// bytes), then salvaged; the salvage must leave the source byte for byte as
// it was, and the file it writes must open and check clean.
//
// With TAMSOR_WRITE_SEEDS set to a folder, the target writes its seed images
// there (small databases with a schema, objects, an index, an overflow value
// and free pages) and exits.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <format>
#include <memory>
#include <string>
#include <vector>

#include "database/open_file.h"
#include "format/object/key.h"
#include "format/object/tree_name.h"
#include "format/object/value_writer.h"
#include "format/object/varint.h"
#include "schema/index_entries.h"
#include "schema/open_schema.h"
#include "schema/opened_schema.h"
#include "tools/check.h"
#include "tools/salvage.h"
#include "txn/write_txn.h"

using namespace tamsor;

namespace {

// The process id keeps fuzzers that run side by side off each other's files, while the inputs of
// one process reuse the same two paths.
std::string scratch(const char* name) { return std::format("/tmp/tamsor-image-fuzz-{}-{}", getpid(), name); }

// A file that cannot be opened gives an empty vector, and a read error ends the loop just as the
// end of the file does.
std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
  ::close(fd);
  return out;
}

// True only when a single write took the whole input. O_TRUNC matters because each input goes to
// the same path: a 100-byte image after a 5000-byte one must not keep the longer one's tail.
bool write_all(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data, size) == ssize_t(size);
  ::close(fd);
  return ok;
}

// Turns a broken promise into an abort, which libFuzzer records as a crash together with its
// input; unlike an assert, it stays active under NDEBUG.
void must(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "database_image_fuzz: %s\n", what);
    std::abort();
  }
}

// --- seeds ------------------------------------------------------------------

Status put_thing(WriteTxn& txn, const Collection& c, int64_t k, const std::string& s, const std::string& note) {
  ObjectEntries entries;
  object_set_field(entries, "k", Value::integer(k));
  object_set_field(entries, "s", Value::string(s));
  object_set_field(entries, "note", Value::string(note));
  std::vector<const Value*> values;
  // The values follow the collection's field order, not the order they were set in above, and
  // point into entries, which must stay unchanged until the record is written.
  for (const Field& f : c.fields) values.push_back(object_get_field(entries, f.name));
  std::vector<uint8_t> record;
  append_varint(record, c.fields.size());
  auto written = write_record_fields(c.fields, values, LinkLookup{}, record);
  if (!written) return fail(Error::internal("a seed record"));
  splice_varint(record, 0, 1, *written, c.fields.size());
  std::vector<uint8_t> pk;
  TAMSOR_TRY(encode_primary_key(c, Value::integer(k), pk));
  TAMSOR_TRY(txn.put(record_tree_name(c.id).bytes(), pk, record));
  // Index entries come from the same object and primary key and join the same transaction, so a
  // record is not committed without them.
  for (const Index& index : c.indexes) {
    std::vector<IndexEntry> out;
    TAMSOR_TRY(index_entries_of_object(c, index, entries, pk, out));
    for (const IndexEntry& e : out) TAMSOR_TRY(txn.put(index_tree_name(index.id).bytes(), e.key, e.value));
  }
  return {};
}

Status write_seed(const std::string& path, int objects, bool long_value) {
  SchemaDecl decl;
  decl.version = 1;
  CollectionDecl c;
  c.name = "things";
  c.fields.push_back(FieldDecl{FieldTypeDecl::scalar(FieldTypeDecl::Kind::Int), "k", std::nullopt, false});
  c.fields.push_back(FieldDecl{FieldTypeDecl::scalar(FieldTypeDecl::Kind::String), "s", std::nullopt, false});
  c.fields.push_back(FieldDecl{FieldTypeDecl::scalar(FieldTypeDecl::Kind::String), "note", std::nullopt, false});
  c.primary_key = "k";
  c.indexes.push_back(IndexDecl{"s", true});
  decl.collections.push_back(std::move(c));
  OpenOptions options;
  options.schema = std::make_shared<SchemaDecl>(std::move(decl));
  options.migrations = std::make_shared<std::vector<Migration>>();
  TAMSOR_ASSIGN_OR_RETURN(SchemaOpen opened, open_database(path, options));
  Database db = std::get<Database>(std::move(opened));
  const Collection& things = db.schema->schema.collections[0];
  // The second round puts keys 0 to objects - 1 again in a commit of its own; the field s of
  // object 3 goes from "thing-0-3" to "thing-1-3".
  for (int round = 0; round < 2; ++round) {
    TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(db.instance, db.schema));
    for (int i = 0; i < objects; ++i) {
      std::string note = std::format("note {}", i);
      if (long_value && i == 0) note.append(6000, 'x');
      TAMSOR_TRY(put_thing(*txn, things, i, std::format("thing-{}-{}", round, i), note));
    }
    TAMSOR_TRY(WriteTxn::commit(std::move(txn)));
  }
  return {};
}

}  // namespace

// libFuzzer calls this once, before the first input. Without the variable it returns at once and
// fuzzing begins.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* folder = std::getenv("TAMSOR_WRITE_SEEDS");
  if (folder == nullptr) return 0;
  struct Seed {
    int objects;
    bool long_value;
  };
  const Seed seeds[] = {{0, false}, {3, false}, {12, true}, {60, false}};
  for (size_t i = 0; i < std::size(seeds); ++i) {
    // An older seed of this name is removed first; opening it would continue that file instead of
    // starting a new one.
    const std::string path = std::format("{}/seed{}", folder, i);
    ::unlink(path.c_str());
    auto written = write_seed(path, seeds[i].objects, seeds[i].long_value);
    must(bool(written), "a seed could not be written");
  }
  std::exit(0);
}

// Salvage refuses a target that already exists, so one left behind by an aborted run is removed
// before the input is tried.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string source = scratch("source");
  const std::string target = scratch("target");
  ::unlink(target.c_str());
  if (!write_all(source, data, size)) return 0;
  {
    // An image that does not open is an accepted outcome, and so is any verdict of the check. The
    // block ends the instance before salvage, which needs the source to itself.
    OpenOptions options;
    options.create = false;
    options.busy_timeout = std::chrono::milliseconds(50);
    auto instance = open_database_file(source, options);
    if (instance) (void)check_database(*instance);
  }
  // Read after the check, so that a change made while opening the image is not blamed on salvage.
  const std::vector<uint8_t> before = read_all(source);
  SalvageArguments arguments;
  arguments.busy_timeout = std::chrono::milliseconds(50);
  auto report = salvage_database(source, target, arguments);
  // This must hold for a failed salvage too, so it comes before the report is looked at.
  must(read_all(source) == before, "salvage changed its source");
  // Salvage may give up on an image, but once it reports success the target has to open and the
  // check has to finish without a problem.
  if (report) {
    OpenOptions options;
    options.create = false;
    auto instance = open_database_file(target, options);
    must(bool(instance), "the salvaged file does not open");
    auto check = check_database(*instance);
    must(check && check->problems.empty(), "the salvaged file does not check clean");
  }
  ::unlink(source.c_str());
  ::unlink(target.c_str());
  return 0;
}
