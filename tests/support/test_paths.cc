/*
 * Joins helper program names to a directory fixed at compile time, and ties a uniquely named
 * temporary folder to an object's lifetime.
 */
#include "support/test_paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace tamsor::testing {

std::string test_program(const std::string& name) { return std::string(TAMSOR_TEST_PROGRAM_DIR) + "/" + name; }

ScratchDir::ScratchDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/tamsor-test-XXXXXX";
  // mkdtemp overwrites the X's inside base itself, so path_ is copied from it afterwards.
  char* made = mkdtemp(base.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = base;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tamsor::testing
