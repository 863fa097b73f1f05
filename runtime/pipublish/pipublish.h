// Variables that a module of the master publishes in a static block of the process image: the
// block allocated, each variable registered at its place in it, and a writer client over the
// whole block through which the module writes the block's bytes from any environment of the
// master. Plain functions over the hook services of pipublish_services.h, which the process image
// serves.
#pragma once

#include "core/env/env.h"
#include "runtime/pipublish/pipublish_services.h"

#include <cstddef>
#include <cstdint>

// Master environment: a static block of bytes in the area (TARN_PI_AREA_INPUTS or
// TARN_PI_AREA_OUTPUTS), the variables in it (inputs for the inputs area, outputs else) and, when
// writer is not null, a writer over the block. *block_bit_offset is the block's bit offset in the
// area. 0x8004 when the library has no process image (nothing made); any other error leaves the
// writer unmade and is returned.
TARN_RESULT pipublish_block(TARN_ENV* master, TARN_SYNC_QUEUE* queue, std::uint32_t area,
                            std::uint32_t bytes, const TARN_PI_PUBLISHED_VARIABLE* variables,
                            std::size_t count, std::uint32_t* block_bit_offset,
                            TARN_PI_AREA_CLIENT** writer);

// Writes the block's bytes through the writer (any environment of the master).
TARN_RESULT pipublish_write(TARN_ENV* env, TARN_PI_AREA_CLIENT* writer, void* bytes);

// The writer goes (master environment, which owns its memory). An executor environment only
// stops using its writer: the process image frees every client with the master.
void pipublish_close(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_PI_AREA_CLIENT* writer);
