// Declared schemas that the object tests and their helper process share.
#pragma once

#include "support/schema_decls.h"

namespace tamsor::testing {

// notes: keyed by an int "id" given by the application; a text, indexed.
inline SchemaDecl notes_schema() {
  return schema_decl(
      1, {collection("notes", {required("id", t_int()), required("text", t_string())}, "id", {index_on("text")})});
}

}  // namespace tamsor::testing
