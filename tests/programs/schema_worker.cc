// A second process for the schema tests, on the shared migration scenario.
//
//   schema_worker migrate PATH   opens PATH at version 3, rewrites the notes,
//                                finishes the migration and exits
//   schema_worker hold PATH      opens PATH at version 3, rewrites the notes,
//                                takes every step, prints "ready" and waits
//                                to be killed, the migration unfinished
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/migration_scenario.h"

using namespace tamsor;

namespace {

int die(const Error& e) {
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1], path = argv[2];
  auto opened = open_database(path, testing::scenario_options(testing::scenario_v3(), testing::scenario_steps()));
  if (!opened) return die(opened.error());
  auto* migration = std::get_if<std::unique_ptr<MigrationTxn>>(&*opened);
  if (migration == nullptr) return 3;
  if (auto s = testing::rewrite_notes(**migration); !s) return die(s.error());
  if (mode == "migrate") {
    auto db = MigrationTxn::finish(std::move(*migration));
    return db ? 0 : die(db.error());
  }
  if (mode == "hold") {
    for (;;) {
      auto step = (*migration)->run_next_step();
      if (!step) return die(step.error());
      if (!*step) break;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 64;
}
