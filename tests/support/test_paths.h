// Where tests find their helper programs and a scratch folder of their own.
#pragma once

#include <string>

namespace tamsor::testing {

// The path of a helper program built from tests/programs/<name>.cc.
std::string test_program(const std::string& name);

// A fresh, empty folder for the running test; removed when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tamsor::testing
