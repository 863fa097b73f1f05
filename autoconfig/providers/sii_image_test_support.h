// SII images that tests build by hand (ETG.2010 layout): the 128-byte fixed part, then
// categories, any of them as malformed as the test wants.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace sii_test {

using Bytes = std::vector<std::uint8_t>;

struct SiiImage {
    Bytes bytes = Bytes(128, 0);

    // A category header (type, length in words: that of the data unless given) and its data.
    SiiImage& category(std::uint16_t type, const Bytes& data, int words = -1)
    {
        push16(type);
        push16(static_cast<std::uint16_t>(words >= 0 ? words : (data.size() + 1) / 2));
        bytes.insert(bytes.end(), data.begin(), data.end());
        if (data.size() % 2 != 0) {
            bytes.push_back(0);
        }
        return *this;
    }
    SiiImage& end()
    {
        push16(0xFFFF);
        push16(0xFFFF);
        return *this;
    }
    void push16(std::uint16_t value)
    {
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
};

// A STRINGS category's data; count < 0: as many as given.
inline Bytes strings(std::initializer_list<const char*> texts, int count = -1)
{
    Bytes data{static_cast<std::uint8_t>(count >= 0 ? count : static_cast<int>(texts.size()))};
    for (const char* text : texts) {
        const std::string s(text);
        data.push_back(static_cast<std::uint8_t>(s.size()));
        data.insert(data.end(), s.begin(), s.end());
    }
    return data;
}

// One entry of a SYNCM category.
inline Bytes sm(std::uint16_t start, std::uint16_t length, std::uint8_t control,
                std::uint8_t enable, std::uint8_t type)
{
    return {static_cast<std::uint8_t>(start),
            static_cast<std::uint8_t>(start >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8),
            control,
            0,
            enable,
            type};
}

// A PDO category's data with `entries` entries of 16 bits (UNSIGNED16, names from string 2 on);
// announced < 0: as many as there are.
inline Bytes pdo(std::uint16_t index, std::uint8_t sm_number, std::uint8_t name,
                 std::uint8_t entries, int announced = -1)
{
    Bytes data{static_cast<std::uint8_t>(index),
               static_cast<std::uint8_t>(index >> 8),
               static_cast<std::uint8_t>(announced >= 0 ? announced : entries),
               sm_number,
               0,
               name,
               0,
               0};
    for (std::uint8_t e = 0; e < entries; ++e) {
        const Bytes entry{0x00,
                          0x60,
                          static_cast<std::uint8_t>(e + 1),
                          static_cast<std::uint8_t>(e + 2),
                          0x06,
                          16,
                          0,
                          0};
        data.insert(data.end(), entry.begin(), entry.end());
    }
    return data;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

} // namespace sii_test
