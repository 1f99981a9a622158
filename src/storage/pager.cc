/*
 * Moves sealed pages between memory and one file. A page read gets its bounds from offset_of, its
 * bytes from read_pages_at, and is then opened in place; a page that does not open becomes a
 * corruption error naming it. Calls that change the file first ask check_writer_process, while
 * reads and seal_page do not.
 */
#include "storage/pager.h"

#include <cstring>
#include <format>

#include "format/page_buffers.h"

namespace tamsor {
namespace {
// Runs longer than this are checked against the file's length before their
// buffer is taken, so that a damaged page count cannot ask for gigabytes.
constexpr uint64_t kCheckedRunBytes = uint64_t(1) << 20;
}  // namespace

Pager::Pager(std::string path, PageSeal seal, std::shared_ptr<StorageFile> file, uint64_t page_size)
    : path_(std::move(path)),
      seal_(std::move(seal)),
      file_(std::move(file)),
      page_size_(page_size),
      owner_(this_process()) {}

Status Pager::check_writer_process() const {
  if (this_process() != owner_) return fail(Error::closed());
  return {};
}

// The page is bounded by division first, so that page * page_size_ cannot wrap and the subtraction
// cannot go below zero. If the largest file is 2^62 bytes and pages are 4096, page 2^50 passes the
// first test but leaves room for 0 bytes, so the second refuses it.
Result<uint64_t> Pager::offset_of(PageNo page, uint64_t bytes) const {
  // Bounded by the largest file rather than by 64 bits: offsets from 2^63 on
  // would reach the system as negative numbers.
  if (page > kMaxFileBytes / page_size_ || bytes > kMaxFileBytes - page * page_size_) {
    return fail(Error::corrupted(path_, std::format("page {} lies past any file", page)));
  }
  return page * page_size_;
}

Result<std::vector<uint8_t>> Pager::read_head(size_t n) const {
  std::vector<uint8_t> buf(n, 0);
  if (auto r = file_->read_exact_at(buf, 0); !r) return fail(io_error(r.error()));
  return buf;
}

Status Pager::read_pages_at(PageNo first, MutableByteView buffer) const {
  TAMSOR_ASSIGN_OR_RETURN(uint64_t offset, offset_of(first, buffer.size()));
  if (auto r = file_->read_exact_at(buffer, offset); !r) {
    // A file that ends too early counts as damage; other failures, such as EIO, stay I/O errors.
    if (r.error().kind() == IoKind::UnexpectedEof) {
      return fail(
          Error::corrupted(path_, std::format("a read from page {} on runs past the end of the file", first)));
    }
    return fail(io_error(r.error()));
  }
  return {};
}

Result<Pager::Run> Pager::read_run(PageNo first, uint64_t count) const {
  // Bounds the count before the multiplication, so that a huge count cannot wrap into a small
  // buffer.
  if (count > kMaxFileBytes / page_size_) {
    return fail(Error::corrupted(path_, std::format("page {} lies past any file", first)));
  }
  const uint64_t bytes = count * page_size_;
  TAMSOR_ASSIGN_OR_RETURN(uint64_t offset, offset_of(first, bytes));
  // With 4096-byte pages, 256 pages skip this length query and 257 make it. The sum below cannot
  // wrap, because offset_of has already kept it within the largest file.
  if (bytes > kCheckedRunBytes) {
    TAMSOR_ASSIGN_OR_RETURN(uint64_t length, len());
    if (offset + bytes > length) {
      return fail(
          Error::corrupted(path_, std::format("a read from page {} on runs past the end of the file", first)));
    }
  }
  Run run;
  run.pages.assign(bytes, 0);
  TAMSOR_TRY(read_pages_at(first, run.pages));
  run.tags.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    MutableByteView page(run.pages.data() + i * page_size_, page_size_);
    PageSeal::Opened opened = seal_.open(first + i, page);
    if (!opened.opened) return fail(Error::corrupted(path_, std::format("page {} fails its check", first + i)));
    run.tags.push_back(opened.tag);
  }
  return run;
}

Result<PageBytes> Pager::read_node_page(PageNo page, const PageTag& tag) const {
  // A spare buffer's stale bytes are all overwritten by the read, or the
  // read fails.
  PageBytes buf = take_page_buffer(page_size_);
  prefetch_spares_for_next_node();
  TAMSOR_TRY(read_pages_at(page, buf));
  PageSeal::Opened opened = seal_.open(page, buf);
  // A page can open and still be the wrong one, such as an earlier version sealed under the same
  // number, so its tag must also match.
  if (!opened.opened || opened.tag != tag) {
    return fail(Error::corrupted(path_, std::format("page {} fails its check", page)));
  }
  return buf;
}

Error Pager::page_error(PageNo page, std::string_view message) const {
  return Error::corrupted(path_, std::format("page {}: {}", page, message));
}

Status Pager::write_at(ByteView bytes, uint64_t offset) const {
  TAMSOR_TRY(check_writer_process());
  if (auto r = file_->write_all_at(bytes, offset); !r) return fail(io_error(r.error()));
  return {};
}

Result<PageTag> Pager::seal_page(PageNo page, MutableByteView buffer) const {
  // Exactly one page makes tags.front() below the tag of the whole buffer.
  if (buffer.size() != page_size_) return fail(Error::internal("a page to seal is not one page long"));
  std::vector<PageTag> tags;
  TAMSOR_TRY(seal_.seal(path_, page, buffer, page_size_, tags));
  return tags.front();
}

Status Pager::write_vectored_at(std::span<const ByteView> slices, uint64_t offset) const {
  TAMSOR_TRY(check_writer_process());
  if (auto r = file_->write_all_vectored_at(slices, offset); !r) return fail(io_error(r.error()));
  return {};
}

Result<std::vector<PageTag>> Pager::write_run(PageNo first, MutableByteView buffer) const {
  // Refused before the buffer is sealed, so that a refused run costs nothing.
  TAMSOR_TRY(check_writer_process());
  TAMSOR_ASSIGN_OR_RETURN(uint64_t offset, offset_of(first, buffer.size()));
  std::vector<PageTag> tags;
  // Seals the caller's own buffer. If the write then fails, the buffer stays sealed, so a retry
  // needs the plain pages again.
  TAMSOR_TRY(seal_.seal(path_, first, buffer, page_size_, tags));
  TAMSOR_TRY(write_at(buffer, offset));
  return tags;
}

Result<uint64_t> Pager::len() const {
  auto r = file_->len();
  if (!r) return fail(io_error(r.error()));
  return *r;
}

Status Pager::set_page_count(uint64_t n) const {
  TAMSOR_TRY(check_writer_process());
  // Without this bound the product below could wrap: 2^52 + 1 pages of 4096 bytes would set the
  // length to a single page.
  if (n > kMaxFileBytes / page_size_) {
    return fail(Error::corrupted(path_, std::format("{} pages exceed any file", n)));
  }
  if (auto r = file_->set_len(n * page_size_); !r) return fail(io_error(r.error()));
  return {};
}

Status Pager::sync() const {
  TAMSOR_TRY(check_writer_process());
  if (auto r = file_->sync(); !r) return fail(Error::sync_failed(path_, r.error()));
  return {};
}

}  // namespace tamsor
