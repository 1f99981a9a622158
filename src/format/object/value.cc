/*
 * Stores entry names, compares values, finds object fields by name and writes debug text. The
 * field functions depend on entries sorted by compare_names, and object_set_field keeps them so.
 * Equality and order are separate: equality compares the bits of floats and the contents of lists,
 * while compare_values ties both zeros, all NaNs, and lists and objects of whatever content. Debug
 * text is appended to one string that is handed down through nested values.
 */
#include "format/object/value.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "format/object/key_tag.h"
#include "format/object/printable_table.h"
#include "format/object/utf8.h"

namespace tamsor {

std::string_view value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "Null";
    case ValueKind::Bool: return "Bool";
    case ValueKind::Int: return "Int";
    case ValueKind::Float: return "Float";
    case ValueKind::String: return "String";
    case ValueKind::Bytes: return "Bytes";
    case ValueKind::List: return "List";
    case ValueKind::Object: return "Object";
  }
  return "Null";
}

// ---- EntryName ---------------------------------------------------------

EntryName::EntryName(std::string_view name) {
  // Byte 0 is either the length of a name stored right behind it or kHeapFlag, so an inline length
  // must not equal the flag. With the flag, the size is at offset 8 and the buffer's address at
  // 16.
  if (name.size() <= kInlineCapacity) {
    raw_[0] = static_cast<unsigned char>(name.size());
    // An empty view may have a null pointer, which memcpy does not allow even for zero bytes.
    if (!name.empty()) std::memcpy(raw_ + 1, name.data(), name.size());
    return;
  }
  raw_[0] = kHeapFlag;
  size_t size = name.size();
  char* buffer = new char[size];
  std::memcpy(buffer, name.data(), size);
  std::memcpy(raw_ + 8, &size, sizeof size);
  std::memcpy(raw_ + 16, &buffer, sizeof buffer);
}

EntryName::EntryName(EntryName&& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  // The bytes copied may include the buffer's address. Making the source an empty inline name
  // leaves one owner, so the buffer is freed once.
  other.raw_[0] = 0;
}

