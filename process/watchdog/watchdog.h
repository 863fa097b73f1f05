// The watchdog module (module 0x26): watchdogs, their attachments to area clients, the default
// values they put into the process image, and the ENI's defaults (watchdog_services.h tells what
// the services give).
//
// Records. Each master has the module's state (its handlers' context in the master and every
// executor environment): the pools of watchdogs and jobs, the list of attachments in force, the
// ENI's default lists and the ENI command records read for them. A watchdog keeps its own default
// lists, its attachments (newest first), its timer and its state word. An attachment is one area
// client guarded by one watchdog, with the defaults that apply through it combined once, when it
// is made, in the client's buffer layout.
//
// Threads. The master services run under the master lock (or in another module's task) and never
// touch what the RT executor owns: the list in force, the timers, the expired marks and the
// report of an expiry. They hand that work to RT tasks in jobs, each with a request whose
// completion task runs on the caller's queue or on the watchdog's own; completions alone change
// the state word of a finished operation, the counts in flight and the result. The pools and the
// watchdogs' lists of attachments are changed under the module's lock, from whichever thread runs
// a completion. Default lists and time-outs are changed only while a watchdog is neither
// attaching nor attached, and attachments copy what they need when they are made, so the RT side
// never reads a list that is being changed.
#pragma once

#include "core/env/env.h"
#include "master/systime/systime_services.h"
#include "process/watchdog/watchdog_services.h"
#include "runtime/pool/pool.h"
#include "runtime/stepjob/stepjob.h"
#include "tarn/tarn_types.h"

#include <atomic>
#include <cstdint>

struct TARN_CRITICAL_SECTION;
struct TARN_ELEMENT_POOL;
struct TARN_SYSTIME_TIMER;
struct TARN_TASK_NODE;

// A run of bytes of one area with default values: cover (1: the bit has a default), value, keep
// (the mask given with the default). A list is ordered by first byte; no two segments of a list
// share a byte.
struct TARN_WATCHDOG_DEFAULT_SEGMENT {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t length; // last - first + 1
    std::uint8_t* cover;  // three arrays of length bytes, in the segment's own block
    std::uint8_t* value;
    std::uint8_t* keep;
    TARN_WATCHDOG_DEFAULT_SEGMENT* next;
};

// One Cyclic/Frame/Cmd element of the ENI as the watchdogs read it.
struct TARN_WATCHDOG_ENI_COMMAND {
    std::uint8_t* input_data;
    std::uint8_t* input_mask;
    std::uint8_t* output_data;
    std::uint8_t* output_mask;
    std::uint8_t* data; // the command's Data
    std::uint32_t data_length;
    std::uint8_t length_set;
    std::uint32_t cyclic; // indices in document order, from 0
    std::uint32_t frame;
    std::uint32_t command;
};

struct TARN_WATCHDOG_ATTACHMENT;
struct WatchdogState;

struct TARN_WATCHDOG {
    TARN_HANDLE handle; // its API handle; 0 when it has none
    WatchdogState* context;
    TARN_WATCHDOG_ATTACHMENT* attachments; // newest first, under the module's lock
    TARN_SYNC_QUEUE* caller_queue;         // given at creation: operations complete there
    TARN_SYNC_QUEUE* queue;                // the caller's, or one of its own
    std::uint32_t detaches;                // in flight
    std::uint32_t attaches;
    std::uint32_t state;                   // TARN_WATCHDOG_STATE_*, through watchdog_state()
    std::uint32_t result;                  // through watchdog_result()
    TARN_WATCHDOG_DEFAULT_SEGMENT* own[2]; // own defaults: inputs, outputs
    std::uint32_t flags;
    std::uint64_t timeout; // ns; 0: no timer
    // RT: the timer of the deadline, whether it is still to fire, the deadline, the time-out task.
    TARN_SYSTIME_TIMER* timer;
    std::uint8_t armed;
    TARN_DEADLINE deadline;
    TARN_TASK_NODE* timeout_task;
    std::uint8_t expired; // RT: from an expiry until the next re-arm
};

