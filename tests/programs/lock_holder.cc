// Another process for lock tests: opens a file and takes, tests and drops
// lock bytes on command, one command per line on stdin, one answer per line
// on stdout.
//
//   lock OFFSET r|w     one try: "ok" or "held"
//   unlock OFFSET       "ok"
//   probe START LENGTH  "yes" when another process holds a byte of the range
//   writer MILLIS       the writer byte with the writer back-off: "ok"/"busy"
//   quit                exits (its locks go with the process)
//
// A failed request answers "error TEXT". "ready" is printed once at start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "lock/file_locks.h"

namespace {

void answer(const std::string& text) {
  std::cout << text << std::endl;  // flushed: the test waits for it
}

std::string failure_text(const tamsor::LockFailure& f) {
  if (f.kind == tamsor::LockFailure::Kind::Busy) return "busy";
  return "error " + f.io.text();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: lock_holder FILE\n";
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 2;
  }
  auto owner = std::shared_ptr<const void>(nullptr, [fd](const void*) { close(fd); });
  tamsor::FileLocks::Ptr locks = tamsor::FileLocks::create({fd, owner});
  answer("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "lock") {
      uint64_t offset = 0;
      std::string mode;
      in >> offset >> mode;
      auto got = locks->try_lock(offset, mode == "w");
      if (!got) {
        answer("error " + got.error().text());
      } else {
        answer(*got ? "ok" : "held");
      }
    } else if (command == "unlock") {
      uint64_t offset = 0;
      in >> offset;
      auto done = locks->unlock(offset);
      answer(done ? "ok" : "error " + done.error().text());
    } else if (command == "probe") {
      uint64_t start = 0, length = 0;
      in >> start >> length;
      auto held = locks->probe(start, length);
      if (!held) {
        answer("error " + held.error().text());
      } else {
        answer(*held ? "yes" : "no");
      }
    } else if (command == "writer") {
      long millis = 0;
      in >> millis;
      auto got = locks->lock_writer(tamsor::deadline_after(std::chrono::milliseconds(millis)));
      answer(got ? "ok" : failure_text(got.error()));
    } else if (command == "quit") {
      break;
    } else {
      answer("error unknown command");
    }
  }
  return 0;
}
