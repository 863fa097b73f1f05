// Replies of request handlers: what every handler of a remote client's request uses to answer.
//
// A handler runs on the master's SYS executor thread with the request's header word and the
// capacity of the request buffer (the transaction size). It answers once, through
// SVC_IODEV_SEND_REPLY, in one of three ways:
//
//     // a reply of a few u32 values (result first), built on the stack:
//     return iodev_reply_u32(env, header, result, values, 2);
//     // a long reply of u32 values (a list), built in the server's reply buffer:
//     return iodev_reply_u32_in_place(env, header, capacity, result, ids, count);
//     // a reply laid out by the handler itself (mixed values, data): the room first, then an
//     // IodevReply in it (below):
//     std::uint8_t* buffer = nullptr;
//     std::uint32_t room = 0;
//     TARN_RESULT got = iodev_reply_room(env, capacity, &buffer, &room);
//
// A handler that returns an error without having replied is answered with the error reply for it
// (SVC_IODEV_ERROR_REPLY) by the server.
#pragma once

#include "base/byteorder.h"
#include "core/env/env.h"
#include "core/stream/stream.h"
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_result.h"
#include "tarn/tarn_types.h"

#include <cstdint>
#include <cstring>

// What one reply may carry: one stream record's payload (8,184 bytes), the record limit of every
// receiver, whatever the transaction size.
inline constexpr std::uint32_t TARN_IODEV_REPLY_PAYLOAD_LIMIT =
    static_cast<std::uint32_t>(TARN_STREAM_SEND_PAYLOAD_SIZE);
// The most values iodev_reply_u32 sends.
inline constexpr std::uint32_t TARN_IODEV_REPLY_U32_MAX = 8;

// Sends {result, values} (count at most TARN_IODEV_REPLY_U32_MAX, else 0x8027) with the header
// word; the server refuses a reply longer than the transaction size (0x8002).
TARN_RESULT iodev_reply_u32(TARN_ENV* sys, std::uint32_t header, TARN_RESULT result,
                            const std::uint32_t* values, std::uint32_t count);

// The server's reply buffer and the room one reply has in it: the least of capacity, the
// transaction size and TARN_IODEV_REPLY_PAYLOAD_LIMIT. The server's error, or 0x850C while it has
// no buffers.
TARN_RESULT iodev_reply_room(TARN_ENV* sys, std::uint32_t capacity, std::uint8_t** buffer,
                             std::uint32_t* room);

// Sends {result, values} built in the server's reply buffer within iodev_reply_room(capacity);
// 0x8027, and nothing sent, when they do not fit.
TARN_RESULT iodev_reply_u32_in_place(TARN_ENV* sys, std::uint32_t header, std::uint32_t capacity,
                                     TARN_RESULT result, const std::uint32_t* values,
                                     std::uint32_t count);

// A reply of two values, a data area and a u32 count after it (what a read of data answers): the
// area's bytes stand at TARN_IODEV_AREA_AT in the server's reply buffer (iodev_reply_room), which
// must hold TARN_IODEV_AREA_AT + area + 4 bytes; this writes the rest and sends it.
inline constexpr std::uint32_t TARN_IODEV_AREA_AT = 20;
TARN_RESULT iodev_reply_area(TARN_ENV* sys, std::uint32_t header, std::uint8_t* buffer,
                             TARN_RESULT result, std::uint32_t area, std::uint32_t count);

// The API handle that the object table's entry of the id stands for (the entry holds the handle's
// value); 0x8047 for an entry that cannot be a handle, else the look-up's error.
TARN_RESULT iodev_object_handle(TARN_ENV* sys, std::uint32_t id, TARN_HANDLE* handle);

// A reply being laid out in the server's reply buffer (the buffer and room of iodev_reply_room):
// the result, then the values, each reserved with its size before it is filled.
//
//     IodevReply reply(buffer, room, 2);
//     std::uint8_t* text = reply.reserve(length);
//     std::uint8_t* word = reply.reserve(4);
//     if (text == nullptr || word == nullptr) return TARN_E_BUFFER_LIMIT;
//     ... fill them ...
//     return reply.send(env, header, result);
class IodevReply {
public:
    IodevReply(std::uint8_t* buffer, std::uint32_t limit, std::uint32_t values)
        : buffer_(buffer), limit_(limit), values_(values), end_(8 + 4 * (values + 1))
    {
    }
    // The room of the next value, or null (and nothing is sent) when the reply cannot hold it.
    std::uint8_t* reserve(std::uint32_t size)
    {
        if (index_ >= values_ || end_ > limit_ || size > limit_ - end_) {
            fits_ = false;
            return nullptr;
        }
        std::uint8_t* room = buffer_ + end_;
        std::memset(room, 0, size);
        end_ += size;
        tarn::base::store_u32(buffer_ + 8 + 4 * (index_ + 1), end_);
        ++index_;
        return room;
    }
    void put_u32(std::uint32_t value)
    {
        if (std::uint8_t* room = reserve(4)) {
            tarn::base::store_u32(room, value);
        }
    }
    bool fits() const { return fits_ && end_ <= limit_; }
    // Sends {result, the values}; 0x8027 when the reply did not fit, and then nothing is sent.
    TARN_RESULT send(TARN_ENV* env, std::uint32_t header, TARN_RESULT result)
    {
        if (!fits() || index_ != values_) {
            return TARN_E_BUFFER_LIMIT;
        }
        tarn::base::store_u32(buffer_, result);
        tarn::base::store_u32(buffer_ + 4, values_);
        tarn::base::store_u32(buffer_ + 8, 8 + 4 * (values_ + 1));
        return service_call(env, SVC_IODEV_SEND_REPLY, header, static_cast<const void*>(buffer_),
                            end_);
    }

private:
    std::uint8_t* buffer_;
    std::uint32_t limit_;
    std::uint32_t values_;
    std::uint32_t index_ = 0;
    std::uint32_t end_;
    bool fits_ = true;
};
