// The commonest filter, one comparison of a top-level bool, int, float,
// string or bytes field with constants (==, !=, <, <=, >, >= or BETWEEN),
// prepared so that a scan answers it straight on the field's bytes in the
// record, without the evaluator's views and visitors.
//
// It answers only what it is sure of. A record it cannot read plainly (a
// tag of another kind, a number of ten bytes, a string that is not UTF-8,
// a required field that is absent, an offset it does not know) is left
// undecided, and the caller asks the general evaluator, which gives the
// answer or the exact error.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "common/bytes.h"
#include "format/object/field_offset.h"
#include "format/object/record.h"
#include "format/object/schema.h"
#include "format/object/value.h"
#include "query/operator.h"
#include "query/plan.h"

namespace tamsor {

class DirectCompare {
 public:
  enum class Answer : uint8_t { No, Yes, Undecided };

  // None when the plan's filter is not one such test. The test borrows the
  // plan's operands: it must not outlive the plan, nor the plan move.
  static std::optional<DirectCompare> of(const Plan& plan);

  // The test on one record; `hint` is the scan's offset hint of the plan's
  // cache_field in it.
  [[gnu::always_inline]] Answer test(ByteView record, uint16_t hint) const {
    size_t at;
    if (use_hint_ && hint != kFieldOffsetUnknown) {
      at = hint;
    } else {
      at = record_field_offset(record, field_id_);
      if (at == kFieldOffsetUnknown) return Answer::Undecided;
    }
    if (at == 0) return absent_;
    return test_at(record, at);
  }

 private:
  enum class Mode : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Between };

  DirectCompare() = default;

  // The answer for a value that orders `lo` against the first operand and
  // `hi` against the second (BETWEEN only); each -1, 0 or 1.
  [[gnu::always_inline]] Answer decide(int lo, int hi) const {
    bool r = false;
    switch (mode_) {
      case Mode::Eq: r = lo == 0; break;
      case Mode::Ne: r = lo != 0; break;
      case Mode::Lt: r = lo < 0; break;
      case Mode::Le: r = lo <= 0; break;
      case Mode::Gt: r = lo > 0; break;
      case Mode::Ge: r = lo >= 0; break;
      case Mode::Between: r = lo >= 0 && hi <= 0; break;
    }
    return r ? Answer::Yes : Answer::No;
  }

  template <typename T>
  static int order(T a, T b) {
    return (a > b) - (a < b);
  }

  static int order_bytes(ByteView a, const uint8_t* b, size_t b_size) {
    const size_t n = a.size() < b_size ? a.size() : b_size;
    const int c = n ? std::memcmp(a.data(), b, n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return order(a.size(), b_size);
  }

  // Equality, or the order against the operands, of a string's text or of
  // bytes.
  [[gnu::always_inline]] Answer decide_bytes(ByteView value) const {
    if (mode_ == Mode::Eq || mode_ == Mode::Ne) {
      const bool equal =
          value.size() == lo_size_ && (lo_size_ == 0 || std::memcmp(value.data(), lo_data_, lo_size_) == 0);
      return (equal == (mode_ == Mode::Eq)) ? Answer::Yes : Answer::No;
    }
    return decide(order_bytes(value, lo_data_, lo_size_),
                  mode_ == Mode::Between ? order_bytes(value, hi_data_, hi_size_) : 0);
  }

  [[gnu::always_inline]] Answer test_at(ByteView record, size_t at) const {
    if (at >= record.size()) return Answer::Undecided;
    switch (kind_) {
      case FieldType::Kind::Bool: {
        bool b = false;
        if (!peek_record_bool(record, at, b)) return Answer::Undecided;
        const int64_t v = b;
        return decide(order(v, int_lo_), order(v, int_hi_));
      }
      case FieldType::Kind::Int: {
        int64_t v = 0;
        if (!peek_record_int(record, at, v)) return Answer::Undecided;
        return decide(order(v, int_lo_), order(v, int_hi_));
      }
      case FieldType::Kind::Float: {
        double d = 0;
        if (!peek_record_float(record, at, d)) return Answer::Undecided;
        const uint64_t bits = float_order_bits(d);
        return decide(order(bits, bits_lo_), order(bits, bits_hi_));
      }
      case FieldType::Kind::String: {
        ByteView text;
        if (!peek_record_string(record, at, text)) return Answer::Undecided;
        return decide_bytes(text);
      }
      case FieldType::Kind::Bytes: {
        ByteView bytes;
        if (!peek_record_bytes(record, at, bytes)) return Answer::Undecided;
        return decide_bytes(bytes);
      }
      default: return Answer::Undecided;
    }
  }

  uint64_t field_id_ = 0;
  bool use_hint_ = false;
  FieldType::Kind kind_ = FieldType::Kind::Int;
  Mode mode_ = Mode::Eq;
  Answer absent_ = Answer::Undecided;
  // The operands: low (or the only one) and high, by the field's kind.
  int64_t int_lo_ = 0, int_hi_ = 0;
  uint64_t bits_lo_ = 0, bits_hi_ = 0;
  const uint8_t* lo_data_ = nullptr;
  size_t lo_size_ = 0;
  const uint8_t* hi_data_ = nullptr;
  size_t hi_size_ = 0;
};

}  // namespace tamsor
