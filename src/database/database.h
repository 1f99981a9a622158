// The engine's handle of an open database: the shared instance of its file
// and the opened schema it was opened with, if any. The binding keeps one in
// each database handle; copies share the instance and the schema.
#pragma once

#include <memory>

#include "instance/instance.h"

namespace tamsor {

struct OpenedSchema;

struct Database {
  std::shared_ptr<Instance> instance;
  // Absent when the file was opened without a schema.
  std::shared_ptr<const OpenedSchema> schema;
};

}  // namespace tamsor
