// Publishing a module's variables in a static block of the process image. See pipublish.h.
#include "runtime/pipublish/pipublish.h"

#include "runtime/pipublish/pipublish_services.h"

// Forwards each call to its hook service in the given environment and keeps no state, so the
// client or watch handed out by a creating call is all that links it to later calls. Closing and
// unwatching drop the service's result; the others return it.
TARN_RESULT pipublish_block(TARN_ENV* master, TARN_SYNC_QUEUE* queue, std::uint32_t area,
                            std::uint32_t bytes, const TARN_PI_PUBLISHED_VARIABLE* variables,
                            std::size_t count, std::uint32_t* block_bit_offset,
                            TARN_PI_AREA_CLIENT** writer)
{
    return service_call(master, SVC_PIPUBLISH_BLOCK, queue, area, bytes, variables, count,
                        block_bit_offset, writer);
}

TARN_RESULT pipublish_write(TARN_ENV* env, TARN_PI_AREA_CLIENT* writer, void* bytes)
{
    return service_call(env, SVC_PIPUBLISH_WRITE, writer, bytes);
}

// The pointer comes by value, so the caller's copy still holds the old client afterwards and must
// not be used or closed again.
void pipublish_close(TARN_ENV* master, TARN_SYNC_QUEUE* queue, TARN_PI_AREA_CLIENT* writer)
{
    if (writer != nullptr) {
        service_call(master, SVC_PIPUBLISH_CLOSE, queue, writer);
    }
}

// The start counts in bits but the length in bytes: four bytes from byte 5 on are bit_offset 40,
// bytes 4.
TARN_RESULT pipublish_reader(TARN_ENV* master, TARN_SYNC_QUEUE* queue, std::uint32_t area,
                             std::uint32_t bit_offset, std::uint32_t bytes,
                             TARN_PI_AREA_CLIENT** reader)
{
    return service_call(master, SVC_PIPUBLISH_READER, queue, area, bit_offset, bytes, reader);
}

// No size is passed, so the buffer must hold the byte count given to pipublish_reader.
TARN_RESULT pipublish_read(TARN_ENV* env, TARN_PI_AREA_CLIENT* reader, void* bytes)
{
    return service_call(env, SVC_PIPUBLISH_READ, reader, bytes);
}

TARN_RESULT pipublish_watch(TARN_ENV* master, std::uint32_t area, std::uint32_t bit_offset,
                            TARN_TASK_NODE* node, TARN_PI_TRIGGER** watch)
{
    return service_call(master, SVC_PIPUBLISH_WATCH, area, bit_offset, node, watch);
}

void pipublish_unwatch(TARN_ENV* master, TARN_PI_TRIGGER* watch)
{
    if (watch != nullptr) {
        service_call(master, SVC_PIPUBLISH_UNWATCH, watch);
    }
}
