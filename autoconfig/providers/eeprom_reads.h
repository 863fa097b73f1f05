// The SII reads of the providers that describe slaves from their EEPROM: one read by bus
// position on the run's queue, whose completion runs the provider's step task with the read's
// record, and the request a provider's sequence waits for while its reads are outstanding.
#pragma once

#include "core/env/env.h"
#include "runtime/tasks/taskqueue.h"

#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_EEPROM_REQUEST;
struct TARN_SYNC_QUEUE;

// At the head of a provider's read record.
struct TARN_AUTOCONF_READ {
    TARN_EEPROM_REQUEST* request;
    TARN_ASYNC_REQUEST* completion;
};

// Reads length bytes from the byte offset of the slave at the position, on the queue; the step
// task runs with the argument when the read has completed. The header is wanted also when the
// ESC's own load of it failed, so that its checksum is judged by the provider. On failure nothing
// is left to release but what autoconf_read_release releases.
TARN_RESULT autoconf_read_start(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_AUTOCONF_READ* read,
                                std::uint16_t position, std::uint32_t offset, std::uint32_t length,
                                const TARN_TASK_DESC* step, std::uintptr_t argument);
// In the step task: the read's result, and its bytes into the buffer (length in, obtained out)
// when it succeeded.
TARN_RESULT autoconf_read_take(TARN_ENV* env, TARN_AUTOCONF_READ* read, void* buffer,
                               std::uint32_t* length);
void autoconf_read_release(TARN_ENV* env, TARN_AUTOCONF_READ* read);

// A request on the queue that releases itself once fired: what a sequence waits for while its
// reads are outstanding, completed by the last of them.
TARN_RESULT autoconf_wait_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
