// What the diagnostics modules share of the process image: a module's variables found in the
// configuration or placed one after the other in a block of its own in one area, with a writer
// over them; one-shot reads of a variable's bits in the master environment, and readers for the
// executors; the configuration's records handed to the WORK executor and taken back.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_datatype.h"
#include "tarn/tarn_pivars.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct TARN_PI_AREA_CLIENT;
struct TARN_SYNC_QUEUE;

// The longest name of a variable, with its terminator.
inline constexpr std::size_t TARN_DIAG_NAME_SIZE = 256;

struct TARN_DIAG_VARIABLE {
    TARN_DATA_TYPE type;
    std::uint32_t bits;
    TARN_PI_VARIABLE_INFO_EX* info; // where it is, once published
};

// Describes variable index of the caller's list: its name into name (TARN_DIAG_NAME_SIZE bytes)
// and the rest into variable; an error ends the publication with it.
using TarnDiagVariableAt = TARN_RESULT (*)(TARN_ENV* env, void* context, std::size_t index,
                                           TARN_DIAG_VARIABLE* variable, char* name);

struct TARN_DIAG_BLOCK {
    std::uint32_t area;  // TARN_PI_AREA_INPUTS or TARN_PI_AREA_OUTPUTS
    std::int32_t offset; // byte offset of the module's block; -1: none
    TARN_PI_AREA_CLIENT* writer;
    std::uint8_t* buffer; // the writer's
};

// Master environment, within a configuration load: each variable that the configuration has
// keeps its place; the others are placed one after the other in a new block of the area and
// registered (inputs for the inputs area, outputs else); a writer maps them all (a variable of
// the configuration in the other area is left out). A failure raises fail_event with the error
// and leaves what was made for diag_block_release.
TARN_RESULT diag_block_publish(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_DIAG_BLOCK* block,
                               std::uint32_t area, TarnDiagVariableAt at, void* context,
                               std::size_t count, std::uint32_t fail_event);

// Master environment: the writer and the block go (a block that the process image dropped in its
// own unload already is no failure); the first failure is the result.
TARN_RESULT diag_block_release(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_DIAG_BLOCK* block);

// Any environment of the master: the value's bits (little-endian bytes) into the variable through
// the writer; nothing for a variable of the other area or none.
TARN_RESULT diag_block_write(TARN_ENV* env, const TARN_DIAG_BLOCK* block,
                             const TARN_PI_VARIABLE_INFO_EX& info, const void* value);

// Master environment: the variable's first bytes * 8 bits (or fewer, as it has) out of the
// image, from bit 0 of the first byte on; the rest of the bytes 0.
TARN_RESULT diag_read(TARN_ENV* env, const TARN_PI_VARIABLE_INFO_EX& info, void* value,
                      std::uint32_t bytes);

// Master environment: a reader of the variable for the executors; (reader, buffer) go with
// diag_reader_close.
TARN_RESULT diag_reader_open(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                             const TARN_PI_VARIABLE_INFO_EX& info, TARN_PI_AREA_CLIENT** reader,
                             std::uint8_t** buffer);
// Any environment of the master: the variable's bits (at most bytes * 8) out of the image.
TARN_RESULT diag_reader_read(TARN_ENV* env, TARN_PI_AREA_CLIENT* reader, std::uint8_t* buffer,
                             const TARN_PI_VARIABLE_INFO_EX& info, void* value,
                             std::uint32_t bytes);
void diag_reader_close(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_PI_AREA_CLIENT** reader,
                       std::uint8_t** buffer);

// The configuration's records as the WORK executor sees them: a handler holds them (DiagLive)
// for its length; the unload takes them away and waits for the handler that still holds them
// before anything goes.
struct TARN_DIAG_LIVE {
    std::atomic<void*> records;
    std::atomic<std::uint32_t> users;
};

void diag_live_publish(TARN_DIAG_LIVE* live, void* records);
void diag_live_withdraw(TARN_DIAG_LIVE* live);

template <typename Record> class DiagLive {
public:
    explicit DiagLive(TARN_DIAG_LIVE* live) : live_(live)
    {
        live_->users.fetch_add(1);
        records_ = static_cast<Record*>(live_->records.load());
    }
    ~DiagLive() { live_->users.fetch_sub(1); }
    DiagLive(const DiagLive&) = delete;
    DiagLive& operator=(const DiagLive&) = delete;
    Record* get() const { return records_; }

private:
    TARN_DIAG_LIVE* live_;
    Record* records_;
};
