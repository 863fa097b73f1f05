// The resource-manager protocol: fixed-size messages, each the payload of one stream data record.
// Shared by the client in the library and by the stand-in resource manager.
//
// Message (520 bytes, little-endian):
//   offset   0  code (u32)
//   offset   4  value (u32): the channel, or 0
//   offset   8  text 1 (256 bytes, terminated); u32 fields in the open request and in the
//               failure and list answers
//   offset 264  text 2 (256 bytes, terminated)
// Only the fields that a code uses carry meaning; the other bytes are whatever the sender's buffer
// held.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t TARN_RESMGR_MESSAGE_SIZE = 520;
inline constexpr std::size_t TARN_RESMGR_TEXT_SIZE = 256;
inline constexpr std::size_t TARN_RESMGR_CODE_OFFSET = 0;
inline constexpr std::size_t TARN_RESMGR_VALUE_OFFSET = 4;
inline constexpr std::size_t TARN_RESMGR_TEXT1_OFFSET = 8;
inline constexpr std::size_t TARN_RESMGR_TEXT2_OFFSET = 264;
// Open request: the number argument; failure answer: the result; list answer: the count.
inline constexpr std::size_t TARN_RESMGR_WORD_OFFSET = 8;
// List answer: the channel ids follow the count.
inline constexpr std::size_t TARN_RESMGR_LIST_OFFSET = 12;
inline constexpr std::uint32_t TARN_RESMGR_LIST_MAX =
    (TARN_RESMGR_MESSAGE_SIZE - TARN_RESMGR_LIST_OFFSET) / 4; // 127

// Request codes.
inline constexpr std::uint32_t TARN_RESMGR_OPEN_CHANNEL = 1;  // number argument at offset 8
inline constexpr std::uint32_t TARN_RESMGR_SET_ITEM = 2;      // channel, item name, item text
inline constexpr std::uint32_t TARN_RESMGR_CLAIM = 3;         // channel, resource name
inline constexpr std::uint32_t TARN_RESMGR_RELEASE = 5;       // channel, resource name
inline constexpr std::uint32_t TARN_RESMGR_CLOSE_CHANNEL = 7; // channel
inline constexpr std::uint32_t TARN_RESMGR_LIST_CHANNELS = 10;
inline constexpr std::uint32_t TARN_RESMGR_GET_ITEM = 12; // channel, item name

// Answer codes.
// Open answer (the channel in value); the stand-in answers every other successful request that
// has no answer of its own with it as well, the request's channel in value.
inline constexpr std::uint32_t TARN_RESMGR_ANSWER_DONE = 8;
inline constexpr std::uint32_t TARN_RESMGR_ANSWER_FAILED = 9; // result (u32) at offset 8
inline constexpr std::uint32_t TARN_RESMGR_ANSWER_LIST = 11;  // count at 8, ids from 12
inline constexpr std::uint32_t TARN_RESMGR_ANSWER_ITEM = 13;  // item text in text 2

// The resource name every channel claims when it opens, unless "DisablePerformanceMeasure" is set.
inline constexpr char TARN_RESMGR_PERFORMANCE_MEASURE[] = "PerformanceMeasure";
