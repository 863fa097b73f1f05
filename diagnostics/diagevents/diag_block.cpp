// What the diagnostics modules share of the process image (diag_block.h).
#include "diagnostics/diagevents/diag_block.h"

#include "core/os/os.h"
#include "diagnostics/diagevents/diag_events.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/events/eventhandler_services.h"

#include <cstring>

namespace {

// Gives a module's variables places in one area of the process image and moves their bits in and
// out. Publication asks the caller's callback for each variable, places those the configuration
// lacks, and leaves a writer and its buffer in the block record, which later writes use and the
// release takes apart. Reads go either through one request that copies whole bytes and shifts the
// bits down, or through a reader and buffer that the caller keeps from open to close. Records are
// handed to handlers through two atomics, a pointer and a count of users.
std::uint8_t direction_of(std::uint32_t area)
{
    return area == TARN_PI_AREA_INPUTS ? TARN_PI_VARIABLE_INPUT : TARN_PI_VARIABLE_OUTPUT;
}

// The bits from the bit offset on, out of raw bytes that start at the offset's byte.
void shift_out(const std::uint8_t* raw, std::uint32_t shift, std::uint32_t bits,
               std::uint8_t* value)
{
    const std::uint32_t bytes = (bits + 7) / 8;
    for (std::uint32_t i = 0; i < bytes; ++i) {
        const std::uint32_t low = raw[i] >> shift;
        // With shift 5 the low 3 bits of a value byte come from raw[i] and the high 5 from raw[i +
        // 1]. That next byte is read for the last value byte too, so raw must be one byte longer
        // than the value.
        const std::uint32_t high = shift != 0 ? std::uint32_t{raw[i + 1]} << (8 - shift) : 0;
        value[i] = static_cast<std::uint8_t>(low | high);
    }
    // Clears the neighbour's bits: for 12 bits the second byte is masked with (1 << 4) - 1 = 0x0F.
    if (bits % 8 != 0) {
        value[bytes - 1] &= static_cast<std::uint8_t>((1u << (bits % 8)) - 1);
    }
}

// Goes over the list three times: find, place, map. The block can only be sized once every missing
// variable is known, and the info record carries the mark from the first round to the second, so
// the callback must give the same info for the same index each time.
TARN_RESULT publish(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_DIAG_BLOCK* block,
                    std::uint32_t area, TarnDiagVariableAt at, void* context, std::size_t count)
{
    const std::uint8_t direction = direction_of(area);
    char name[TARN_DIAG_NAME_SIZE];
    TARN_DIAG_VARIABLE variable{};
    std::uint64_t total = 0;
    TARN_RESULT result = TARN_S_OK;
    for (std::size_t i = 0; TARN_SUCCEEDED(result) && i < count; ++i) {
        result = at(env, context, i, &variable, name);
        if (TARN_FAILED(result)) {
            break;
        }
        TARN_PI_VARIABLE_INFO_EX& info = *variable.info;
        if (TARN_SUCCEEDED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX,
                                        static_cast<const char*>(name), &info))) {
            continue; // the configuration has it
        }
        // Drops whatever the failed lookup left. The 0xFF mark works only while no real direction
        // has that value.
        info = {};
        info.direction = 0xFF; // planned
        total += variable.bits;
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // Summed in 64 bits so that a huge list is refused here and not wrapped into a small block;
    // bit positions are 32 bits wide.
    if (total > 0xFFFFFFF0u) {
        return TARN_E_NO_MEMORY;
    }
    if (total != 0) {
        std::uint32_t offset = 0;
        result = service_call(env, SVC_PI_BLOCK_ALLOC, area, 0u,
                              static_cast<std::uint32_t>((total + 7) / 8), &offset, queue,
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (TARN_FAILED(result)) {
            return result;
        }
        // Kept before anything is registered, so that a failure further on still leaves
        // diag_block_release the block to free.
        block->offset = static_cast<std::int32_t>(offset);
        // A block at byte 10 for variables of 32 and 160 bits starts at bit 80: they go to bits 80
        // and 112, and the block is (192 + 7) / 8 = 24 bytes long.
        std::uint32_t position = offset * 8;
        for (std::size_t i = 0; TARN_SUCCEEDED(result) && i < count; ++i) {
            result = at(env, context, i, &variable, name);
            if (TARN_FAILED(result)) {
                break;
            }
            TARN_PI_VARIABLE_INFO_EX& info = *variable.info;
            if (info.direction != 0xFF) {
                continue;
            }
            info.direction = direction;
            info.data_type = variable.type;
            info.bit_size = variable.bits;
            info.bit_offset = position;
            position += variable.bits;
            result = service_call(env, SVC_PIVARS_ADD, static_cast<const char*>(name), direction,
                                  variable.type, info.bit_size, info.bit_offset);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &block->writer,
                              TARN_PI_CLIENT_WRITER | area);
        if (TARN_FAILED(result)) {
            block->writer = nullptr;
        }
    }
    for (std::size_t i = 0; TARN_SUCCEEDED(result) && i < count; ++i) {
        result = at(env, context, i, &variable, name);
        if (TARN_FAILED(result)) {
            break;
        }
        const TARN_PI_VARIABLE_INFO_EX& info = *variable.info;
        if (info.direction == direction && info.bit_size != 0) {
            result = service_call(env, SVC_PI_AREA_CLIENT_MAP, block->writer, info.bit_offset,
                                  info.bit_size, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
    }
    std::uint32_t size = 0;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, block->writer, &size);
    }
    if (TARN_SUCCEEDED(result)) {
        // The size is asked for after the mapping, which decides it. With nothing mapped one byte
        // is still allocated, so that null means a failed allocation.
        block->buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, size != 0 ? size : 1));
        result = block->buffer != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    return result;
}

} // namespace

