// The process image's handlers of the publishing hook (runtime/pipublish/pipublish_services.h),
// registered in the image's module table.
#pragma once

#include "core/env/env.h"
#include "runtime/pipublish/pipublish_services.h"

#include <cstddef>
#include <cstdint>

TARN_RESULT pi_publish_block(TARN_ENV* master, void* context, TARN_SYNC_QUEUE* queue,
                             std::uint32_t area, std::uint32_t bytes,
                             const TARN_PI_PUBLISHED_VARIABLE* variables, std::size_t count,
                             std::uint32_t* block_bit_offset, TARN_PI_AREA_CLIENT** writer);
TARN_RESULT pi_publish_write(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* writer,
                             void* bytes);
TARN_RESULT pi_publish_close(TARN_ENV* master, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_PI_AREA_CLIENT* writer);
