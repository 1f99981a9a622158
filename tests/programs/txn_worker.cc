// A second process for the transaction tests.
//
//   txn_worker create PATH              opens PATH (creating it) and prints the
//                                       file identifier in hex
//   txn_worker commit-forever PATH      commits forever: commit n sets every
//                                       key k00..k49 of tree "t" to "n", in
//                                       immediate and deferred commits, and
//                                       prints each commit number
//   txn_worker churn PATH N             N commits that delete and rewrite
//                                       every key of tree "t"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>
#include <string>

#include "database/open_file.h"
#include "database/publish.h"
#include "txn/write_txn.h"

using namespace tamsor;

namespace {

int die(const Error& e) {
  std::fprintf(stderr, "%s\n", e.text().c_str());
  return 2;
}

Status write_round(const std::shared_ptr<Instance>& instance, uint64_t n, bool churn, bool deferred) {
  TAMSOR_ASSIGN_OR_RETURN(auto txn, WriteTxn::begin(instance));
  const std::string value = churn ? std::format("{:0>300}", n) : std::to_string(n);
  for (int k = 0; k < 50; ++k) {
    const std::string key = std::format("k{:02}", k);
    if (churn) TAMSOR_TRY(txn->delete_key(as_bytes("t"), as_bytes(key), DeleteMode::Unconditional));
    TAMSOR_TRY(txn->put(as_bytes("t"), as_bytes(key), as_bytes(value)));
  }
  return deferred ? WriteTxn::commit_deferred(std::move(txn)) : WriteTxn::commit(std::move(txn));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1], path = argv[2];
  // A file system without hard links or a no-replace rename, as far as
  // creating the file goes.
  if (std::getenv("TAMSOR_TEST_NO_LINKS") != nullptr) set_publish_without_links_for_testing(true);
  OpenOptions options;
  options.busy_timeout = std::chrono::seconds(20);
  auto instance = open_database_file(path, options);
  if (!instance) return die(instance.error());
  if (mode == "create") {
    for (uint8_t b : (*instance)->header().file_id) std::printf("%02x", b);
    std::printf("\n");
    return 0;
  }
  if (mode == "commit-forever") {
    for (uint64_t n = 1;; ++n) {
      if (auto s = write_round(*instance, n, false, n % 3 == 0); !s) return die(s.error());
      std::printf("%llu\n", static_cast<unsigned long long>(n));
      std::fflush(stdout);
    }
  }
  if (mode == "churn" && argc >= 4) {
    const uint64_t rounds = std::stoull(argv[3]);
    for (uint64_t n = 1; n <= rounds; ++n) {
      if (auto s = write_round(*instance, n, true, n % 2 == 0); !s) return die(s.error());
    }
    return 0;
  }
  return 64;
}
