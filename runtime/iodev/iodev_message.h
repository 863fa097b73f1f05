// TARN_IODEV_MESSAGE, the payload of every IO-device request and reply, read and written with
// base/byteorder.h (little-endian u32 fields):
//   0       request: the service id; reply: the result
//   4       n, the number of values
//   8       n + 1 offsets from the start of the message: offset 0 = 8 + 4 * (n + 1), the start of
//           the first value; offset i + 1 = the end of value i
//   ...     the values back to back
// The message's length is its last offset. The bytes come from a peer, so nothing of a request is
// used before iodev_message_parse has checked that n, every offset and every value lie inside it.
#pragma once

#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

// A reply without values: result, 0, 12.
inline constexpr std::uint32_t TARN_IODEV_EMPTY_REPLY_SIZE = 12;

// A checked message: n values, value i from offset(i) to offset(i + 1).
struct TARN_IODEV_MESSAGE_VIEW {
    const std::uint8_t* bytes;
    std::uint32_t word; // the service id of a request, the result of a reply
    std::uint32_t count;
    std::uint32_t length; // the last offset
};

// 0 when the message is well formed within its length bytes: at least 12 bytes, offset 0 equal to
// 8 + 4 * (n + 1), offsets that never go down, and a last offset no beyond length. Anything else
// is 0x8002; 0x8015 for null pointers.
TARN_RESULT iodev_message_parse(const void* bytes, std::size_t length,
                                TARN_IODEV_MESSAGE_VIEW* view);

// Value i of a checked message: its bytes and size; 0x8002 when there is no value i.
TARN_RESULT iodev_message_value(const TARN_IODEV_MESSAGE_VIEW* view, std::uint32_t index,
                                const std::uint8_t** value, std::uint32_t* size);
// Value i as a u32: 0x8002 when there is no value i or it is not four bytes long.
TARN_RESULT iodev_message_u32(const TARN_IODEV_MESSAGE_VIEW* view, std::uint32_t index,
                              std::uint32_t* value);

// Writes a message of u32 values into the buffer: the word, n = count, the offsets, the values.
// 0x8027 when it does not fit capacity (nothing usable is written then), 0x8015 for null
// pointers; *length is the message's length.
TARN_RESULT iodev_message_build_u32(void* buffer, std::size_t capacity, std::uint32_t word,
                                    const std::uint32_t* values, std::uint32_t count,
                                    std::uint32_t* length);

// The values of one request read by their widths, in order: up to four numbers and, last, one
// byte value (the data of a write).
struct TARN_IODEV_VALUES {
    std::uint64_t numbers[4];
    const std::uint8_t* data; // into the request; null when it has none or an empty one
    std::uint32_t data_size;
};

// Reads the values of a request within its first capacity bytes by the widths given (1, 2, 4 or
// 8 bytes, little-endian; 0 for the byte value, which stands last), at most four of them: number
// i goes to numbers[i]. A value the request does not have counts as 0 (no data); one of another
// width, a malformed message or a request with more values than asked for is 0x8002, and *values
// is all zero then.
TARN_RESULT iodev_message_read_values(const void* request, std::size_t capacity,
                                      const std::uint8_t* widths, std::uint32_t count,
                                      TARN_IODEV_VALUES* values);