TARN_RESULT diag_block_publish(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_DIAG_BLOCK* block,
                               std::uint32_t area, TarnDiagVariableAt at, void* context,
                               std::size_t count, std::uint32_t fail_event)
{
    // Set before the attempt, because the release after a failure frees the block by its area.
    block->area = area;
    const TARN_RESULT result = publish(env, queue, block, area, at, context, count);
    if (TARN_FAILED(result) && fail_event != 0) {
        service_call(env, SVC_EVENTHANDLER_RAISE, fail_event, static_cast<std::uint32_t>(result),
                     0u, 0u);
    }
    return result;
}

// Takes each part only if it is there and resets it, so it serves a half-made block as well as a
// whole one, and a second call finds nothing left to destroy.
TARN_RESULT diag_block_release(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_DIAG_BLOCK* block)
{
    TARN_RESULT first = TARN_S_OK;
    if (block->writer != nullptr) {
        first = service_call(env, SVC_PI_AREA_CLIENT_DESTROY, block->writer, queue,
                             static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        block->writer = nullptr;
    }
    if (block->offset >= 0) {
        const TARN_RESULT freed = service_call(env, SVC_PI_BLOCK_FREE, block->area,
                                               static_cast<std::uint32_t>(block->offset), queue,
                                               static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        // The process image drops the configuration's blocks in its own unload, which may have
        // come first: a block that is gone already is no failure.
        if (freed != TARN_E_REGION_OUTSIDE_PI) {
            first = diag_keep_first(first, freed);
        }
        block->offset = -1;
    }
    env_free(env, block->buffer);
    block->buffer = nullptr;
    return first;
}

TARN_RESULT diag_block_write(TARN_ENV* env, const TARN_DIAG_BLOCK* block,
                             const TARN_PI_VARIABLE_INFO_EX& info, const void* value)
{
    // Not an error: callers write all their variables without checking which ones were placed in
    // this area.
    if (block->writer == nullptr || info.bit_size == 0 ||
        info.direction != direction_of(block->area)) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_PI_AREA_CLIENT_PUT_BITS, block->writer, info.bit_offset,
                        info.bit_size, value, static_cast<void*>(block->buffer));
}

TARN_RESULT diag_read(TARN_ENV* env, const TARN_PI_VARIABLE_INFO_EX& info, void* value,
                      std::uint32_t bytes)
{
    std::memset(value, 0, bytes);
    const std::uint32_t bits = info.bit_size < bytes * 8 ? info.bit_size : bytes * 8;
    if (bits == 0) {
        return TARN_S_OK;
    }
    // Bit offset 13 with 32 bits gives shift 5 and span (5 + 32 + 7) / 8 = 5: five bytes are read
    // from byte 1 on to make four.
    const std::uint32_t shift = info.bit_offset % 8;
    const std::uint32_t span = (shift + bits + 7) / 8;
    std::uint8_t raw[64] = {};
    // The last byte of raw is kept free for the look-ahead in shift_out.
    if (span > sizeof(raw) - 1) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t area =
        info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
    TARN_ASYNC_REQUEST* slot = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_PI_REQUEST_READ_CREATE_EX, area, span, info.bit_offset / 8,
                     static_cast<void*>(raw), static_cast<const void*>(nullptr),
                     static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot);
    if (TARN_SUCCEEDED(result)) {
        shift_out(raw, shift, bits, static_cast<std::uint8_t*>(value));
    }
    return result;
}

