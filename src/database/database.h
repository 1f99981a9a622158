// The engine's handle of an open database: the shared instance of its file
// and the opened schema it was opened with, if any. The binding keeps one in
// each database handle; copies share the instance and the schema.
#pragma once

#include <memory>

#include "common/error.h"
#include "crypto/secret.h"
#include "instance/instance.h"

namespace tamsor {

struct OpenedSchema;

struct Database {
  std::shared_ptr<Instance> instance;
  // Absent when the file was opened without a schema.
  std::shared_ptr<const OpenedSchema> schema;

  // Makes a deferred commit of the file durable, then releases the handle's
  // references (the instance first, then the schema), whatever the sync
  // gave. The handle is consumed either way; the result is the sync's.
  static Status close(Database database);

  // Changes the key or password of an encrypted file (serves both): the
  // same data key is wrapped under `secret` (a password is derived with the
  // hashing the file was opened with) and committed, waiting for the disk;
  // then empty commits follow until no valid commit record holds another key
  // block, so that the old secret opens nothing any more. A plain file is
  // refused with Error::InvalidArgument and left untouched.
  Status set_key(const Secret& secret) const;
};

}  // namespace tamsor
