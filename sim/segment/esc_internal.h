// What the source files of the software ESC share; nothing outside the ESC includes it.
#pragma once

#include <cstdint>

namespace tarn::sim {

// Whether the addresses first..last and lo..hi have one in common.
inline bool overlaps(std::uint32_t first, std::uint32_t last, std::uint32_t lo, std::uint32_t hi)
{
    return first <= hi && last >= lo;
}

} // namespace tarn::sim
