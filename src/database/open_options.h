// The engine's open options, filled by the binding from the arguments of
// `open` and `salvage`; each field starts at the value used when its argument
// is absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/password_hashing.h"
#include "crypto/secret.h"
#include "format/header.h"

namespace tamsor {

struct SchemaDecl;
struct Migration;

// "No cipher chosen": a new encrypted file takes the processor's default.
inline constexpr uint8_t kNoCipherChoice = 255;

struct OpenOptions {
  std::chrono::nanoseconds busy_timeout = std::chrono::seconds(5);
  // How long a deferred commit may wait before it is made durable.
  std::chrono::nanoseconds deferred_delay = std::chrono::seconds(1);
  uint64_t cache_size = 33554432;
  // How many pages deferred commits may leave waiting for a sync.
  uint64_t deferred_page_limit = 16384;
  uint32_t page_size = 4096;
  // Set even when no password is given: backups and set_password use it.
  PasswordHashing password_hashing;
  bool create = true;
  // New files get format version 6 (else 5); an older file is upgraded at open.
  bool upgrade_format = true;
  // The cipher of a new encrypted file as a CipherKind byte, or kNoCipherChoice.
  // No argument of the binding sets it; tests choose a cipher through it.
  uint8_t cipher_choice = kNoCipherChoice;
  // The declared schema and the migrations that lead to it.
  std::shared_ptr<const SchemaDecl> schema;
  std::shared_ptr<const std::vector<Migration>> migrations;

  const Secret& secret() const { return secret_; }
  // Each replaces (and wipes) the secret held before.
  void set_key(ByteView key);            // exactly 32 bytes
  void set_password(ByteView password);
  void clear_secret() { secret_.clear(); }

  void choose_cipher(CipherKind cipher) { cipher_choice = uint8_t(cipher); }
  std::optional<CipherKind> chosen_cipher() const;

  // Checks the options as a whole before any file is touched: the page
  // size, the password, the declared schema with its migrations, and the
  // password hashing. The first failing check is reported as an invalid
  // argument.
  Status validate() const;

 private:
  Secret secret_;
};

}  // namespace tamsor
