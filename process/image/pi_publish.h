// The process image's handlers of the publishing hook (runtime/pipublish/pipublish_services.h),
// registered in the image's module table.
#pragma once

#include "core/env/env.h"
#include "runtime/pipublish/pipublish_services.h"

#include <cstddef>
#include <cstdint>

// Each variable's offset counts from the block's start: with the block at bit b, one at offset 16
// stands at area bit b + 16. A name already standing with another size or place fails the block.
TARN_RESULT pi_publish_block(TARN_ENV* master, void* context, TARN_SYNC_QUEUE* queue,
                             std::uint32_t area, std::uint32_t bytes,
                             const TARN_PI_PUBLISHED_VARIABLE* variables, std::size_t count,
                             std::uint32_t* block_bit_offset, TARN_PI_AREA_CLIENT** writer);
TARN_RESULT pi_publish_write(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* writer,
                             void* bytes);
// Takes readers as well as writers, despite the parameter's name.
TARN_RESULT pi_publish_close(TARN_ENV* master, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_PI_AREA_CLIENT* writer);
// The offset is in bits from the area's start, the length in bytes.
TARN_RESULT pi_publish_reader(TARN_ENV* master, void* context, TARN_SYNC_QUEUE* queue,
                              std::uint32_t area, std::uint32_t bit_offset, std::uint32_t bytes,
                              TARN_PI_AREA_CLIENT** reader);
TARN_RESULT pi_publish_read(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* reader, void* bytes);
// Watches one bit: a masked request that leaves it out posts nothing, even when it writes that
// byte.
TARN_RESULT pi_publish_watch(TARN_ENV* master, void* context, std::uint32_t area,
                             std::uint32_t bit_offset, TARN_TASK_NODE* node,
                             TARN_PI_TRIGGER** watch);
// Until then a request can still post the node, so it must stay valid.
TARN_RESULT pi_publish_unwatch(TARN_ENV* master, void* context, TARN_PI_TRIGGER* watch);
