// Another process on a database file, driven line by line over stdin.
//
//   db_peer read PATH     pins a snapshot, prints "ready <entries of tree t>",
//                         then on each line "check" reads the snapshot again
//                         and prints "same" or "changed <detail>"; exits on
//                         end of input
//   db_peer hold PATH     opens PATH, prints "ready", exits on end of input
//   db_peer commit PATH N [ready]
//                         commits N times into tree "peer" (key n), printing
//                         "done" at the end (and first "ready" once it has
//                         the file open, when asked)
//   db_peer pin PATH      pins a snapshot without reading it and prints
//                         "ready <commit>"; on each line reads tree "t"
//                         whole from the file and prints "ok <entries>" when
//                         it holds the pinned commit's values
//                         (support/pinned_tree.h), else "bad <detail>"
//   db_peer try PATH      opens PATH, prints "ready"; on each line "commit K"
//                         tries once (a busy timeout of 100 ms) to commit
//                         K = "1" into tree "peer" and prints "ok", "busy" or
//                         "bad <detail>"
#include <cstdio>
#include <format>
#include <iostream>
#include <map>
#include <string>

#include "database/compact.h"
#include "database/open_file.h"
#include "support/pinned_tree.h"
#include "support/turn_writes.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

using namespace tamsor;

namespace {

int die(const Error& e) {
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 2;
}

Result<std::map<std::string, std::string>> read_all(ReadTxn& read, std::string_view tree) {
  std::map<std::string, std::string> out;
  TAMSOR_ASSIGN_OR_RETURN(TreeWalk walk, read.scan(as_bytes(tree)));
  if (!walk) return out;
  for (;;) {
    TAMSOR_ASSIGN_OR_RETURN(auto item, walk->next());
    if (!item) break;
    out.emplace(std::string(item->key.begin(), item->key.end()), std::string(item->value.begin(), item->value.end()));
  }
  return out;
}

// "ok <entries>" when tree "t" holds exactly the values `commit` wrote.
std::string check_pinned(ReadTxn& read, uint64_t commit) {
  auto found = read_all(read, "t");
  if (!found) return "bad " + found.error().text();
  if (found->size() != size_t(testing::kPinnedKeys)) return std::format("bad {} entries", found->size());
  int k = 0;
  for (const auto& [key, value] : *found) {
    if (key != testing::pinned_key(k) || value != testing::pinned_value(commit, k)) {
      return std::format("bad entry {}: {} = {}", k, key, value.substr(0, 24));
    }
    ++k;
  }
  return std::format("ok {}", k);
}

Status write_turn(const std::shared_ptr<Instance>& instance, std::string_view tree, int round) {
  TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(instance));
  for (const auto& w : testing::turn_writes(tree, round)) {
    if (w.value) {
      TAMSOR_TRY(txn->put(as_bytes(tree), as_bytes(w.key), as_bytes(*w.value)));
    } else {
      TAMSOR_TRY(txn->delete_key(as_bytes(tree), as_bytes(w.key), DeleteMode::IfPresent));
    }
  }
  return WriteTxn::commit(std::move(txn));
}

// One line of the "turns" mode: "ok" or "bad <detail>".
std::string take_turn(const std::shared_ptr<Instance>& instance, std::string_view tree, const std::string& line) {
  Status done;
  if (line.starts_with("write ")) {
    done = write_turn(instance, tree, std::atoi(line.c_str() + 6));
  } else if (line == "compact") {
    auto report = compact(instance, nullptr);
    if (!report) done = fail(report.error());
  } else {
    return "bad line " + line;
  }
  return done ? "ok" : "bad " + done.error().text();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1], path = argv[2];
  OpenOptions options;
  options.create = false;
  options.busy_timeout = std::chrono::seconds(20);
  // A snapshot of a not-durable commit stays as it is: this process does
  // not make the writer's deferred commits durable behind its back.
  if (mode == "pin") options.deferred_delay = std::chrono::hours(1);
  if (mode == "try") options.busy_timeout = std::chrono::milliseconds(100);
  auto instance = open_database_file(path, options);
  if (!instance) return die(instance.error());
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::string line;
  if (mode == "hold") {
    std::printf("ready\n");
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "read") {
    auto read = ReadTxn::begin(*instance);
    if (!read) return die(read.error());
    auto first = read_all(**read, "t");
    if (!first) return die(first.error());
    std::printf("ready %zu\n", first->size());
    while (std::getline(std::cin, line)) {
      auto again = read_all(**read, "t");
      if (!again) {
        std::printf("changed %s\n", again.error().text().c_str());
      } else if (*again != *first) {
        std::printf("changed %zu entries\n", again->size());
      } else {
        std::printf("same\n");
      }
    }
    return 0;
  }
  if (mode == "pin") {
    auto read = ReadTxn::begin(*instance);
    if (!read) return die(read.error());
    std::printf("ready %llu\n", static_cast<unsigned long long>((*read)->commit()));
    while (std::getline(std::cin, line)) std::printf("%s\n", check_pinned(**read, (*read)->commit()).c_str());
    return 0;
  }
  if (mode == "try") {
    std::printf("ready\n");
    while (std::getline(std::cin, line)) {
      if (!line.starts_with("commit ")) {
        std::printf("bad line %s\n", line.c_str());
        continue;
      }
      const std::string key = line.substr(7);
      auto txn = WriteTxn::begin(*instance);
      Status done = txn ? (*txn)->put(as_bytes("peer"), as_bytes(key), as_bytes("1")) : fail(txn.error());
      if (done) done = WriteTxn::commit(std::move(*txn));
      if (done) {
        std::printf("ok\n");
      } else if (done.error().code_string() == "BUSY") {
        std::printf("busy\n");
      } else {
        std::printf("bad %s\n", done.error().text().c_str());
      }
    }
    return 0;
  }
  if (mode == "turns" && argc > 3) {
    const std::string tree = argv[3];
    while (std::getline(std::cin, line)) std::printf("%s\n", take_turn(*instance, tree, line).c_str());
    return 0;
  }
  if (mode == "commit" && argc > 3) {
    const int n = std::atoi(argv[3]);
    if (argc > 4 && std::string(argv[4]) == "ready") std::printf("ready\n");
    for (int i = 0; i < n; ++i) {
      auto txn = WriteTxn::begin(*instance);
      if (!txn) return die(txn.error());
      const std::string key = std::format("p{:05}", i);
      if (auto s = (*txn)->put(as_bytes("peer"), as_bytes(key), as_bytes(std::string(120, 'p'))); !s)
        return die(s.error());
      if (auto s = WriteTxn::commit(std::move(*txn)); !s) return die(s.error());
    }
    std::printf("done\n");
    return 0;
  }
  return 64;
}
