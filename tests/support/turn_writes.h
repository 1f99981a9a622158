// Rounds of writes that two processes take in turn, each on a tree of its
// own. A round is heavy (nearly every key rewritten with values of every
// size class: inline, one overflow page, a run of several), a purge (most
// keys deleted) or light (a few keys rewritten with short values). The two
// trees go through the kinds in orders that give, in each direction, one
// process's purge, the other's light round (which leaves most of the freed
// space free behind it), the first's heavy round (which takes all of it and
// more) and the other's heavy round. What a round writes follows from the
// tree and the round's number alone: the process that drives the rounds
// knows what every tree must hold without being told.
#pragma once

#include <cstdint>
#include <format>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsor::testing {

inline constexpr int kTurnKeys = 90;

struct TurnWrite {
  std::string key;
  std::optional<std::string> value;  // absent: the key is deleted
};

enum class TurnKind : uint8_t { Heavy, Purge, Light };

inline TurnKind turn_kind(std::string_view tree, int round) {
  using enum TurnKind;
  static constexpr TurnKind kFirst[] = {Purge, Heavy, Light, Light, Heavy, Light};
  static constexpr TurnKind kOther[] = {Light, Heavy, Purge, Heavy, Light, Light};
  return (tree == "a" ? kFirst : kOther)[round % 6];
}

inline std::vector<TurnWrite> turn_writes(std::string_view tree, int round) {
  static constexpr size_t kSizes[] = {12, 700, 3000, 5200, 9000, 17000};
  const TurnKind kind = turn_kind(tree, round);
  std::vector<TurnWrite> out;
  for (int k = 0; k < kTurnKeys; ++k) {
    uint64_t h = uint64_t(k) * 0x9E3779B97F4A7C15u ^ uint64_t(round + 1) * 0xC2B2AE3D27D4EB4Fu ^ tree.size();
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    h ^= h >> 32;
    const uint64_t pick = h % 20;
    const bool deleted = kind == TurnKind::Purge ? pick < 16 : kind == TurnKind::Light && pick == 0;
    const bool written = kind == TurnKind::Heavy ? pick < 19 : kind == TurnKind::Light && pick >= 18;
    std::string key = std::format("{}{:03}", tree, k);
    if (deleted) {
      out.push_back({std::move(key), std::nullopt});
    } else if (written) {
      // The value names its tree, round and key, so that a page of another
      // value showing through is told from the right one.
      std::string value = std::format("{} {} {}|", tree, round, k);
      value.resize(kind == TurnKind::Light ? 40 : kSizes[(h >> 8) % std::size(kSizes)], char('a' + (round + k) % 26));
      out.push_back({std::move(key), std::move(value)});
    }
  }
  return out;
}

// What the tree holds after rounds 0 to `rounds` - 1.
inline std::map<std::string, std::string> turn_contents(std::string_view tree, int rounds) {
  std::map<std::string, std::string> out;
  for (int r = 0; r < rounds; ++r) {
    for (auto& w : turn_writes(tree, r)) {
      if (w.value) {
        out[w.key] = *w.value;
      } else {
        out.erase(w.key);
      }
    }
  }
  return out;
}

}  // namespace tamsor::testing
