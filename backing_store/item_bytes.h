// Byte helpers the keystores share: a value as a one-row matrix, the
// 8-byte little-endian form of a versioned map's version, and the check of a
// compare-and-set's expected bytes.
#ifndef NIVORA_BACKING_STORE_ITEM_BYTES_H_
#define NIVORA_BACKING_STORE_ITEM_BYTES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "core/array2d.h"
#include "core/little_endian.h"

namespace nivora_encrypted_index::internal::backing_store {

inline constexpr size_t kVersionBytes = 8;

// `size` bytes as a 1 x size matrix of its own; 0 x 0 when size is 0.
inline nivora::Array2D<unsigned char> OneRow(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  nivora::Array2D<unsigned char> row(1, size);
  std::memcpy(row.data, data, size);
  return row;
}

inline std::array<uint8_t, kVersionBytes> EncodeVersion(uint64_t version) {
  std::array<uint8_t, kVersionBytes> bytes;
  nivora::StoreLittleEndian(version, bytes.data());
  return bytes;
}

// The first 8 bytes as a little-endian number; the caller checks the length.
inline uint64_t DecodeVersion(const uint8_t* bytes) {
  return nivora::LoadLittleEndian<uint64_t>(bytes);
}

// Whether a compare-and-set that expects `expected` (nullopt: anything,
// empty: nothing stored) may go on over `stored` (null when nothing is).
inline bool HoldsExpected(const uint8_t* stored, size_t stored_size,
                          const std::optional<std::span<const uint8_t>>& expected) {
  if (!expected) return true;
  if (stored == nullptr) return expected->empty();
  return stored_size == expected->size() &&
         (stored_size == 0 || std::memcmp(stored, expected->data(), stored_size) == 0);
}

}  // namespace nivora_encrypted_index::internal::backing_store

#endif  // NIVORA_BACKING_STORE_ITEM_BYTES_H_
