// The one byte-vector type of the tests.
#pragma once

#include <cstdint>
#include <vector>

namespace vkt {
using Bytes = std::vector<std::uint8_t>;
}  // namespace vkt
