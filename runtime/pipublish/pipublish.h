// Variables that a module of the master publishes in a static block of the process image: the
// block allocated, each variable registered at its place in it, and a writer client over the
// whole block through which the module writes the block's bytes from any environment of the
// master; for a block that others write, a reader of its bytes and a watch on a bit of it that
// posts a task whenever a process-image request writes the bit. Plain functions over the hook
// services of pipublish_services.h, which the process image serves.
#pragma once

#include "core/env/env.h"
#include "runtime/pipublish/pipublish_services.h"

#include <cstddef>
#include <cstdint>

// Master environment: a static block of bytes in the area (TARN_PI_AREA_INPUTS or
// TARN_PI_AREA_OUTPUTS), the variables in it (inputs for the inputs area, outputs else) and, when
// writer is not null, a writer over the block. *block_bit_offset is the block's bit offset in the
// area. 0x8004 when the library has no process image (nothing made); a variable that cannot be
// created or bound raises its fail event; any error leaves the writer unmade and is returned.
TARN_RESULT pipublish_block(TARN_ENV* master, TARN_SYNC_QUEUE* queue, std::uint32_t area,
                            std::uint32_t bytes, const TARN_PI_PUBLISHED_VARIABLE* variables,
                            std::size_t count, std::uint32_t* block_bit_offset,
                            TARN_PI_AREA_CLIENT** writer);

// Writes the block's bytes through the writer (any environment of the master).
TARN_RESULT pipublish_write(TARN_ENV* env, TARN_PI_AREA_CLIENT* writer, void* bytes);

// The writer (or reader) goes (master environment, which owns its memory). An executor
// environment only stops using its client: the process image frees every client with the master.
void pipublish_close(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_PI_AREA_CLIENT* writer);

// Master environment: a reader of bytes bytes of the area from bit_offset (a byte boundary) on.
TARN_RESULT pipublish_reader(TARN_ENV* master, TARN_SYNC_QUEUE* queue, std::uint32_t area,
                             std::uint32_t bit_offset, std::uint32_t bytes,
                             TARN_PI_AREA_CLIENT** reader);
// Copies the reader's bytes out of the image (any environment of the master).
TARN_RESULT pipublish_read(TARN_ENV* env, TARN_PI_AREA_CLIENT* reader, void* bytes);
// Master environment: the node is posted whenever a process-image request writes the bit; the
// unwatch (null: nothing) removes the watch, after which the node is posted no more.
TARN_RESULT pipublish_watch(TARN_ENV* master, std::uint32_t area, std::uint32_t bit_offset,
                            TARN_TASK_NODE* node, TARN_PI_TRIGGER** watch);
void pipublish_unwatch(TARN_ENV* master, TARN_PI_TRIGGER* watch);