EntryName& EntryName::operator=(const EntryName& other) {
  if (this != &other) {
    // The copy is made before the old name is given up, so a failed allocation leaves this name as
    // it was.
    EntryName copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EntryName& EntryName::operator=(EntryName&& other) noexcept {
  if (this != &other) {
    // The old buffer must go before its address is overwritten. The self test matters here:
    // without it, a name moved to itself would be freed and lost.
    release();
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[0] = 0;
  }
  return *this;
}

// An inline name's view points into this object, so it does not survive moving or destroying the
// entry. A heap name's view lasts as long as the buffer.
std::string_view EntryName::view() const {
  if (raw_[0] != kHeapFlag) return std::string_view(reinterpret_cast<const char*>(raw_ + 1), raw_[0]);
  size_t size;
  const char* buffer;
  std::memcpy(&size, raw_ + 8, sizeof size);
  std::memcpy(&buffer, raw_ + 16, sizeof buffer);
  return std::string_view(buffer, size);
}

void EntryName::release() {
  if (raw_[0] == kHeapFlag) {
    char* buffer;
    std::memcpy(&buffer, raw_ + 16, sizeof buffer);
    delete[] buffer;
  }
  // Leaves an empty inline name, so another call frees nothing.
  raw_[0] = 0;
}

// ---- Values ------------------------------------------------------------

ByteView Value::byte_view() const {
  // The numbers are positions in the variant, the string at 4 and the bytes at 5, and must follow
  // its declaration. Other kinds give an empty view, just as an empty string does.
  if (const auto* s = std::get_if<4>(&v_)) return tamsor::as_bytes(*s);
  if (const auto* b = std::get_if<5>(&v_)) return ByteView(*b);
  return {};
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::Int: return a.as_int() == b.as_int();
    // Comparing bits makes a NaN equal to itself and 0.0 different from -0.0, the reverse of ==
    // on doubles.
    case ValueKind::Float: return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case ValueKind::String: return a.as_string() == b.as_string();
    case ValueKind::Bytes: return a.as_bytes() == b.as_bytes();
    case ValueKind::List: return a.as_list() == b.as_list();
    case ValueKind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

std::strong_ordering compare_names(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // memcmp compares unsigned bytes, so the order does not depend on the signedness of char. A name
  // that begins another comes first: f1, f10, f2.
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

FieldSearch object_find_field(const ObjectEntries& entries, std::string_view name) {
  size_t lo = 0, hi = entries.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto c = compare_names(entries[mid].name.view(), name);
    if (c == 0) return {true, mid};
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Here `lo` is where the name would have to be inserted. For b among a and c, the search looks
  // at c, then at a, and ends with 1.
  return {false, lo};
}

// The pointer refers into the list, so inserting or removing entries can invalidate it.
const Value* object_get_field(const ObjectEntries& entries, std::string_view name) {
  FieldSearch s = object_find_field(entries, name);
  return s.found ? &entries[s.index].value : nullptr;
}

Value* object_get_field(ObjectEntries& entries, std::string_view name) {
  FieldSearch s = object_find_field(entries, name);
  return s.found ? &entries[s.index].value : nullptr;
}

std::optional<Value> object_set_field(ObjectEntries& entries, std::string name, Value value) {
  FieldSearch s = object_find_field(entries, name);
  if (s.found) {
    // The old value is moved out before its place is overwritten, since it is the result. Nothing
    // is inserted, so the order stays.
    Value previous = std::move(entries[s.index].value);
    entries[s.index].value = std::move(value);
    return previous;
  }
  // The failed search gives the one index that keeps the names sorted; appending would break later
  // searches.
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(s.index),
                 ObjectEntry{EntryName(std::move(name)), std::move(value)});
  return std::nullopt;
}

ObjectEntries clone_object_entries(const ObjectEntries& entries) { return entries; }

Value value_from_ref(const ValueRef& ref) {
  switch (ref.form()) {
    case ValueRef::Form::Reference: return ref.value()->clone();
    case ValueRef::Form::Null: return Value::null();
    case ValueRef::Form::Bool: return Value::boolean(ref.bool_value());
    case ValueRef::Form::Int: return Value::integer(ref.int_value());
    case ValueRef::Form::Float: return Value::floating(ref.float_value());
    case ValueRef::Form::String: {
      std::string text;
      // Only a first estimate: a single ill-formed byte becomes three bytes of U+FFFD. Unlike
      // decode_string, this replaces bad text and does not fail.
      text.reserve(ref.byte_payload().size());
      append_utf8_lossy(text, ref.byte_payload());
      return Value::string(std::move(text));
    }
    case ValueRef::Form::Bytes: return Value::bytes(ref.byte_payload());
  }
  return Value::null();
}

// ---- Order -------------------------------------------------------------

uint64_t float_order_bits(double d) {
  // Makes doubles comparable as unsigned integers. Setting the sign bit of non-negative numbers
  // puts them above the negative ones, and inverting negative numbers turns their order round: 1.0
  // becomes 0xBFF0000000000000 and -1.0 becomes 0x400FFFFFFFFFFFFF. NaNs share one pattern above
  // infinity, and both zeros become 0x8000000000000000.
  uint64_t bits;
  if (std::isnan(d))
    bits = 0x7FF8000000000000ull;
  else if (d == 0.0)
    bits = 0;
  else
    bits = std::bit_cast<uint64_t>(d);
  return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}

// Integers share one rank, so the rank alone cannot order them. The two booleans have a rank each,
// which is all compare_values uses for them.
uint8_t value_rank(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return key_tag::kNull;
    case ValueKind::Bool: return v.as_bool() ? key_tag::kTrue : key_tag::kFalse;
    case ValueKind::Int: return key_tag::kMostNegativeInt;
    case ValueKind::Float: return key_tag::kFloat;
    case ValueKind::String: return key_tag::kString;
    case ValueKind::Bytes: return key_tag::kBytes;
    case ValueKind::List:
    case ValueKind::Object: return kUnkeyedRank;
  }
  return kUnkeyedRank;
}

namespace {

std::weak_ordering compare_bytes(ByteView a, ByteView b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.size() <=> b.size();
}

}  // namespace

// Values of different kinds are ordered by rank, so an Int and a Float are not compared as
// numbers. Null, Bool, List and Object also end at the ranks when the kinds are equal, which is
// why lists tie whatever they hold.
std::weak_ordering compare_values(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case ValueKind::Int: return a.as_int() <=> b.as_int();
      case ValueKind::Float: return float_order_bits(a.as_float()) <=> float_order_bits(b.as_float());
      case ValueKind::String:
      case ValueKind::Bytes: return compare_bytes(a.byte_view(), b.byte_view());
      default: break;
    }
  }
  return value_rank(a) <=> value_rank(b);
}

// ---- Debug text --------------------------------------------------------

