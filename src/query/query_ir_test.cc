/*
 * Pins the exact bytes of the IR, the queries read from well-formed IRs and the message for each
 * refused one. Small builders make record values by hand, so a test can hold shapes the writer
 * would not produce, such as a negative offset; these are encoded around the collection "c", read,
 * and compared as text. The byte tests go from the writer to hex text, so a changed encoding shows
 * up even when writer and reader still agree.
 */
#include "query/query_ir.h"

#include <gtest/gtest.h>

#include "query/query_test_text.h"

namespace tamsor {
namespace {

using testing::query_text;
using RV = RecordValue;

// These builders do not check what they are given, so the tables below can hold unknown opcodes,
// empty names and misplaced fields as easily as good records.
RV str(const char* s) { return RV::string(s); }
RV num(int64_t i) { return RV::integer(i); }
RV list(RV::List items) { return RV::list(std::move(items)); }
RV obj(RV::Fields fields) { return RV::object(std::move(fields)); }
RV path(std::initializer_list<const char*> names) {
  RV::List items;
  for (const char* n : names) items.push_back(str(n));
  return list(std::move(items));
}
RV param(int64_t n) { return obj({{1, num(n)}}); }
// A test node: opcode, path and operands.
RV test_node(int64_t opcode, const char* field, RV::List operands) {
  RV::Fields fields{{1, num(opcode)}, {2, path({field})}};
  // An empty operand list leaves field 3 out altogether. A case that wants the field present but
  // empty builds its record with obj.
  if (!operands.empty()) fields.push_back({3, list(std::move(operands))});
  return obj(std::move(fields));
}
RV logic_node(int64_t opcode, RV::List children) {
  RV::Fields fields{{1, num(opcode)}};
  if (!children.empty()) fields.push_back({4, list(std::move(children))});
  return obj(std::move(fields));
}

// Writes a top record: the field count and the fields, with no tag or length in front.
// RecordValue::encode, used for the filter below, puts tag 9 and the length before an embedded
// record.
ByteString encode(const RV::Fields& fields) {
  ByteString out;
  encode_record_fields(fields, out);
  return out;
}

// An IR with the collection "c" and the given further fields.
ByteString ir_with(RV::Fields more) {
  RV::Fields fields{{1, str("c")}};
  for (RecordField& f : more) fields.push_back(std::move(f));
  return encode(fields);
}

// Gives the error's text when the IR is refused, so one string comparison covers both outcomes and
// an unexpected refusal shows its reason.
std::string read(ByteView ir) {
  auto source = read_query_ir(ir);
  if (!source) return source.error().text();
  return query_text(source->query());
}

std::string hex(ByteView bytes) {
  std::string out;
  for (uint8_t b : bytes) out += std::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

// The expected bytes: 02 fields; 01 is the collection, a string (06) of 5 bytes; 02 is the filter,
// an embedded record (09) of 0x11 = 17 bytes. Inside are 03 fields: the opcode as an int (04)
// whose zigzag form 08 is 4, the path as a list (08) of one string, and a list of one int, where
// 3C = 60 is the zigzag form of 30.
TEST(QueryIr, WorkedExampleByteForByte) {
  ByteString node;
  test_node(4, "age", {num(30)}).encode(node);
  ByteString ir = write_query_ir("users", node, {}, 0, std::nullopt);
  EXPECT_EQ(hex(ir),
            "02 01 06 05 75 73 65 72 73 02 09 11 "
            "03 01 04 08 02 08 01 06 03 61 67 65 03 08 01 04 3C");
  auto source = compile_query_ir("users", node, {}, 0, std::nullopt);
  ASSERT_TRUE(source);
  EXPECT_EQ(query_text(source->query()), "age == Int(30)");
  EXPECT_FALSE(source->is_prepared());
}

// A limit of 0 differs from no limit, so it is written, as 05 04 00, while an offset of 0 is left
// out because absence already means it. The leading 04 counts only the fields present; the missing
// filter takes no bytes. A sort flag is a tag with nothing after it, 03 for descending and 02 for
// ascending, and is written in both cases.
TEST(QueryIr, SortOffsetAndLimitRoundTrip) {
  std::vector<SortKey> sort{{{"a", "b"}, true}, {{"c"}, false}};
  ByteString ir = write_query_ir("users", std::nullopt, sort, 7, 0);
  // Field 3: a list of two sort-key records, each with its path and flag.
  EXPECT_EQ(hex(ir),
            "04 01 06 05 75 73 65 72 73 "
            "03 08 02 09 0C 02 01 08 02 06 01 61 06 01 62 02 03 09 09 02 01 08 01 06 01 63 02 02 "
            "04 04 0E 05 04 00");
  EXPECT_EQ(read(ir), "- | SORT a.b DESC, c | LIMIT 0 | OFFSET 7");

  // No filter, no sort, offset 0 and no limit: only the collection.
  ByteString bare = write_query_ir("users", std::nullopt, {}, 0, std::nullopt);
  EXPECT_EQ(hex(bare), "01 01 06 05 75 73 65 72 73");
  auto source = read_query_ir(bare);
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->query().filter);
  EXPECT_TRUE(source->query().sort_keys.empty());
  EXPECT_EQ(source->query().offset, 0u);
  EXPECT_EQ(source->query().limit, std::nullopt);

  // Counts beyond the IR's ints are clamped to 2^63 - 1.
  auto huge = compile_query_ir("users", std::nullopt, {}, UINT64_MAX, UINT64_MAX);
  // Cast to a signed int without the clamp, UINT64_MAX would become -1, which the reader refuses
  // as negative.
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->query().offset, uint64_t(INT64_MAX));
  EXPECT_EQ(huge->query().limit, uint64_t(INT64_MAX));
  // The two sides of the bound: 2^63 - 1 passes unchanged and 2^63 is brought down to it.
  auto edge = compile_query_ir("users", std::nullopt, {}, uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->query().offset, uint64_t(INT64_MAX));
  EXPECT_EQ(edge->query().limit, uint64_t(INT64_MAX));
}

// Each row pairs a filter node with the text of the query it reads as. A test's opcode is 4 plus
// the operator's code: 4 is ==, 10 is BETWEEN, 11 is IN, 15 is IS NULL. BETWEEN takes two
// operands, IS NULL none, and IN may have an empty list. Text wrapped in P(...) marks a query with
// a parameter.
TEST(QueryIr, ReadsFilterNodes) {
  struct Case {
    RV node;
    std::string_view query;
  } cases[] = {
      {test_node(11, "a", {}), "a IN []"},
      {test_node(11, "a", {RV::boolean(true), num(-1), RV::floating(0.5), str("s"), RV::bytes({0, 255})}),
       "a IN [Bool(true), Int(-1), Float(0.5), String(\"s\"), Bytes([0, 255])]"},
      {test_node(15, "a", {}), "a IS NULL"},
      {test_node(10, "a", {num(1), num(2)}), "a BETWEEN Int(1) AND Int(2)"},
      {test_node(4, "a", {param(0)}), "P(a == $0)"},
      {test_node(10, "a", {num(1), param(7)}), "P(a BETWEEN Int(1) AND $7)"},
      {obj({{1, num(13)}, {2, path({"a", "b"})}, {3, list({str("x")})}}), "a.b STARTSWITH String(\"x\")"},
      {logic_node(1, {}), "AND()"},
      {logic_node(2, {test_node(6, "a", {num(1)})}), "OR(a < Int(1))"},
      // An AND inside an AND is opened, and so is an empty one; an OR is kept.
      {logic_node(1, {logic_node(1, {test_node(4, "a", {num(1)}), test_node(4, "b", {num(2)})}), logic_node(1, {}),
                      logic_node(2, {test_node(4, "c", {num(3)})})}),
       "AND(a == Int(1), b == Int(2), OR(c == Int(3)))"},
      {logic_node(3, {logic_node(3, {test_node(5, "a", {num(1)})})}), "NOT(NOT(a != Int(1)))"},
      // Fields 2 and 3 may be present but empty where a count of zero fits.
      {obj({{1, num(1)}, {3, list({})}, {4, list({})}}), "AND()"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(read(ir_with({{2, c.node}})), c.query);
  }
  // The parameter is in the second child of an OR, so finding it takes a search below the root and
  // past the first test.
  auto prepared =
      read_query_ir(ir_with({{2, logic_node(2, {test_node(4, "a", {num(1)}), test_node(4, "b", {param(3)})})}}));
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->is_prepared());
  EXPECT_EQ(prepared->query().filter->first_parameter(), 3u);
}

// Each row is an IR and the exact message of its first refusal. The first three are raw bytes that
// fail in the record decoder, whose messages follow "the IR" with a colon: a count of 0 with a
// spare byte after it, a count of 1 with nothing after the field number, and a field with tag 0B.
// The other rows decode and are refused by the reader. Reordering the reader's checks can change
// the message of a row that breaks two rules.
TEST(QueryIr, ReaderRefusals) {
  const RV a_test = test_node(4, "a", {num(1)});
  struct Case {
    ByteString ir;
    std::string_view message;
  } cases[] = {
      {{0x00, 0x00}, "the IR: a record has bytes after its last field"},
      {{0x01, 0x01}, "the IR: a record counts more than it holds"},
      {{0x01, 0x01, 0x0B, 0x00}, "the IR: a record has an unknown tag"},
      {{0x00}, "the IR names no collection"},
      {encode({{1, num(1)}}), "the IR holds field 1, which it cannot"},
      {encode({{2, a_test}}), "the IR names no collection"},
      // Fields are read in order: a bad filter comes before a missing collection.
      {encode({{2, num(1)}}), "the IR holds an expression that is not an object"},
      {ir_with({{3, num(1)}}), "the IR holds field 3, which it cannot"},
      {ir_with({{3, list({num(1)})}}), "the IR holds a sort key that is not an object"},
      {ir_with({{3, list({obj({{2, RV::boolean(true)}})})}}), "the IR holds a sort key without a path"},
      {ir_with({{3, list({obj({})})}}), "the IR holds a sort key without a path"},
      {ir_with({{3, list({obj({{1, path({"a"})}, {2, num(1)}})})}}), "the IR holds a sort key it cannot read"},
      {ir_with({{3, list({obj({{1, path({"a"})}, {3, RV::boolean(true)}})})}}),
       "the IR holds a sort key it cannot read"},
      {ir_with({{3, list({obj({{1, path({})}})})}}), "the IR holds an empty path"},
      {ir_with({{3, list({obj({{1, path({""})}})})}}), "the IR holds a path with a name that is not one"},
      {ir_with({{3, list({obj({{1, list({num(1)})}})})}}), "the IR holds a path with a name that is not one"},
      {ir_with({{3, list({obj({{1, str("a")}})})}}), "the IR holds a path that is not a list"},
      {ir_with({{4, num(-1)}}), "the IR holds a negative offset or limit"},
      {ir_with({{5, num(-9)}}), "the IR holds a negative offset or limit"},
      {ir_with({{4, str("1")}}), "the IR holds field 4, which it cannot"},
      {ir_with({{5, RV::floating(1)}}), "the IR holds field 5, which it cannot"},
      {ir_with({{6, num(1)}}), "the IR holds field 6, which it cannot"},
      {ir_with({{7, RV::boolean(true)}}), "the IR holds field 7, which it cannot"},
      {ir_with({{0xFFFFFFFFFFFFFFFF, RV::boolean(true)}}),
       "the IR holds field 18446744073709551615, which it cannot"},
      // Filter nodes.
      {ir_with({{2, obj({})}}), "the IR holds an expression without an operator"},
      {ir_with({{2, obj({{2, path({"a"})}})}}), "the IR holds an expression without an operator"},
      {ir_with({{2, obj({{1, str("x")}})}}), "the IR holds an expression it cannot read"},
      {ir_with({{2, obj({{1, num(4)}, {2, path({"a"})}, {3, num(1)}})}}),
       "the IR holds an expression it cannot read"},
      {ir_with({{2, obj({{1, num(1)}, {4, num(1)}})}}), "the IR holds an expression it cannot read"},
      {ir_with({{2, obj({{1, num(4)}, {2, path({"a"})}, {5, RV::boolean(true)}})}}),
       "the IR holds an expression it cannot read"},
      {ir_with({{2, obj({{1, num(4)}, {2, str("a")}})}}), "the IR holds a path that is not a list"},
      {ir_with({{2, obj({{1, num(4)}, {2, path({})}, {3, list({num(1)})}})}}), "the IR holds an empty path"},
      {ir_with({{2, test_node(4, "a", {list({})})}}), "the IR holds a value that is not a single value"},
      {ir_with({{2, test_node(4, "a", {RV::link(num(1))})}}), "the IR holds a value that is not a single value"},
      {ir_with({{2, test_node(4, "a", {obj({{1, str("x")}})})}}), "the IR holds a value that is not a single value"},
      {ir_with({{2, test_node(4, "a", {obj({{1, num(1)}, {2, num(1)}})})}}),
       "the IR holds a value that is not a single value"},
      {ir_with({{2, test_node(4, "a", {obj({{2, num(1)}})})}}), "the IR holds a value that is not a single value"},
      {ir_with({{2, test_node(4, "a", {param(-1)})}}), "the IR holds a parameter with a negative number"},
      {ir_with({{2, obj({{1, num(1)}, {2, path({"a"})}})}}),
       "the IR holds `AND`, `OR` or `NOT` with a path or values"},
      {ir_with({{2, obj({{1, num(2)}, {3, list({num(1)})}})}}),
       "the IR holds `AND`, `OR` or `NOT` with a path or values"},
      {ir_with({{2, obj({{1, num(3)}, {2, path({"a"})}, {4, list({a_test})}})}}),
       "the IR holds `AND`, `OR` or `NOT` with a path or values"},
      {ir_with({{2, logic_node(3, {})}}), "the IR holds a `NOT` without exactly one expression"},
      {ir_with({{2, logic_node(3, {a_test, a_test})}}), "the IR holds a `NOT` without exactly one expression"},
      {ir_with({{2, obj({{1, num(4)}})}}), "the IR holds `==` without a path"},
      {ir_with({{2, obj({{1, num(4)}, {3, list({num(1)})}})}}), "the IR holds `==` without a path"},
      {ir_with({{2, test_node(4, "a", {})}}), "the IR holds `==` with the wrong operands"},
      {ir_with({{2, test_node(15, "a", {num(1)})}}), "the IR holds `IS NULL` with the wrong operands"},
      {ir_with({{2, test_node(10, "a", {num(1)})}}), "the IR holds `BETWEEN` with the wrong operands"},
      {ir_with({{2, test_node(12, "a", {num(1), num(2)})}}), "the IR holds `CONTAINS` with the wrong operands"},
      {ir_with({{2, obj({{1, num(11)}, {2, path({"a"})}, {4, list({a_test})}})}}),
       "the IR holds `IN` with the wrong operands"},
      {ir_with({{2, test_node(0, "a", {num(1)})}}), "the IR holds the unknown operator 0"},
      {ir_with({{2, test_node(16, "a", {num(1)})}}), "the IR holds the unknown operator 16"},
      {ir_with({{2, obj({{1, num(-5)}})}}), "the IR holds the unknown operator -5"},
      {ir_with({{2, obj({{1, num(INT64_MIN)}})}}), "the IR holds the unknown operator -9223372036854775808"},
      // A child's refusal is the node's.
      {ir_with({{2, logic_node(2, {a_test, obj({{1, num(99)}})})}}), "the IR holds the unknown operator 99"},
      {ir_with({{2, logic_node(1, {num(1)})}}), "the IR holds an expression that is not an object"},
  };
  for (const Case& c : cases) {
    auto source = read_query_ir(c.ir);
    // Stops at the first IR that is accepted, since the lines below need an error to look at.
    ASSERT_FALSE(source) << c.message;
    EXPECT_TRUE(source.error().is<err::InvalidQuery>());
    // Several rows share a message, so a failure prints the IR's bytes to tell them apart.
    EXPECT_EQ(source.error().text(), "invalid query: " + std::string(c.message)) << hex(c.ir);
  }
}

TEST(QueryIr, NestingIsBoundedByTheRecordDecoder) {
  // Each level of NOT takes two levels of the record (a list and a record).
  auto nots = [](int levels) {
    RV node = test_node(4, "a", {num(1)});
    // Builds from the inside out: the node so far becomes the one child of a new NOT.
    for (int i = 0; i < levels; ++i) node = logic_node(3, {std::move(node)});
    return ir_with({{2, std::move(node)}});
  };
  // 30 NOTs add 60 levels to the record and 40 add 80, so the decoder's limit has to let the first
  // through and stop the second. The exact limit is not fixed here.
  auto shallow = read_query_ir(nots(30));
  ASSERT_TRUE(shallow) << shallow.error().text();
  // The colon form of the message shows that the decoder refused the IR, before the reader could
  // recurse over its nodes.
  EXPECT_EQ(read(nots(40)), "invalid query: the IR: a record nests too deeply");
}

// The calls share one buffer, so the test also shows that each appends. -1 is 01 in zigzag form;
// 300 becomes 600, written low seven bits first as D8 04. The inner bytes 01 D8 are not a complete
// record, yet they come out unchanged after tag 9 and length 02: write_ir_object does not look
// inside.
TEST(QueryIr, WritingRoutines) {
  ByteString out;
  write_zigzag_varint(out, -1);
  write_zigzag_varint(out, 300);
  write_length_prefixed_bytes(out, as_bytes("hi"));
  const ByteString inner{0x01, 0xD8};
  write_ir_object(out, inner);
  std::vector<std::string> names{"a", "bc"};
  write_ir_path(out, names);
  EXPECT_EQ(hex(out), "01 D8 04 02 68 69 09 02 01 D8 08 02 06 01 61 06 02 62 63");
}

}  // namespace
}  // namespace tamsor