// The buffer pointer must be one that env_free accepts already on entry, since a failed mapping
// runs diag_reader_close before a buffer was allocated.
TARN_RESULT diag_reader_open(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                             const TARN_PI_VARIABLE_INFO_EX& info, TARN_PI_AREA_CLIENT** reader,
                             std::uint8_t** buffer)
{
    const std::uint32_t area =
        info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
    TARN_RESULT result =
        service_call(env, SVC_PI_AREA_CLIENT_CREATE, reader, TARN_PI_CLIENT_READER | area);
    if (TARN_FAILED(result)) {
        *reader = nullptr;
        return result;
    }
    result = service_call(env, SVC_PI_AREA_CLIENT_MAP, *reader, info.bit_offset, info.bit_size,
                          queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    std::uint32_t size = 0;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, *reader, &size);
    }
    if (TARN_SUCCEEDED(result)) {
        *buffer = static_cast<std::uint8_t*>(env_alloc_zeroed(env, size != 0 ? size : 1));
        result = *buffer != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    }
    if (TARN_FAILED(result)) {
        diag_reader_close(env, queue, reader, buffer);
    }
    return result;
}

TARN_RESULT diag_reader_read(TARN_ENV* env, TARN_PI_AREA_CLIENT* reader, std::uint8_t* buffer,
                             const TARN_PI_VARIABLE_INFO_EX& info, void* value, std::uint32_t bytes)
{
    // Cleared first, so that bytes beyond a shorter variable, or after a failed first step, are 0.
    std::memset(value, 0, bytes);
    const std::uint32_t bits = info.bit_size < bytes * 8 ? info.bit_size : bytes * 8;
    TARN_RESULT result =
        service_call(env, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(buffer));
    if (TARN_SUCCEEDED(result) && bits != 0) {
        result = service_call(env, SVC_PI_AREA_CLIENT_READ_BITS, reader, info.bit_offset, bits,
                              value, static_cast<const void*>(buffer));
    }
    return result;
}

void diag_reader_close(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_PI_AREA_CLIENT** reader,
                       std::uint8_t** buffer)
{
    if (*reader != nullptr) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, *reader, queue,
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        *reader = nullptr;
    }
    env_free(env, *buffer);
    *buffer = nullptr;
}

void diag_live_publish(TARN_DIAG_LIVE* live, void* records)
{
    live->records.store(records);
}

void diag_live_withdraw(TARN_DIAG_LIVE* live)
{
    // The order matters: DiagLive counts itself in before it loads the pointer, and here the
    // pointer goes before the count is read. A handler therefore either gets null or is waited
    // for. Calling this from inside a handler that holds a DiagLive would never end.
    live->records.store(nullptr);
    while (live->users.load() != 0) {
        TarnSleepMs(0); // a handler on WORK still reads the records: it is short
    }
}
