/*
 * Replaces the one secret the options hold and turns the stored cipher byte back into a
 * CipherKind.
 */
#include "database/open_options.h"

namespace tamsor {

void OpenOptions::set_key(ByteView key) {
  secret_.clear();
  secret_ = Secret::key(key);
}

void OpenOptions::set_password(ByteView password) {
  secret_.clear();
  secret_ = Secret::password(password);
}

std::optional<CipherKind> OpenOptions::chosen_cipher() const {
  // 255 (kNoCipherChoice) lies above the last kind, so it gives nullopt.
  if (cipher_choice > uint8_t(CipherKind::Xaes256Gcm)) return std::nullopt;
  return CipherKind(cipher_choice);
}

}  // namespace tamsor
