// Overflow runs: contiguous pages that hold one long value. They are written
// at once when the value is stored and read whole when a reader reaches it.
#include <algorithm>
#include <cstring>
#include <format>

#include "btree/tree.h"
#include "format/checksum.h"

namespace tamsor {

namespace {

// Pages per read or write call: about 1 MiB.
uint64_t batch_pages(uint64_t page_size) { return std::max<uint64_t>(1, (uint64_t(1) << 20) / page_size); }

}  // namespace

// Reads the run in batches, checks each page's header against the reference, and last compares a
// hash over all page tags with the one in the reference. No bytes are returned unless all of these
// checks pass.
Result<std::vector<uint8_t>> read_overflow(const Pager& pager, const OverflowRef& ref, TreeId tree) {
  const uint64_t ps = pager.page_size();
  const uint64_t payload = overflow_payload(ps);
  // The length comes from a leaf: before taking a buffer of that size, make
  // sure the run it claims lies inside the file (and the length below 4 GiB,
  // which decoding the reference already refused).
  if (ref.length >= kValueLengthLimit)
    return fail(pager.page_error(ref.first, "an overflow reference claims a value of 4 GiB or more"));
  // Bounds the page numbers so that the product below cannot overflow; for 4096-byte pages the
  // limit is 2^52 - 1. The second test subtracts because first + pages could itself wrap.
  const uint64_t max_pages = UINT64_MAX / ps;
  if (ref.first > max_pages || ref.pages > max_pages - ref.first)
    return fail(Error::corrupted(pager.path(), std::format("page {} lies past any file", ref.first)));
  TAMSOR_ASSIGN_OR_RETURN(uint64_t file_len, pager.len());
  if ((ref.first + ref.pages) * ps > file_len)
    return fail(Error::corrupted(pager.path(),
                                 std::format("a read from page {} on runs past the end of the file", ref.first)));

  std::vector<uint8_t> out;
  out.reserve(ref.length);
  std::vector<uint8_t> tags;
  tags.reserve(size_t(ref.pages) * 16);
  uint64_t done = 0;
  while (done < ref.pages) {
    // With 4096-byte pages a batch is 256 pages, so a run of 600 is read as 256, 256 and 88.
    uint64_t n = std::min<uint64_t>(batch_pages(ps), ref.pages - done);
    TAMSOR_ASSIGN_OR_RETURN(Pager::Run run, pager.read_run(ref.first + done, n));
    for (uint64_t b = 0; b < n; ++b, ++done) {
      const uint8_t* page = run.pages.data() + b * ps;
      PageNo number = ref.first + done;
      NodeHeader h = read_node_header(page);
      NodeForm form;
      if (const char* m = node_form_of(page[node_page::kKind], h.level, &form))
        return fail(pager.page_error(number, m));
      // The position must equal the page's index in the run, so a page of the same run in the
      // wrong place is refused, as is one of another tree or commit.
      if (form != NodeForm::Overflow || h.tree != tree || h.commit != ref.commit || h.run_position != done)
        return fail(pager.page_error(number, "is not the overflow page its reference names"));
      // Only the last stretch is shorter than a full payload; the padding after it is not copied.
      uint64_t take = std::min<uint64_t>(payload, ref.length - out.size());
      out.insert(out.end(), page + node_page::kContent, page + node_page::kContent + take);
      tags.insert(tags.end(), run.tags[b].begin(), run.tags[b].end());
    }
  }
  // The hash covers the 16-byte tags in page order, not the value, so the batch size has no effect
  // on it.
  Checksum128 check = xxh3_128_parts({ByteView(tags)});
  if (check != ref.check) return fail(pager.page_error(ref.first, "starts a run that fails its run check"));
  return out;
}

// The pages from first on must already be allocated to the caller, as many as overflow_page_count
// gives for this value.
Result<OverflowRef> write_overflow_at(const NodeStore& store, SpaceMap& space, TreeId tree, PageNo first,
                                      ByteView value) {
  const Pager& pager = *store.pager;
  const uint64_t ps = pager.page_size();
  const uint64_t payload = overflow_payload(ps);
  // Even an empty value takes one page: a reference names at least one.
  const uint64_t pages = overflow_page_count(value.size(), ps);
  if (pages > UINT32_MAX) return fail(Error::internal("an overflow run too long"));
  std::vector<uint8_t> tags;
  tags.reserve(size_t(pages) * 16);
  std::vector<uint8_t> buffer;
  for (uint64_t start = 0; start < pages;) {
    uint64_t n = std::min<uint64_t>(batch_pages(ps), pages - start);
    // Zeroing the buffer for every batch keeps bytes of the batch before out of the last page's
    // unused end.
    buffer.assign(size_t(n * ps), 0);
    for (uint64_t j = 0; j < n; ++j) {
      uint8_t* page = buffer.data() + j * ps;
      uint64_t position = start + j;
      PageHeader{node_page::kKindOverflow, 0, 0, space.commit_id(), tree, position}.write(page);
      // The clamp keeps the subtraction below from wrapping. An empty value gives from = 0 and
      // take = 0, and the copy is skipped, leaving a page with a header only.
      uint64_t from = std::min<uint64_t>(position * payload, value.size());
      uint64_t take = std::min<uint64_t>(payload, value.size() - from);
      if (take) std::memcpy(page + node_page::kContent, value.data() + from, take);
    }
    TAMSOR_ASSIGN_OR_RETURN(std::vector<PageTag> written, pager.write_run(first + start, buffer));
    for (const PageTag& t : written) tags.insert(tags.end(), t.begin(), t.end());
    start += n;
  }
  OverflowRef ref;
  ref.first = first;
  // This is the commit also written into every page header; read_overflow requires the two to
  // match.
  ref.commit = space.commit_id();
  ref.pages = uint32_t(pages);
  ref.length = value.size();
  ref.check = xxh3_128_parts({ByteView(tags)});
  return ref;
}

Result<OverflowRef> write_overflow(const NodeStore& store, SpaceMap& space, TreeId tree, ByteView value) {
  const uint64_t pages = overflow_page_count(value.size(), store.pager->page_size());
  // Tested before allocating, so a refused value takes no pages.
  if (pages > UINT32_MAX) return fail(Error::internal("an overflow run too long"));
  TAMSOR_ASSIGN_OR_RETURN(PageNo first, space.allocate_run(pages));
  return write_overflow_at(store, space, tree, first, value);
}

// Each page is freed under the commit that wrote the run, which may be older than the current one.
void free_overflow(SpaceMap& space, const OverflowRef& ref) {
  for (uint64_t i = 0; i < ref.pages; ++i) space.free(ref.first + i, ref.commit);
}

}  // namespace tamsor
