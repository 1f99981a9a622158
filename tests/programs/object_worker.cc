// A second process for the object tests.
//
//   object_worker read PATH KEY   opens PATH with the notes schema and
//                                 prints the text of the note KEY, or
//                                 "absent"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "format/object/tree_name.h"
#include "format/object/typed_decode.h"
#include "schema/object_reads.h"
#include "schema/open_schema.h"
#include "schema/store_decode.h"
#include "support/object_schemas.h"
#include "txn/read_txn.h"

using namespace tamsor;

namespace {

// Returns the exit status instead of exiting, so main can write `return die(...)` and still run
// its destructors.
int die(const Error& e) {
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 2;
}

}  // namespace

// Exit codes: 64 for bad arguments, 2 for an error printed on stderr, 3 when the open yields no
// Database. A found note and "absent" both exit 0, so only stdout tells them apart.
int main(int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "read") return 64;
  OpenOptions options;
  options.create = false;
  options.schema = std::make_shared<SchemaDecl>(testing::notes_schema());
  options.migrations = std::make_shared<std::vector<Migration>>();
  auto opened = open_database(argv[2], options);
  if (!opened) return die(opened.error());
  // The open can succeed with another alternative, such as a pending migration, which this mode
  // does not run.
  auto* db = std::get_if<Database>(&*opened);
  if (db == nullptr) return 3;
  auto read = ReadTxn::begin(db->instance, db->schema);
  if (!read) return die(read.error());
  const Collection& notes = *db->schema->schema.collection_named("notes");
  RecordSink sink;
  // atoll turns text without leading digits into 0, so "abc" looks up key 0.
  const Value key = Value::integer(std::atoll(argv[3]));
  if (auto s = get_by_primary_key(**read, notes, record_tree_name(notes.id).view(), key, sink); !s)
    return die(s.error());
  // A missing key is not an error: the lookup succeeds and leaves the sink without a record.
  if (sink.ends.empty()) {
    std::printf("absent\n");
    return 0;
  }
  auto object = decode_object(sink.bytes, notes.fields);
  if (!object) return die(object_error(**read, notes.name, object.error()));
  std::printf("%s\n", object_get_field(*object, "text")->as_string().c_str());
  return 0;
}
