// The pager reads and writes the sealed pages of one file. It turns page
// numbers into byte offsets (page p starts at p x page size), seals pages
// before they are written, opens and checks them after they are read, and
// turns every failure into an Error that names the file.
//
// It holds no mutable state: any number of threads call it at once. Pages
// are sealed and opened in place, in the buffer that was read or will be
// written; a run of pages is read with one call and written with one call.
//
// It is the one door through which the file is changed: every write, sync
// and change of length passes here, and each refuses with Error::Closed in
// any process but the one that made the pager (by ProcessIdentity, so a
// descendant given the maker's pid is refused too). A forked child inherits
// the parent's descriptor with a copy of the parent's allocation state as it
// was at the fork; the pages that copy hands out are the ones the parent goes
// on to use, so a page the child wrote could be a page of the parent's next
// commit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/process_identity.h"
#include "crypto/page_seal.h"
#include "format/page.h"
#include "format/page_buffers.h"
#include "storage/storage_file.h"

namespace tamsor {

class Pager {
 public:
  Pager(std::string path, PageSeal seal, std::shared_ptr<StorageFile> file, uint64_t page_size);

  const std::string& path() const { return path_; }
  uint64_t page_size() const { return page_size_; }
  const PageSeal& seal() const { return seal_; }

  // The first n bytes of the file, in a new buffer; a shorter file is an
  // I/O error ("failed to fill whole buffer").
  Result<std::vector<uint8_t>> read_head(size_t n) const;

  // Fills `buffer` from the start of page `first`, unopened.
  Status read_pages_at(PageNo first, MutableByteView buffer) const;

  struct Run {
    std::vector<uint8_t> pages;  // opened, `count` pages back to back
    std::vector<PageTag> tags;   // in page order
  };
  // Reads `count` pages with one read and opens each under its own number;
  // the first page that does not open ends the read ("page {} fails its
  // check" with that page's number).
  Result<Run> read_run(PageNo first, uint64_t count) const;

  // Reads and opens one page whose tag must equal `tag` (the one its
  // parent's reference holds).
  Result<PageBytes> read_node_page(PageNo page, const PageTag& tag) const;

  // Error::Corrupted with the detail "page {page}: {message}".
  Error page_error(PageNo page, std::string_view message) const;

  // Writes bytes at a byte offset (the header page, or pages sealed before).
  Status write_at(ByteView bytes, uint64_t offset) const;
  // Writes the slices back to back from a byte offset, as one buffer.
  Status write_vectored_at(std::span<const ByteView> slices, uint64_t offset) const;

  // Seals one page-sized buffer in place for page number `page`; no I/O.
  Result<PageTag> seal_page(PageNo page, MutableByteView buffer) const;

  // Seals every page of `buffer` in place (numbers first, first + 1, ...)
  // and writes them with one write; returns the tags in page order.
  Result<std::vector<PageTag>> write_run(PageNo first, MutableByteView buffer) const;

  Result<uint64_t> len() const;

  // Sets the file's length to n pages.
  Status set_page_count(uint64_t n) const;

  // Makes the file's data durable; a failure is Error::SyncFailed.
  Status sync() const;

 private:
  // The byte offset of `page` when `bytes` from there stay inside the
  // largest file; otherwise "page {} lies past any file".
  Result<uint64_t> offset_of(PageNo page, uint64_t bytes) const;
  Error io_error(const IoError& e) const { return Error::io(path_, e); }
  // Error::Closed outside the process that made the pager.
  Status check_writer_process() const;

  std::string path_;
  PageSeal seal_;
  std::shared_ptr<StorageFile> file_;
  uint64_t page_size_;
  ProcessIdentity owner_;
};

}  // namespace tamsor