struct TARN_WATCHDOG_ATTACHMENT {
    TARN_WATCHDOG* watchdog;
    TARN_PI_CLIENT* pi_client; // the application's client it came through, or null
    TARN_PI_AREA_CLIENT* area_client;
    std::uint8_t writer; // only writers receive defaults
    std::uint32_t flags; // the caller's, with 4 or 8
    std::uint32_t length;
    std::uint8_t* cover; // four arrays of length bytes in one block: the combined defaults in
    std::uint8_t* value; // the client's buffer layout, and the data an expiry patches
    std::uint8_t* keep;
    std::uint8_t* work;
    TARN_WATCHDOG_ATTACHMENT* watchdog_next;
    TARN_WATCHDOG_ATTACHMENT* active_next; // RT: the list in force
    TARN_WATCHDOG_ATTACHMENT* job_next;
};

// One attach, detach, reset or removal handed to the RT executor.
struct TARN_WATCHDOG_JOB {
    TARN_WATCHDOG* watchdog;
    TARN_WATCHDOG_ATTACHMENT* attachments; // through job_next
    TARN_ASYNC_REQUEST* request;
    TARN_PI_CLIENT* pi_client; // a removal's client
};

// The configuration release: a step job that takes every attachment out of force on RT, then
// gives back what the configuration brought and the watchdogs that are detached.
struct WatchdogRelease {
    TARN_STEP_JOB job;
    TARN_ASYNC_REQUEST* step;        // the request of the RT task the release waits for
    TARN_WATCHDOG_ATTACHMENT* taken; // what that task took out of force (through job_next)
};

struct WatchdogState {
    TARN_ENV* env; // the master environment
    TARN_CRITICAL_SECTION* lock;
    TARN_ELEMENT_POOL* watchdogs;
    TARN_ELEMENT_POOL* jobs;
    TARN_WATCHDOG_ATTACHMENT* active; // RT
    std::uint8_t reported;            // RT: the expiry was reported (event with 1)
    TARN_WATCHDOG_ENI_COMMAND* commands;
    std::uint32_t command_count;
    TARN_WATCHDOG_DEFAULT_SEGMENT* eni[2]; // inputs, outputs
    std::uint32_t cyclic_counter;
    std::uint32_t frame_counter;
    std::uint32_t command_counter;
    WatchdogRelease release;
};

// The areas as the records index them.
inline constexpr std::uint32_t kWatchdogInputs = 0;
inline constexpr std::uint32_t kWatchdogOutputs = 1;

// ---------------------------------------------------------------------------------------------
// Default lists (watchdog_defaults.cpp). A range is n bits from image bit o; data and mask hold
// bit k of the range in bit k mod 8 of byte k / 8. A null mask counts as all 0 (the value is
// forced).

// The Set rule: the range's bits win where they overlap what the list holds. 0x8001 without
// memory (the list is as it was).
TARN_RESULT watchdog_defaults_set(TARN_ENV* env, TARN_WATCHDOG_DEFAULT_SEGMENT** list,
                                  std::uint32_t bit_offset, std::uint32_t bit_size,
                                  const std::uint8_t* data, const std::uint8_t* mask);
// The range's cover bits cleared; value and keep stay.
void watchdog_defaults_clear(TARN_WATCHDOG_DEFAULT_SEGMENT* list, std::uint32_t bit_offset,
                             std::uint32_t bit_size);
// The range's cover, value and keep bits cleared and the segments trimmed to what they still
// hold (removed when nothing is left). 0x8001 when a trimmed copy cannot be had (the segment
// keeps its storage, its bits cleared).
TARN_RESULT watchdog_defaults_reset(TARN_ENV* env, TARN_WATCHDOG_DEFAULT_SEGMENT** list,
                                    std::uint32_t bit_offset, std::uint32_t bit_size);
void watchdog_defaults_free(TARN_ENV* env, TARN_WATCHDOG_DEFAULT_SEGMENT** list);
// The bytes of image byte `byte`: cover, value and keep, all 0 where no segment holds it. The
// cursor (start it at the list's head) makes a walk of ascending bytes one pass over the list.
void watchdog_defaults_byte(const TARN_WATCHDOG_DEFAULT_SEGMENT** cursor, std::uint32_t byte,
                            std::uint8_t* cover, std::uint8_t* value, std::uint8_t* keep);
// The default of one bit: its value x patched with cover c, value v and keep k, byte-wise.
constexpr std::uint8_t watchdog_apply(std::uint8_t c, std::uint8_t v, std::uint8_t k,
                                      std::uint8_t x)
{
    return static_cast<std::uint8_t>((c & (v | (k & x))) | (~c & x));
}

// ---------------------------------------------------------------------------------------------
// Attachments, jobs and the RT side (watchdog_attach.cpp)

