// The hook through which the modules of the master publish variables in the process image: the
// runtime's task engine publishes its queue statistics this way, and it stands below the process
// image, so the contract lives here and the process image (module 0x12, whose ids these are)
// serves it. Without a process image no handler answers (0x8004) and nothing is published.
// pipublish.h wraps the three services for the modules that use them.
//
// Who calls what: the block and the close in the master environment, on the thread that starts
// or stops the master; the write from any environment of the master that has area clients. No
// handler blocks beyond the process image's own services.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_datatype.h"

#include <cstddef>
#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_PI_AREA_CLIENT;
struct TARN_SYNC_QUEUE;

struct TARN_PI_PUBLISHED_VARIABLE {
    const char* name;
    TARN_DATA_TYPE data_type;
    std::uint32_t bit_size;
    std::uint32_t bit_offset; // within the block
};

// Master environment: (queue, area, bytes, variables, count, out block bit offset, out writer or
// null) a static block of bytes in the area (TARN_PI_AREA_INPUTS or TARN_PI_AREA_OUTPUTS), the
// variables in it (inputs for the inputs area, outputs else) and, for a writer, a writer client
// over the whole block. Any error leaves the writer unmade and is returned.
inline constexpr Service<0x120014, TARN_SYNC_QUEUE*, std::uint32_t, std::uint32_t,
                         const TARN_PI_PUBLISHED_VARIABLE*, std::size_t, std::uint32_t*,
                         TARN_PI_AREA_CLIENT**>
    SVC_PIPUBLISH_BLOCK{};
// Master and executor environments: (writer, bytes) writes the block's bytes through the writer.
inline constexpr Service<0x120015, TARN_PI_AREA_CLIENT*, void*> SVC_PIPUBLISH_WRITE{};
// Master environment: (queue, writer) the writer goes.
inline constexpr Service<0x120016, TARN_SYNC_QUEUE*, TARN_PI_AREA_CLIENT*> SVC_PIPUBLISH_CLOSE{};
