// Closing a database handle.
#include "database/database.h"

namespace tamsor {

Status Database::close(Database database) {
  Status synced = database.instance->sync();
  // The instance goes first: its teardown, when this was the last
  // reference, must not wait on the schema.
  database.instance.reset();
  database.schema.reset();
  return synced;
}

}  // namespace tamsor
