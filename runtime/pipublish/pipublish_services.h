// The hook through which the modules of the master publish variables in the process image: the
// runtime's task engine publishes its queue statistics this way, and it stands below the process
// image, so the contract lives here and the process image (module 0x12, whose ids these are)
// serves it. Without a process image no handler answers (0x8004) and nothing is published.
// pipublish.h wraps the services for the modules that use them.
//
// Who calls what: the block, the reader, the watch and the close in the master environment, on the
// thread that starts or stops the master; the write and the read from any environment of the
// master that has area clients. No handler blocks beyond the process image's own services.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_datatype.h"

#include <cstddef>
#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_PI_AREA_CLIENT;
struct TARN_PI_TRIGGER;
struct TARN_SYNC_QUEUE;
struct TARN_TASK_NODE;

// The process image's two areas (process/image/pi_services.h), as the flags its services take:
// inputs, outputs.
inline constexpr std::uint32_t TARN_PI_AREA_INPUTS = 0x4;
inline constexpr std::uint32_t TARN_PI_AREA_OUTPUTS = 0x8;

struct TARN_PI_PUBLISHED_VARIABLE {
    const char* name;
    TARN_DATA_TYPE data_type;
    std::uint32_t bit_size;
    std::uint32_t bit_offset; // within the block
    // The publisher's event for a variable that cannot be created or bound (the variables
    // module's reasons and parameters); 0 for none.
    std::uint32_t fail_event;
};

// Master environment: (queue, area, bytes, variables, count, out block bit offset, out writer or
// null) a static block of bytes in the area (TARN_PI_AREA_INPUTS or TARN_PI_AREA_OUTPUTS), the
// variables in it (inputs for the inputs area, outputs else) and, for a writer, a writer client
// that binds every variable at its place in the block's bytes. A variable of the name that exists
// already must have the size, type, direction and place given, else it fails. A failing variable
// raises its fail event; any error leaves the writer unmade and is returned.
inline constexpr Service<0x120014, TARN_SYNC_QUEUE*, std::uint32_t, std::uint32_t,
                         const TARN_PI_PUBLISHED_VARIABLE*, std::size_t, std::uint32_t*,
                         TARN_PI_AREA_CLIENT**>
    SVC_PIPUBLISH_BLOCK{};
// Master and executor environments: (writer, bytes) writes the block's bytes through the writer.
inline constexpr Service<0x120015, TARN_PI_AREA_CLIENT*, void*> SVC_PIPUBLISH_WRITE{};
// Master environment: (queue, writer or reader) the client goes.
inline constexpr Service<0x120016, TARN_SYNC_QUEUE*, TARN_PI_AREA_CLIENT*> SVC_PIPUBLISH_CLOSE{};
// Master environment: (queue, area, bit offset, bytes, out reader) a reader of that many bytes of
// the area from the bit offset on (a byte boundary), for a block whose bytes others write.
inline constexpr Service<0x120040, TARN_SYNC_QUEUE*, std::uint32_t, std::uint32_t, std::uint32_t,
                         TARN_PI_AREA_CLIENT**>
    SVC_PIPUBLISH_READER{};
// Master and executor environments: (reader, bytes) copies the image's bytes out.
inline constexpr Service<0x120041, TARN_PI_AREA_CLIENT*, void*> SVC_PIPUBLISH_READ{};
// Master environment: (area, bit offset, task node, out watch) posts the node whenever a
// process-image request writes that bit of a block that no writer maps; (watch) it goes.
inline constexpr Service<0x120042, std::uint32_t, std::uint32_t, TARN_TASK_NODE*, TARN_PI_TRIGGER**>
    SVC_PIPUBLISH_WATCH{};
inline constexpr Service<0x120043, TARN_PI_TRIGGER*> SVC_PIPUBLISH_UNWATCH{};
