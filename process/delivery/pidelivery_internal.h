// The records of the delivery module shared by its clients (pidelivery.cpp) and its jobs
// (pidelivery_jobs.cpp).
#pragma once

#include "core/env/env.h"
#include "process/delivery/pidelivery_services.h"
#include "process/delivery/pidelivery_store.h"
#include "runtime/tasks/taskqueue.h"
#include "tarn/tarn_events.h"

#include <cstdint>

struct TARN_PI_TRIGGER;
struct TARN_EVENT_CLIENT;
struct PiJob;

// The module's record in the master environment and in every WORK, SYNQ and SYS executor
// environment: the clients and explorers made there.
struct DeliveryState {
    TARN_ENV* env;
    TARN_ENV* master;
    std::uint32_t classes;     // 0 in the master environment, else the executor-class word
    bool polled;               // the polled platform: the stores are plain stacks
    std::uint32_t eh_capacity; // "tarnpidelivery.eh_capacity"
    TARN_PI_CLIENT* clients;
    TARN_PI_EXPLORER* explorers;
    std::uint32_t remote_objects; // SYS environment: clients and explorers made for peers
};

struct DeliveryRecord {
    PiStoreLink link; // first: the store hands the record back through it
    TARN_PI_CLIENT* client;
    TARN_TASK_NODE* node; // the completion on the owner's side; consumed by its posting
    std::uint8_t* buffer;
    TARN_RESULT result;
};

struct TARN_PI_EXPLORER {
    DeliveryState* state;
    TARN_PI_EXPLORER* next;
    TARN_SYNC_QUEUE* caller_queue;
    TARN_SYNC_QUEUE* working_queue;
    bool own_queue;
    bool searching; // a search is out on RT or its report has not run yet
    TARN_ASYNC_REQUEST* request;
    std::uint32_t area;
    std::uint32_t bit_offset;
    std::uint32_t bit_size;
    std::uint32_t name_size;
    char* name;
    std::uint32_t* found_offset;
    std::uint32_t* found_size;
    TARN_RESULT result;
    TARN_HANDLE handle;
    std::uintptr_t word; // what the working queue hears: the record or its handle
    // A peer's explorer: where its searches write (the master environment's heap).
    char* remote_name;
    std::uint32_t remote_found[2];
};

struct PiListener {
    PiListener* next;
    std::uint32_t bit_offset;
    TARN_TASK_NODE* node; // the trigger read on RT
    TARN_PI_TRIGGER* trigger;
};

// What a delivery node of the event filters carries: the event handler writes the event it
// delivers into the record's start, the read on RT finds the client after it.
struct PiEventRecord {
    TARN_EVENT event;
    TARN_PI_CLIENT* client;
};

struct PiProbe {
    TARN_TASK_DESC desc; // the task engine keeps the descriptor's address until the probe has run
    TARN_PI_CLIENT* client;
    PiListener* listeners; // freed once the probe is back
    TARN_TASK_NODE* back;
};

struct TARN_PI_CLIENT {
    DeliveryState* state;
    TARN_ENV* env; // the environment that made it, whose heap holds its records
    TARN_PI_CLIENT* next;
    TARN_PI_CLIENT* prev;
    TARN_SYNC_QUEUE* caller_queue;
    TARN_SYNC_QUEUE* working_queue; // master environment only
    bool own_queue;
    bool destroyed;
    std::uint8_t update_pending;
    std::uint32_t auto_queued;
    std::uint32_t flags;
    std::uint32_t status;
    TARN_RESULT last_result;
    TARN_PI_AREA_CLIENT* inputs;
    TARN_PI_AREA_CLIENT* outputs;
    std::uint32_t inputs_size;
    std::uint32_t outputs_size;
    std::uint32_t image_size;
    std::uint32_t outputs_offset;
    std::uint8_t* image;
    std::uint8_t* block;
    DeliveryRecord* records;
    std::uint32_t pool_size;
    PiStore store;                      // the records no delivery holds
    std::uint32_t records_out;          // taken from the store; changed atomically by both sides
    std::uint32_t records_lost;         // out for good (no new completion node); changed atomically
    TARN_TASK_DESC* own_desc;           // the delivery task at the client's own priority, or none
    TARN_EVENT_CLIENT* events;          // the event filters' client, or none
    PiEventRecord* event_records;       // one per delivery node of the filters' client
    TARN_ASYNC_REQUEST* events_request; // its attach or detach under way
    std::uint32_t events_closing;       // set before its detach; read on RT
    TARN_ASYNC_REQUEST* update_request; // completed by the next delivery that comes back
    TARN_HANDLE handle;                 // API clients
    std::uintptr_t word;                // what the working queue hears: the record or its handle
    std::uint32_t remote_filters;       // filters a peer added (held to a limit)
    TARN_TASK_NODE* update_task;
    const TARN_TASK_DESC* notify_desc;
    std::uintptr_t notify_argument;
    TARN_TASK_NODE* notify_node;
    PiListener* listeners;
    PiListener* retired; // triggers gone, nodes kept until the client goes
    std::uint32_t trigger_word;
    std::uint32_t probes_out;
    PiJob* job; // a job waiting for the client's next delivery or the end of its detach
};

void pidelivery_notify(TARN_ENV* env, TARN_PI_CLIENT* client);
// Whether the state holds the object as one of its clients or explorers (what a peer's object id
// names is taken only then).
bool pidelivery_holds_client(const DeliveryState* state, const void* object);
bool pidelivery_holds_explorer(const DeliveryState* state, const void* object);
// Records the request handlers of remote clients (pidelivery_remote.cpp).
TARN_RESULT pidelivery_remote_record(TARN_ENV* env);
void pidelivery_check_detach(TARN_ENV* env, TARN_PI_CLIENT* client);
// Called on the owner's side: a delivery has come back, the detach has ended.
void pidelivery_job_delivered(TARN_ENV* env, TARN_PI_CLIENT* client, TARN_RESULT result);
void pidelivery_job_client_done(TARN_ENV* env, TARN_PI_CLIENT* client);

TARN_RESULT pidelivery_create_from_list(TARN_ENV* env, void* context,
                                        const TARN_PI_VARIABLE_SPEC* list, TARN_PI_CLIENT** out,
                                        TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT pidelivery_close(TARN_ENV* env, void* context, TARN_PI_CLIENT* client,
                             std::uint32_t mask, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT pidelivery_task_setup(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT pidelivery_task_close(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT pidelivery_task_continue(TARN_RESULT previous, TARN_ENV* env, void* context,
                                     std::uintptr_t argument);
