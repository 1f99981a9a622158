// Fuzzes the key block of a commit record: decoding any 128 bytes, and
// unwrapping them with a raw key, must neither crash nor accept a block that
// was not sealed under that key. Password blocks are decoded only: their
// derivation parameters come from the file and are checked by the unwrap,
// which the tests of the key block cover.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crypto/key_block.h"

using namespace tamsor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(KeyBlock::kSize, 0);
  for (size_t i = 0; i < size && i < raw.size(); ++i) raw[i] = data[i];
  KeyBlock block = KeyBlock::decode(raw.data());
  std::vector<uint8_t> encoded(KeyBlock::kSize, 0);
  block.encode(encoded.data());
  if (KeyBlock::decode(encoded.data()).kdf != block.kdf) std::abort();
  if (block.kdf != 0) return 0;
  std::vector<uint8_t> key(32, 0x5A);
  DerivedKeyCache cache(Secret::key(key));
  FileId id{};
  auto unwrapped = block.unwrap("fuzz", cache, id);
  // Forging an XChaCha20-Poly1305 tag by chance does not happen.
  if (unwrapped && unwrapped->kind == KeyBlock::Unwrapped::Kind::Opened) std::abort();
  return 0;
}
