// The engine's in-memory value: what a decoded record becomes, what a default,
// a primary key, an index value or a query operand is while the engine works
// with it. Values own everything below them and copy deeply.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/assert.h"
#include "common/bytes.h"

namespace tamsor {

// The eight kinds, in the order of the variant (the words of the debug text).
enum class ValueKind : uint8_t { Null, Bool, Int, Float, String, Bytes, List, Object };

// The word the debug text uses for a kind ("Null", "Bool", ...).
std::string_view value_kind_name(ValueKind kind);

// The name of an object entry. Names of up to 22 bytes live inside the entry;
// longer ones in a heap buffer of exactly their length.
class EntryName {
 public:
  static constexpr size_t kInlineCapacity = 22;

  EntryName() { raw_[0] = 0; }
  explicit EntryName(std::string_view name);
  explicit EntryName(std::string&& name) : EntryName(std::string_view(name)) {}
  explicit EntryName(const char* name) : EntryName(std::string_view(name)) {}
  EntryName(const EntryName& other) : EntryName(other.view()) {}
  EntryName(EntryName&& other) noexcept;
  EntryName& operator=(const EntryName& other);
  EntryName& operator=(EntryName&& other) noexcept;
  ~EntryName() { release(); }

  std::string_view view() const;
  bool is_inline() const { return raw_[0] != kHeapFlag; }
  size_t size() const { return view().size(); }

  friend bool operator==(const EntryName& a, const EntryName& b) { return a.view() == b.view(); }

 private:
  static constexpr uint8_t kHeapFlag = 0xFF;
  void release();

  // Inline: raw_[0] is the length, raw_[1..] the text. Heap: raw_[0] is the
  // heap flag, raw_[8..16) the length, raw_[16..24) the buffer pointer.
  alignas(8) unsigned char raw_[24];
};

struct ObjectEntry;
class Value;

namespace detail {
// Holds a container of a type that is still incomplete where a variant names
// it. Its special members are user-provided, so the variant's traits do not
// look into the container before the element type is complete.
template <typename T>
struct Held {
  T items;
  Held() {}
  explicit Held(T x) noexcept : items(std::move(x)) {}
  Held(const Held& o) : items(o.items) {}
  Held(Held&& o) noexcept : items(std::move(o.items)) {}
  Held& operator=(const Held& o) {
    items = o.items;
    return *this;
  }
  Held& operator=(Held&& o) noexcept {
    items = std::move(o.items);
    return *this;
  }
  ~Held() {}
};
}  // namespace detail

using ValueList = std::vector<Value>;
using ObjectEntries = std::vector<ObjectEntry>;
using ByteString = std::vector<uint8_t>;

class Value {
 public:
  Value() = default;  // Null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  static Value integer(int64_t i) { return Value(Storage(std::in_place_index<2>, i)); }
  static Value floating(double d) { return Value(Storage(std::in_place_index<3>, d)); }
  // The text must be valid UTF-8 (value_from_ref repairs text that may not be).
  static Value string(std::string s) { return Value(Storage(std::in_place_index<4>, std::move(s))); }
  static Value string(std::string_view s) { return string(std::string(s)); }
  static Value string(const char* s) { return string(std::string(s)); }
  static Value bytes(ByteString b) { return Value(Storage(std::in_place_index<5>, std::move(b))); }
  static Value bytes(ByteView b) { return bytes(ByteString(b.begin(), b.end())); }
  static Value list(ValueList items);
  // The entries must be sorted by name, without duplicates.
  static Value object(ObjectEntries entries);

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return kind() == ValueKind::Null; }
  bool is(ValueKind k) const { return kind() == k; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return *std::get_if<1>(&v_); }
  int64_t as_int() const { return *std::get_if<2>(&v_); }
  double as_float() const { return *std::get_if<3>(&v_); }
  const std::string& as_string() const { return *std::get_if<4>(&v_); }
  std::string& as_string() { return *std::get_if<4>(&v_); }
  const ByteString& as_bytes() const { return *std::get_if<5>(&v_); }
  ByteString& as_bytes() { return *std::get_if<5>(&v_); }
  const ValueList& as_list() const { return std::get_if<6>(&v_)->items; }
  ValueList& as_list() { return std::get_if<6>(&v_)->items; }
  const ObjectEntries& as_object() const;
  ObjectEntries& as_object();

  // The payload of a String or Bytes value as bytes.
  ByteView byte_view() const;

  // A deep copy (the same as copying; spelled out where it matters).
  Value clone() const { return *this; }

  // Appends the debug text that messages quote: Null, Bool(true), Int(-3),
  // Float(1.5e-7), String("a\n"), Bytes([0, 255]), List([...]),
  // Object({"a": Int(1)}).
  void debug_text(std::string& out) const;
  std::string debug_text() const;

  // Structural equality: same kind and payload, floats compared by bits.
  // (compare_values is the ordering that queries use.)
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, ByteString,
                               detail::Held<ValueList>, detail::Held<ObjectEntries>>;
  explicit Value(Storage v) : v_(std::move(v)) {}

