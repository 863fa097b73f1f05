// CoE object transfers: one SDO upload or download carried by a mailbox request on behalf of a
// caller's block (tarn/tarn_coe.h), for TarnAddCoEObject, for CoE mailbox channels, and for the
// packets that slaves send on their own (coe.cpp). A transfer record comes from the pool of the
// environment that starts it and lives until its request has finished; the request reports its
// progress with the task SVC_COE_OBJECT_COMPLETE, which reads the answer into the record's
// growing buffer and, once the request has ended, runs the record's completion, destroys the
// request, and tells the block's owner.
//
// Everything of a record runs in the environment that made it, in one thread at a time: the
// master environment's records under the master lock (the start in an export, the completion in
// the thread that waits on the block's event or on the channels' queue), a WORK environment's on
// its executor.
#pragma once

#include "core/env/env.h"
#include "protocols/coe/coe_services.h"
#include "tarn/tarn_coe.h"

#include <cstdint>

struct TARN_ELEMENT_POOL;
struct TARN_MAILBOX_CHANNEL;
struct TARN_MAILBOX_REQUEST;
struct TARN_SYNC_QUEUE;
struct TARN_TASK_DESC;

// The answer of a CoE request as the request's reports bring it in, for the object transfers
// here and the dictionary transfers of coe_od.cpp: read into a growing buffer of the
// environment's heap, from the error data once the request has ended with them (0x8621).
struct CoeAnswer {
    TARN_MAILBOX_REQUEST* request;
    TARN_RESULT result;
    std::uint8_t error_data; // the request was answered with error data (0x8621)
    std::uint8_t reading;    // the answer is still to be read
    std::uint8_t* buffer;    // the answer read so far (the environment's heap)
    std::uint32_t buffer_size;
    std::uint32_t received; // never more than buffer_size
};

// Makes the answer's request by slave index on the queue: its time-out, the packet behind the
// mailbox header, the task its reports run (argument as given). On failure the request made so
// far stays in the answer for the caller to end.
TARN_RESULT coe_answer_request(TARN_ENV* env, CoeAnswer* answer, std::uint16_t slave,
                               TARN_SYNC_QUEUE* queue, std::uint32_t timeout,
                               const std::uint8_t* packet, std::uint32_t length,
                               const TARN_TASK_DESC* report, std::uintptr_t argument);
// One report of the answer's request: while reading, the switch to error data (result 0x8621,
// what was read of the data dropped) and what the request holds now; a failure ends the reading
// with that result and aborts the request while it runs. True once the request has finished.
bool coe_answer_report(TARN_ENV* env, CoeAnswer* answer);
// Destroys the request and frees the buffer.
void coe_answer_free(TARN_ENV* env, CoeAnswer* answer);

struct CoeObjectTransfer;

// Called once the record's request has finished without error or with error data (0x8621);
// what it answers becomes the record's result.
using CoeObjectCompletion = TARN_RESULT (*)(TARN_ENV* env, CoeObjectTransfer* record);
// Tells the block's owner that the block is final (the default signals the block's event).
using CoeObjectNotify = void (*)(TARN_ENV* env, CoeObjectTransfer* record);

struct CoeObjectTransfer {
    CoeAnswer answer;       // its request, result and the answer read so far
    TARN_COE_OBJECT* block; // the caller's block; null for a packet a slave sent
    void* owner;            // what the completion works on (a channel)
    TARN_SYNC_QUEUE* queue; // where the request reports
    std::uint16_t station;  // sender of a slave's own packet
    CoeObjectCompletion completion;
    CoeObjectNotify notify;
    TARN_ENV* env;           // the environment whose pool and heap the record uses
    TARN_ELEMENT_POOL* pool; // the pool the record goes back to
};

// A zeroed record of the pool (made on first use); 0x8001 without memory.
TARN_RESULT coe_object_take(TARN_ENV* env, TARN_ELEMENT_POOL** pool, CoeObjectTransfer** record);
// Destroys the request, frees the buffer, writes the result into the block and tells its owner
// (when notify_owner), and gives the record back.
void coe_object_release(CoeObjectTransfer* record, bool notify_owner);

// The start of a transfer for a block: a record with the completion; the request made by slave
// index on the queue (the block's event armed for one when queue is null), its time-out from the
// block, the CoE packet written behind the mailbox header, the record's task set. A failure while
// arming gives the record back; a later one releases it, the block's owner told (when notify is
// the default), before the error is returned.
TARN_RESULT coe_object_start(TARN_ENV* env, TARN_ELEMENT_POOL** pool, TARN_COE_OBJECT* block,
                             TARN_SYNC_QUEUE* queue, std::uint16_t slave,
                             const std::uint8_t* packet, std::uint32_t length,
                             CoeObjectCompletion completion, CoeObjectNotify notify,
                             CoeObjectTransfer** record);

// Sets the record's request to report to the record's task (the request made elsewhere).
TARN_RESULT coe_object_watch(TARN_ENV* env, CoeObjectTransfer* record);

// A channel's operation (tarn/tarn_mailbox.h): the channel's write starts the embedded block's
// transfer, the read takes a handed-over answer into the channel. Handed to the mailbox channels
// when the CoE module is recorded.
TARN_RESULT coe_channel_write(TARN_ENV* env, TARN_MAILBOX_CHANNEL* channel, const void* data,
                              std::uint32_t length, std::uint32_t* written);
TARN_RESULT coe_channel_read(TARN_ENV* env, TARN_MAILBOX_CHANNEL* channel);

// The transfers' services, recorded with the CoE module; context: the CoE state, whose record
// pool coe_object_pool gives (coe.cpp).
TARN_RESULT coe_object_record(TARN_ENV* env);
TARN_ELEMENT_POOL** coe_object_pool(void* coe_context);