TARN_RESULT watchdog_attach_area_client(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                        TARN_PI_AREA_CLIENT* client, std::uint32_t flags);
TARN_RESULT watchdog_attach_area_client_async(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                              TARN_PI_AREA_CLIENT* client, std::uint32_t flags,
                                              TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT watchdog_attach_pi_client(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                      TARN_PI_CLIENT* client, std::uint32_t flags);
TARN_RESULT watchdog_reset(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog);
TARN_RESULT watchdog_detach(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog);
TARN_RESULT watchdog_detach_async(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT watchdog_refresh(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog);
TARN_RESULT watchdog_expire(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog,
                            std::uint8_t refresh);
TARN_RESULT watchdog_on_pi_client_detaching(TARN_ENV* env, void* context, TARN_PI_CLIENT* client);
TARN_RESULT watchdog_on_exchange(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                 void* buffer);
TARN_RESULT watchdog_task_attach(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT watchdog_task_attach_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT watchdog_task_remove(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT watchdog_task_remove_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT watchdog_task_detach(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT watchdog_task_detach_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT watchdog_task_reset(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT watchdog_task_reset_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
TARN_RESULT watchdog_task_timeout(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT watchdog_task_clear_active(TARN_RESULT previous, TARN_ENV* env, void* context,
                                       std::uintptr_t argument);

// Frees an attachment and its arrays.
void watchdog_free_attachment(TARN_ENV* env, TARN_WATCHDOG_ATTACHMENT* attachment);
// Takes the attachments of a list (linked through job_next) off their watchdogs' lists and frees
// them, under the module's lock.
void watchdog_drop_attachments(TARN_ENV* env, WatchdogState* state, TARN_WATCHDOG_ATTACHMENT* list);
// The word that a completion reports on the watchdog's queue: its API handle, or its record.
std::uintptr_t watchdog_word(const TARN_WATCHDOG* watchdog);

// The configuration's ENI defaults (watchdog_eni.cpp).
TARN_RESULT watchdog_on_element_start(TARN_ENV* env, void* context);
TARN_RESULT watchdog_on_element_text(TARN_ENV* env, void* context);
TARN_RESULT watchdog_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT watchdog_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request);
TARN_RESULT watchdog_task_release(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
// Frees the ENI records and default lists.
void watchdog_free_eni(TARN_ENV* env, WatchdogState* state);

// The destroy service, which the release calls for every watchdog (watchdog.cpp).
TARN_RESULT watchdog_destroy(TARN_ENV* env, void* context, TARN_WATCHDOG* watchdog);

// The state word and the result, read and changed by completions on one thread while the
// services read them on another.
inline std::atomic_ref<std::uint32_t> watchdog_state(TARN_WATCHDOG* watchdog)
{
    return std::atomic_ref<std::uint32_t>(watchdog->state);
}
inline std::atomic_ref<std::uint32_t> watchdog_result(TARN_WATCHDOG* watchdog)
{
    return std::atomic_ref<std::uint32_t>(watchdog->result);
}

// Every watchdog of the master that is in use (the pool's records, which stay in their places).
template <typename Visit> void watchdog_for_each(WatchdogState* state, Visit visit)
{
    if (state->watchdogs == nullptr) {
        return;
    }
    for (std::uint32_t i = 0; i < state->watchdogs->count; ++i) {
        TARN_ELEMENT_HEADER* header = state->watchdogs->table[i];
        if (header->free == 0) {
            visit(reinterpret_cast<TARN_WATCHDOG*>(reinterpret_cast<std::uint8_t*>(header) +
                                                   TARN_ELEMENT_HEADER_SIZE));
        }
    }
}

// The API handle of a watchdog, for the exports.
inline TARN_HANDLE watchdog_handle(const TARN_WATCHDOG* watchdog)
{
    return watchdog->handle;
}

// Events of the module.
inline constexpr std::uint32_t TARN_EVT_WATCHDOG_INPUT_OFFSET = 0x10260001;
inline constexpr std::uint32_t TARN_EVT_WATCHDOG_OUTPUT_OFFSET = 0x10260002;
inline constexpr std::uint32_t TARN_EVT_WATCHDOG_INPUT_DEFAULTS = 0x10260004;
inline constexpr std::uint32_t TARN_EVT_WATCHDOG_OUTPUT_DEFAULTS = 0x10260005;

// The module entry of the module list.
TARN_RESULT watchdog_module_entry(TARN_ENV* env, void* module_context);