bool is_printable_code_point(uint32_t cp) {
  const CodePointRange* begin = kHiddenCodePoints;
  const CodePointRange* end = kHiddenCodePoints + kHiddenCodePointCount;
  // Finds the first range that starts after `cp`; only the range before it can contain `cp`. This
  // needs ranges that are sorted and do not overlap.
  const CodePointRange* it =
      std::upper_bound(begin, end, cp, [](uint32_t c, const CodePointRange& r) { return c < r.first; });
  return it == begin || cp > (it - 1)->last;
}

namespace {

void append_escaped_code_point(std::string& out, uint32_t cp) {
  switch (cp) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case 0: out.append("\\0"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    default: break;
  }
  // ASCII text is settled here without a table search. Quote and backslash are in this range too,
  // so their escapes must come first.
  if (cp >= 0x20 && cp < 0x7F) {
    out.push_back(static_cast<char>(cp));
  } else if (is_printable_code_point(cp)) {
    append_utf8(out, cp);
  } else {
    // Room enough: 32 bits take at most eight hexadecimal digits.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
    out.append("\\u{");
    out.append(buf, r.ptr);
    out.push_back('}');
  }
}

}  // namespace

void append_quoted_text(std::string& out, ByteView text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    Utf8Step step = next_utf8(text.subspan(i));
    // The marker for ill-formed text is not a code point, so it is replaced before the escaping,
    // which would otherwise print its number.
    append_escaped_code_point(out, step.code_point == kInvalidCodePoint ? 0xFFFD : step.code_point);
    i += step.length;
  }
  out.push_back('"');
}

void append_float_text(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
    return;
  }
  // A test for d < 0 would miss -0.0, so the sign is taken from the sign bit.
  if (d == 0.0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // The shortest digits that read back as the same double, in scientific
  // form: [-]D[.DDD]e[+-]XX.
  char buf[64];
  // For 1234.5 this gives 1.2345e+03, which is split below into the digits 12345 and the exponent
  // 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // The shortest form of a double has at most 17 digits.
  char digits[32];
  size_t n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;

  if (negative) out.push_back('-');
  double magnitude = std::fabs(d);
  // Very large and very small numbers keep an exponent, without a plus sign or leading zeros:
  // 1e16, 1.5e-7.
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent);
    out.append(ebuf, er.ptr);
    return;
  }
  if (exponent >= 0) {
    size_t whole = static_cast<size_t>(exponent) + 1;
    // 1200 has the digits 12 and four whole places, so two zeros and .0 follow. 1234.5 has five
    // digits for four places and takes the other branch.
    if (n <= whole) {
      out.append(digits, n);
      out.append(whole - n, '0');
      out.append(".0");
    } else {
      out.append(digits, whole);
      out.push_back('.');
      out.append(digits + whole, n - whole);
    }
  } else {
    out.append("0.");
    // 0.00012 has the exponent -4, so three zeros stand before its digits 12.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, n);
  }
}

void Value::debug_text(std::string& out) const {
  switch (kind()) {
    case ValueKind::Null: out.append("Null"); return;
    case ValueKind::Bool: out.append(as_bool() ? "Bool(true)" : "Bool(false)"); return;
    case ValueKind::Int: {
      // A 64-bit integer needs at most 20 characters, sign included.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, as_int());
      out.append("Int(");
      out.append(buf, r.ptr);
      out.push_back(')');
      return;
    }
    case ValueKind::Float:
      out.append("Float(");
      append_float_text(out, as_float());
      out.push_back(')');
      return;
    case ValueKind::String:
      out.append("String(");
      append_quoted_text(out, as_string());
      out.push_back(')');
      return;
    case ValueKind::Bytes: {
      out.append("Bytes([");
      bool first = true;
      for (uint8_t b : as_bytes()) {
        if (!first) out.append(", ");
        first = false;
        char buf[4];
        auto r = std::to_chars(buf, buf + sizeof buf, unsigned(b));
        out.append(buf, r.ptr);
      }
      out.append("])");
      return;
    }
    case ValueKind::List: {
      out.append("List([");
      bool first = true;
      for (const Value& item : as_list()) {
        if (!first) out.append(", ");
        first = false;
        // Nested values append to the same string, so the recursion goes as deep as the value
        // nests.
        item.debug_text(out);
      }
      out.append("])");
      return;
    }
    case ValueKind::Object: {
      out.append("Object({");
      bool first = true;
      for (const ObjectEntry& entry : as_object()) {
        if (!first) out.append(", ");
        first = false;
        // Names are escaped like string values, but without the String( ) around them.
        append_quoted_text(out, entry.name.view());
        out.append(": ");
        entry.value.debug_text(out);
      }
      out.append("})");
      return;
    }
  }
}

std::string Value::debug_text() const {
  std::string out;
  debug_text(out);
  return out;
}

}  // namespace tamsor
