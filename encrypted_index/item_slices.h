// The slices an ingest writes its items in: rounds of keystore batches of at
// most kSliceSize items, which bound the encrypted copies held at once and
// the size of each batch. Plain helpers; no state.
#ifndef NIVORA_ENCRYPTED_INDEX_ITEM_SLICES_H_
#define NIVORA_ENCRYPTED_INDEX_ITEM_SLICES_H_

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/test_points.h"

namespace nivora_encrypted_index::internal::encrypted_index {

inline constexpr size_t kSliceSize = 10000;

// Items [begin, end) of a batch.
struct Slice {
  size_t begin;
  size_t end;
  size_t size() const { return end - begin; }
};

// body(slice) for the slices of n items, in order (of kSliceSize items
// unless a test lowered it).
template <typename Body>
void ForEachSlice(size_t n, const Body& body) {
  const size_t size = static_cast<size_t>(nivora::internal::SliceSize(kSliceSize));
  for (size_t begin = 0; begin < n; begin += size) body(Slice{begin, std::min(n, begin + size)});
}

// The slice's part of values.
template <typename T>
std::vector<T> Part(const std::vector<T>& values, const Slice& slice) {
  return std::vector<T>(values.begin() + slice.begin, values.begin() + slice.end);
}

// values[i] for each i in `at`: the items of a batch chosen by index.
template <typename T>
std::vector<T> Pick(const std::vector<T>& values, const std::vector<size_t>& at) {
  std::vector<T> out;
  out.reserve(at.size());
  for (size_t i : at) out.push_back(values[i]);
  return out;
}

// The indices below n that `skip` (ascending) does not hold.
inline std::vector<size_t> Others(size_t n, const std::vector<size_t>& skip) {
  std::vector<size_t> out;
  out.reserve(n);
  size_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s < skip.size() && skip[s] == i) {
      ++s;
    } else {
      out.push_back(i);
    }
  }
  return out;
}

}  // namespace nivora_encrypted_index::internal::encrypted_index

#endif  // NIVORA_ENCRYPTED_INDEX_ITEM_SLICES_H_
