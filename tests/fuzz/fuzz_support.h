// What the fuzz targets share: a check that stops the run, and chunked
// feeding of a byte stream.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Feeds `stream` to `feed` in chunks whose sizes the provider picks.
template <typename Feed>
void FeedInChunks(const std::vector<std::uint8_t>& stream, FuzzedDataProvider& sizes, Feed feed) {
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t n = sizes.ConsumeIntegralInRange<std::size_t>(1, stream.size() - at);
    std::vector<std::uint8_t> chunk(stream.begin() + long(at), stream.begin() + long(at + n));  // exact size for ASan
    feed(chunk.data(), chunk.size());
    at += n;
  }
}

}  // namespace fuzz
