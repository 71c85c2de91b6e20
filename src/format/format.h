// src/format/format.h: the byte format's constants and scalar encodings.
#pragma once

#include <bit>  // std::bit_cast, std::countl_zero, std::countr_zero
#include <cstdint>
#include <cstring>

#include "core/buffer.h"

namespace korvane::format {

inline constexpr uint8_t kMagic[4] = {'K', 'R', 'V', 'N'};
inline constexpr uint8_t kLegacyMagic[4] = {'M', 'R', 'D', 'L'};
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 11;  // magic, u16 version, u32 schema, u8 flags

enum Tag : uint8_t {
  kTagNone = 0x01,
  kTagTrue = 0x02,
  kTagFalse = 0x03,
  kTagInt = 0x04,
  kTagFloat = 0x05,
  kTagStr = 0x06,
  kTagBytes = 0x07,
  kTagList = 0x08,
  kTagTuple = 0x09,
  kTagDict = 0x0A,
  kTagSet = 0x0B,
  kTagFrozenSet = 0x0C,
  kTagDataclass = 0x0D,
  kTagReference = 0x0E,
};

// Limits that follow from the field widths.
inline constexpr uint64_t kMaxLength = 0xFFFFFFFFull;     // u32 counts and lengths
inline constexpr uint32_t kMaxFields = 0xFFFF;            // u16 field counts
inline constexpr uint32_t kMaxTypes = 0x10000;            // u16 type ids
inline constexpr size_t kMaxVarintSize = 10;

inline uint64_t zigzag(int64_t v) noexcept {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t unzigzag(uint64_t z) noexcept {
  return static_cast<int64_t>((z >> 1) ^ (0 - (z & 1)));
}

// The size of the varint of a zigzag value: one byte per 7 bits, at least one.
inline size_t zigzag_varint_size(uint64_t z) noexcept {
  return static_cast<size_t>(64 - std::countl_zero(z | 1) + 6) / 7;
}

// The 7-bit groups of `z` below 2^56, one to a byte, low group first: the
// inverse of short_varint_value.
inline uint64_t spread_groups(uint64_t z) noexcept {
  uint64_t x = ((z & 0x00FFFFFFF0000000ull) << 4) | (z & 0x000000000FFFFFFFull);
  x = ((x & 0x0FFFC0000FFFC000ull) << 2) | (x & 0x00003FFF00003FFFull);
  x = ((x & 0x3F803F803F803F80ull) << 1) | (x & 0x007F007F007F007Full);
  return x;
}

// Writes the zigzag varint of `v` at `p` (room for 10 bytes); returns its
// size, writing without a branch on the length (but for one on eight
// bytes or more); the bytes past the varint are scratch.
inline size_t encode_varint(uint8_t* p, int64_t v) noexcept {
  uint64_t z = zigzag(v);
  if (z < (uint64_t{1} << 56)) {
    const size_t n = zigzag_varint_size(z);
    const uint64_t more = 0x8080808080808080ull & ((uint64_t{1} << (8 * (n - 1))) - 1);
    const uint64_t word = spread_groups(z) | more;
    std::memcpy(p, &word, 8);
    return n;
  }
  // Nine or ten bytes: eight full groups, then the top eight bits.
  const uint64_t word = spread_groups(z & ((uint64_t{1} << 56) - 1)) | 0x8080808080808080ull;
  std::memcpy(p, &word, 8);
  const uint64_t top = z >> 56;
  p[8] = static_cast<uint8_t>(top);  // its bit 7, z's top bit, continues into the tenth
  p[9] = static_cast<uint8_t>(top >> 7);
  return 9 + static_cast<size_t>(top >> 7);
}

inline size_t varint_size(int64_t v) noexcept { return zigzag_varint_size(zigzag(v)); }

// Varints of up to eight bytes, the usual ones, are read a word at a time
// when eight bytes can be loaded: the stop bytes are those whose high bit
// is clear. Zero means the varint is longer or cannot be read that way.
inline uint64_t varint_stops(uint64_t word) noexcept { return ~word & 0x8080808080808080ull; }
inline size_t short_varint_size(uint64_t stops) noexcept {
  return (static_cast<size_t>(std::countr_zero(stops)) >> 3) + 1;
}
// The payload of a varint of at most eight bytes: its 7-bit groups packed.
// With `stops` zero, the first eight groups of a longer one.
inline uint64_t short_varint_value(uint64_t word, uint64_t stops) noexcept {
  uint64_t x = word & (stops ^ (stops - 1)) & 0x7F7F7F7F7F7F7F7Full;
  x = ((x & 0x7F007F007F007F00ull) >> 1) | (x & 0x007F007F007F007Full);
  x = ((x & 0x3FFF00003FFF0000ull) >> 2) | (x & 0x00003FFF00003FFFull);
  x = ((x & 0x0FFFFFFF00000000ull) >> 4) | (x & 0x000000000FFFFFFFull);
  return x;
}

// The size of the varint at `p`, `left` bytes readable: at most 10 bytes,
// the tenth not continuing. Zero when it is truncated or too long.
inline size_t varint_extent(const uint8_t* p, size_t left) noexcept {
  if (left >= 10) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (const uint64_t stops = varint_stops(word)) return short_varint_size(stops);
    if (!(p[8] & 0x80)) return 9;
    return p[9] & 0x80 ? 0 : 10;  // the tenth byte must not continue
  }
  for (size_t k = 0; k < left && k < kMaxVarintSize;)
    if (!(p[k++] & 0x80)) return k;
  return 0;
}

// Reads a zigzag varint already checked by the reader: at most 10 bytes,
// the tenth contributing only its bit 0. `end` bounds the readable bytes.
inline int64_t decode_varint(const uint8_t* p, const uint8_t* end) noexcept {
  if (end - p >= 10) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if (const uint64_t stops = varint_stops(word)) return unzigzag(short_varint_value(word, stops));
    // Nine or ten bytes: the first eight give 56 bits.
    uint64_t z = short_varint_value(word, 0) | uint64_t{p[8] & 0x7Fu} << 56;
    if (p[8] & 0x80) z |= uint64_t{p[9] & 1u} << 63;
    return unzigzag(z);
  }
  uint64_t z = p[0] & 0x7F;
  if (p[0] & 0x80) {
    for (size_t i = 1; i < kMaxVarintSize; ++i) {
      const uint8_t b = p[i];
      z |= (i == kMaxVarintSize - 1 ? uint64_t(b & 1) : uint64_t(b & 0x7F)) << (7 * i);
      if (!(b & 0x80)) break;
    }
  }
  return unzigzag(z);
}

// The float payload is the binary64 bit pattern, so -0.0 and NaN payloads survive.
inline uint64_t float_bits(double d) noexcept { return std::bit_cast<uint64_t>(d); }
inline double bits_float(uint64_t b) noexcept { return std::bit_cast<double>(b); }

}  // namespace korvane::format
