// Giving a finished new file its final name without ever replacing a file
// that is already there, and the copy that stands in where the file system
// has neither hard links nor a no-replace rename.
#pragma once

#include <string>

#include "database/file_system.h"

namespace tamsor {

enum class PublishOutcome : uint8_t {
  Published,     // the target now names the new file
  TargetExists,  // a file was already there (or another creator came first)
  NotPublished,  // this file system can neither link nor rename without replacing
};

// linkat from `temporary` to `target`; when linking fails for another reason
// than an existing target, renameat2 with RENAME_NOREPLACE. Never replaces a
// file and never fails: what it could not do is NotPublished.
PublishOutcome publish_without_replacing(const std::string& temporary, const std::string& target);

// Gives the finished `temporary` file the name `target` without replacing
// anything. Where the file system can neither link nor rename without
// replacing, copies it instead into a target created exclusively, holding
// that file's open byte alone while it copies, so that an opener waits for
// the whole file; a failed copy removes the partial target. The temporary
// name is always removed. When the directory's sync fails after the file was
// placed, the file is taken away from the target again: a failure leaves
// nothing there. An existing target is an I/O error of the kind
// already-exists; errors carry the target's path.
Status publish_file(const std::string& temporary, const std::string& target);

// Tests only: makes publishing behave as on a file system that has neither
// hard links nor a no-replace rename, so the copy roads can be exercised.
void set_publish_without_links_for_testing(bool on);

enum class CopyMethod : uint8_t {
  Best,       // the kernel's file-to-file copy where it works, else reads and writes
  ReadWrite,  // reads and writes of 8192 bytes only
};

// Copies every byte of `from` (read from offset 0) to `to` (written from
// offset 0). A write that takes no bytes is an error.
IoStatus copy_file_contents(int from, int to, CopyMethod method = CopyMethod::Best);

}  // namespace tamsor