  Storage v_;
};

struct ObjectEntry {
  EntryName name;
  Value value;

  friend bool operator==(const ObjectEntry& a, const ObjectEntry& b) = default;
};

inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::list(ValueList items) {
  return Value(Storage(std::in_place_index<6>, detail::Held<ValueList>(std::move(items))));
}
inline const ObjectEntries& Value::as_object() const { return std::get_if<7>(&v_)->items; }
inline ObjectEntries& Value::as_object() { return std::get_if<7>(&v_)->items; }

// Names order as byte strings: the first differing byte (unsigned) decides,
// and a prefix comes first.
std::strong_ordering compare_names(std::string_view a, std::string_view b);

inline Value Value::object(ObjectEntries entries) {
  // A field is found by binary search: a name out of order or twice would
  // hide fields from every read.
  TAMSOR_DCHECK_MSG(std::ranges::adjacent_find(entries,
                                               [](const ObjectEntry& a, const ObjectEntry& b) {
                                                 return compare_names(a.name.view(), b.name.view()) >= 0;
                                               }) == entries.end(),
                    "an object's entries are out of order");
  return Value(Storage(std::in_place_index<7>, detail::Held<ObjectEntries>(std::move(entries))));
}

struct FieldSearch {
  bool found;
  size_t index;  // the entry's position, or where the name would be inserted
};

// Binary search of a name in sorted entries.
FieldSearch object_find_field(const ObjectEntries& entries, std::string_view name);
const Value* object_get_field(const ObjectEntries& entries, std::string_view name);
Value* object_get_field(ObjectEntries& entries, std::string_view name);
// Replaces the value of the entry with that name and returns the previous
// value, or inserts a new entry at its sorted place and returns none.
std::optional<Value> object_set_field(ObjectEntries& entries, std::string name, Value value);

ObjectEntries clone_object_entries(const ObjectEntries& entries);

// A borrowed operand from which value_from_ref makes an owned value.
class ValueRef {
 public:
  enum class Form : uint8_t { Reference, Null, Bool, Int, Float, String, Bytes };

  static ValueRef of(const Value& v) { return ValueRef(Form::Reference, &v); }
  static ValueRef null() { return ValueRef(Form::Null, nullptr); }
  static ValueRef boolean(bool b) {
    ValueRef r(Form::Bool, nullptr);
    r.b_ = b;
    return r;
  }
  static ValueRef integer(int64_t i) {
    ValueRef r(Form::Int, nullptr);
    r.i_ = i;
    return r;
  }
  static ValueRef floating(double d) {
    ValueRef r(Form::Float, nullptr);
    r.d_ = d;
    return r;
  }
  // Text given as bytes that may not be valid UTF-8.
  static ValueRef string(ByteView text) {
    ValueRef r(Form::String, nullptr);
    r.bytes_ = text;
    return r;
  }
  static ValueRef string(std::string_view text) { return string(as_bytes(text)); }
  static ValueRef bytes(ByteView b) {
    ValueRef r(Form::Bytes, nullptr);
    r.bytes_ = b;
    return r;
  }

  Form form() const { return form_; }
  const Value* value() const { return value_; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  double float_value() const { return d_; }
  ByteView byte_payload() const { return bytes_; }

 private:
  ValueRef(Form f, const Value* v) : form_(f), value_(v) {}
  Form form_;
  const Value* value_;
  bool b_ = false;
  int64_t i_ = 0;
  double d_ = 0;
  ByteView bytes_;
};

// An owned value from a borrowed one: a referenced value is deep-copied; a
// string's ill-formed UTF-8 is replaced by U+FFFD.
Value value_from_ref(const ValueRef& ref);

// The total order of values: null < false < true < ints < floats < strings <
// bytes < lists and objects. Ints compare as signed 64-bit numbers; floats
// after NaN becomes the quiet NaN and -0.0 becomes +0.0 (NaN above +inf);
// strings and bytes bytewise, a prefix first. Ints and floats never compare
// numerically, and every list or object equals every other list or object.
std::weak_ordering compare_values(const Value& a, const Value& b);

// The rank of a value in that order across kinds; equal to the tag byte of
// its encoded key for null, bools, floats, strings and bytes (key_tag.h).
// Every int ranks as the least int's tag, lists and objects as kUnkeyedRank.
uint8_t value_rank(const Value& v);

// The bits of a float in key order: NaN made canonical, -0.0 made +0.0, then
// negative numbers inverted and the sign bit set on the others. Unsigned
// comparison of the result is compare_values' order of floats.
uint64_t float_order_bits(double d);

// Debug-text pieces for other callers that quote values or names.
void append_float_text(std::string& out, double d);
// Appends the text between double quotes with the debug escapes; ill-formed
// UTF-8 is shown as U+FFFD, one for each maximal ill-formed subpart.
void append_quoted_text(std::string& out, ByteView text);
inline void append_quoted_text(std::string& out, std::string_view text) { append_quoted_text(out, as_bytes(text)); }

}  // namespace tamsor
