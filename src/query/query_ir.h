// The query IR: compile_query writes its Python arguments as one record in
// the record encoding, decodes that record and reads it back into a Query.
// The IR lives only inside one call; it is never stored.
//
// Top record:                          Filter-node record:
//   1 collection  string                 1 opcode    int: 1 AND, 2 OR, 3 NOT,
//   2 filter      embedded filter node                    4 + operator code
//   3 sort        list of embedded       2 path      list of strings (tests)
//                 sort-key records       3 operands  list of values; $n is an
//   4 offset      int, clamped to                    embedded record {1: n}
//                 2^63 - 1 (0: absent)   4 children  list of embedded nodes
//   5 limit       int, clamped likewise
//   6 reserved    a bool, ignored      Sort-key record: 1 path, 2 descending.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"
#include "format/object/record.h"
#include "query/query.h"

namespace tamsor {

// Offsets and limits beyond this are written as it: the IR's ints are signed.
inline constexpr uint64_t kMaxIrCount = uint64_t(INT64_MAX);

// Writing routines shared with the binding's filter writer. (An unsigned
// LEB128 number alone is append_varint of the record encoding.)
// The zigzag varint of a signed number, without a tag.
void write_zigzag_varint(ByteString& out, int64_t value);
// The LEB128 length and the bytes, without a tag.
void write_length_prefixed_bytes(ByteString& out, ByteView bytes);
// An embedded record: tag 9, the LEB128 length, the record's bytes.
void write_ir_object(ByteString& out, ByteView record);
// A path: tag 8, the count, then each name as tag 6, length and UTF-8 bytes.
void write_ir_path(ByteString& out, std::span<const std::string> names);

// The IR of a query. `filter_node` is the filter as the binding writes it
// (write_ir_object of a filter-node record), or none.
ByteString write_query_ir(std::string_view collection, std::optional<ByteView> filter_node,
                          std::span<const SortKey> sort_keys, uint64_t offset, std::optional<uint64_t> limit);

// Decodes an IR and reads it into a query, or Error::InvalidQuery with the
// first refusal. The collection must be there; the query does not keep it.
Result<QuerySource> read_query_ir(ByteView ir);

// Writes the IR and reads it back.
Result<QuerySource> compile_query_ir(std::string_view collection, std::optional<ByteView> filter_node,
                                     std::span<const SortKey> sort_keys, uint64_t offset,
                                     std::optional<uint64_t> limit);

// The path of a decoded IR value: a non-empty list of non-empty strings.
Result<FieldPath> read_ir_path(const RecordValue& value);

}  // namespace tamsor
