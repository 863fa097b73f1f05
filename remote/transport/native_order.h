// u32 fields in this side's own byte order, as every writer of the RPC protocol puts them on the
// wire (its byte-order tag tells the reader), read and written at any alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarn::remote {

inline std::uint32_t load_native_u32(const std::uint8_t* bytes)
{
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline void store_native_u32(std::uint8_t* bytes, std::uint32_t value)
{
    std::memcpy(bytes, &value, sizeof value);
}

} // namespace tarn::remote
