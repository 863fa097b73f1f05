// Services of the process-image provider (module 0x1B): the application's synchronous window on
// the two areas of a master's process image. Whole-area copies, bit-addressed variables,
// bracketed access to copies the provider owns and snapshot copies ("shadows").
//
// Every transfer between a copy and an area is one process-image request over the whole area at
// priority 10 (the lowest writer: bits that a writer of higher priority maps keep their value), so
// the application sees, and writes, a whole image of one instant. Only the outermost bracket of
// the plain and Dw forms transfers; the Ex forms and the shadows transfer on every call. The
// composite writes (SET_OUTPUTS, SET_OUTPUT_VARIABLE) refresh the whole copy and write back only
// the bytes they changed: the rest of the image keeps what it holds, and only the triggers on
// those bytes fire.
//
// Who calls what: the exports, in the master environment under the master lock; the process task
// takes the shadows. The calling thread waits while the request runs; none of them may be called
// on an executor thread. A pointer a Start or shadow service returns stays valid until the next
// configuration load resizes the copies or the master goes. Sizes and offsets of the plain and Ex
// forms are 16-bit, of the Dw forms 32-bit. Missing pointers that a service needs: 0x8015; a byte
// or bit range beyond its area: 0x8002, before anything is copied.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PI_PROVIDER = 0x1B;

// (byte offset, destination, length): bytes of the inputs.
inline constexpr Service<0x1B0000, std::uint16_t, void*, std::uint16_t>
    SVC_PI_PROVIDER_COPY_INPUTS{};
// (bit size, bit offset, destination): a value of 1 to 64 bits of the inputs.
inline constexpr Service<0x1B0001, std::uint16_t, std::uint16_t, void*>
    SVC_PI_PROVIDER_GET_INPUT_VARIABLE{};
// (byte offset, destination, length): bytes of the outputs (inside a write bracket, what is being
// written).
inline constexpr Service<0x1B0002, std::uint16_t, void*, std::uint16_t>
    SVC_PI_PROVIDER_COPY_OUTPUTS{};
// (byte offset, data, mask or null, length): bytes of the outputs; with a mask only the bits set
// in it change.
inline constexpr Service<0x1B0003, std::uint16_t, const void*, const void*, std::uint16_t>
    SVC_PI_PROVIDER_SET_OUTPUTS{};
inline constexpr Service<0x1B0004, std::uint16_t, std::uint16_t, void*>
    SVC_PI_PROVIDER_GET_OUTPUT_VARIABLE{};
// (bit size, bit offset, value): the value's bytes in memory order, bit 0 first.
inline constexpr Service<0x1B0005, std::uint16_t, std::uint16_t, std::uint32_t>
    SVC_PI_PROVIDER_SET_OUTPUT_VARIABLE{};
// Brackets: (out buffer, out size) / () / (out buffer or null, out size or null) / (data, length).
inline constexpr Service<0x1B0009, std::uint8_t**, std::uint16_t*>
    SVC_PI_PROVIDER_START_READ_INPUTS{};
inline constexpr Service<0x1B000A> SVC_PI_PROVIDER_DONE_READ_INPUTS{};
inline constexpr Service<0x1B000B, std::uint8_t**, std::uint16_t*>
    SVC_PI_PROVIDER_START_WRITE_OUTPUTS{};
inline constexpr Service<0x1B000C, const void*, std::uint16_t> SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS{};
inline constexpr Service<0x1B000D, std::uint8_t**, std::uint16_t*>
    SVC_PI_PROVIDER_START_READ_INPUTS_EX{};
inline constexpr Service<0x1B000E> SVC_PI_PROVIDER_DONE_READ_INPUTS_EX{};
inline constexpr Service<0x1B000F, std::uint8_t**, std::uint16_t*>
    SVC_PI_PROVIDER_START_WRITE_OUTPUTS_EX{};
inline constexpr Service<0x1B0010, const void*, std::uint16_t>
    SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_EX{};
// Shadows: (out buffer, out size), fresh copies of the whole area.
inline constexpr Service<0x1B0013, std::uint8_t**, std::uint16_t*> SVC_PI_PROVIDER_GET_INPUTS{};
inline constexpr Service<0x1B0014, std::uint8_t**, std::uint16_t*> SVC_PI_PROVIDER_GET_OUTPUTS{};
// RT, task (argument: the request it completes): everything posted to RT before it has run.
inline constexpr TaskService<0x1B0017> SVC_PI_PROVIDER_BARRIER{};
// Master, task behind a configuration load's other modules: the copies take the sizes of what
// the plain accesses reach (SVC_PI_GET_AREA_EXTENT) once every block of the load is placed.
inline constexpr TaskService<0x1B0018> SVC_PI_PROVIDER_SIZE_COPIES{};
inline constexpr Service<0x1B001B, std::uint8_t**, std::uint32_t*>
    SVC_PI_PROVIDER_START_READ_INPUTS_DW{};
inline constexpr Service<0x1B001C, std::uint8_t**, std::uint32_t*>
    SVC_PI_PROVIDER_START_WRITE_OUTPUTS_DW{};
inline constexpr Service<0x1B001D, const void*, std::uint32_t>
    SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_DW{};
inline constexpr Service<0x1B001E, std::uint8_t**, std::uint32_t*>
    SVC_PI_PROVIDER_START_READ_INPUTS_EX_DW{};
inline constexpr Service<0x1B001F, std::uint8_t**, std::uint32_t*>
    SVC_PI_PROVIDER_START_WRITE_OUTPUTS_EX_DW{};
inline constexpr Service<0x1B0020, const void*, std::uint32_t>
    SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_EX_DW{};
inline constexpr Service<0x1B0021, std::uint8_t**, std::uint32_t*> SVC_PI_PROVIDER_GET_INPUTS_DW{};
inline constexpr Service<0x1B0022, std::uint8_t**, std::uint32_t*> SVC_PI_PROVIDER_GET_OUTPUTS_DW{};
// The provider's own watchdog: declared, and served by no module (its calls answer 0x8004).
inline constexpr Service<0x1B0015, std::uint8_t, std::uint32_t> SVC_PI_PROVIDER_ENABLE_WATCHDOG{};
inline constexpr Service<0x1B0016, std::uint8_t*> SVC_PI_PROVIDER_WATCHDOG_IS_ENABLED{};
