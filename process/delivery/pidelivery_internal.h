// The records of the delivery module shared by its clients (pidelivery.cpp) and its jobs
// (pidelivery_jobs.cpp).
#pragma once

#include "core/env/env.h"
#include "process/delivery/pidelivery_services.h"

#include <cstdint>

struct TARN_PI_TRIGGER;
struct PiJob;

// The module's record in the master environment and in every WORK, SYNQ and SYS executor
// environment: the clients made there.
struct DeliveryState {
    TARN_ENV* env;
    TARN_ENV* master;
    std::uint32_t classes; // 0 in the master environment, else the executor-class word
    TARN_PI_CLIENT* clients;
};

struct DeliveryRecord {
    TARN_PI_CLIENT* client;
    TARN_TASK_NODE* node; // the completion on the owner's side; consumed by its posting
    std::uint8_t* buffer;
    std::uint32_t index;
    TARN_RESULT result;
};

struct PiListener {
    PiListener* next;
    std::uint32_t bit_offset;
    TARN_TASK_NODE* node; // the trigger read on RT
    TARN_PI_TRIGGER* trigger;
};

struct PiProbe {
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
    std::uint64_t free_records; // bit i: record i is free; changed atomically
    std::uint64_t lost_records; // bit i: record i got no new completion node (owner's side)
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
