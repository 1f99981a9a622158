// Results of the record and key codecs. Their failures are fixed lower-case
// texts; callers put them in context ("a record for `{}`: {}", ...) and make
// the Error there, so the codecs never allocate to report a failure.
#pragma once

#include <expected>

namespace tamsor {

using CodecMessage = const char*;

template <typename T>
using CodecResult = std::expected<T, CodecMessage>;

inline std::unexpected<CodecMessage> codec_fail(CodecMessage message) {
  return std::unexpected<CodecMessage>(message);
}

}  // namespace tamsor
