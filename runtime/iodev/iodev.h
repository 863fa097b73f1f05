// IO-device server (module 0x52): lets a program outside the library call the library's services
// over TCP while a master runs. A client's request names a service id and its arguments (a
// TARN_IODEV_MESSAGE); the server checks the message and calls the request handler registered for
// that id in the master's SYS executor environment, which answers with a reply; a request that
// nothing serves, or whose handler fails, gets the error reply. Objects handed to a client
// travel as 32-bit ids of the object table.
//
// Whoever can reach the server's port can call every request handler of the master, so the
// server listens only where "iodev.server.config" says; a host left empty there (":port") is the
// loopback address. With the key empty no socket is opened.
//
// The context is made with the master environment, the two keys are attached when the master
// reads its parameters, and the server with its buffers and object table is started and stopped
// by the task services SVC_IODEV_SERVER_START and SVC_IODEV_SERVER_STOP on the SYS thread, which
// polls it (SVC_IODEV_POLL) at most one request per poll.
#pragma once

#include "core/env/env.h"
#include "core/stream/stream_server.h"
#include "runtime/iodev/iodev_services.h"

#include <cstdint>

struct TARN_TASK_NODE;
struct TARN_SYSTIME_TIMER;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// The transaction size "iodev.server.transactionsize" 0 stands for.
inline constexpr std::uint32_t TARN_IODEV_DEFAULT_TRANSACTION_SIZE = 1048576;
// The longest endpoint text, terminator included.
inline constexpr std::uint32_t TARN_IODEV_ENDPOINT_SIZE = 261;
// How long, in milliseconds, a client that has spoken and waits for no answer may stay silent
// before the server drops it ("iodev.server.idletimeout" 0 stands for it); a connection that
// says nothing at all is dropped after TARN_STREAM_SERVER_STALL_LIMIT_NS (2 s).
inline constexpr std::uint32_t TARN_IODEV_DEFAULT_IDLE_TIMEOUT_MS = 10000;

// The most entries the object table of one master holds: objects that the request handlers make
// for remote clients (each module holds those to limits of its own) and the ids they hand out
// (variables, requests). One more is refused with 0x8027.
inline constexpr std::uint32_t TARN_IODEV_MAX_OBJECTS = 16384;

struct TARN_IODEV_OBJECT {
    void* object;
    std::uint32_t id;
    std::uint8_t pending;
};

struct TARN_IODEV_CONTEXT {
    char* endpoint; // "iodev.server.config"
    std::uint8_t* request;
    std::uint8_t* reply;
    TARN_STREAM_SERVER* server;     // none while not running or with an empty endpoint
    std::uint32_t transaction_size; // "iodev.server.transactionsize", 0 = 1,048,576
    std::uint32_t idle_timeout_ms;  // "iodev.server.idletimeout", 0 = 10,000
    std::uint32_t next_object_id;
    std::uint8_t running;
    // The object table. It and the two buffers come from the global memory pool: the master
    // environment frees them when it goes, which may be after its SYS environment has gone.
    TARN_IODEV_OBJECT* objects;
    std::uint32_t object_count;
    std::uint32_t object_capacity;
    TARN_ENV* master_env;
    TARN_ENV* sys_env; // the environment the server was started in
    TARN_STREAM_SERVER_PARAMETERS server_parameters;
    // The poll: a persistent SYS node that the system-time timer posts every period, armed at
    // the master's start step and stopped at its shutdown.
    TARN_TASK_NODE* poll_node;
    TARN_SYSTIME_TIMER* poll_timer;
    // The shutdown: its queue, the request it waits for (completed once the server is down), the
    // timer's stop request and the stage of the stop (0: stop the timer, 1: stop the server).
    TARN_SYNC_QUEUE* stop_queue;
    TARN_ASYNC_REQUEST* stop_request;
    TARN_ASYNC_REQUEST* timer_stop_request;
    std::uint32_t stop_stage;
};

TARN_RESULT iodev_module_entry(TARN_ENV* env, void* module_context);
