// The parameter interface module (module 0x4F): the four events of params_services.h, declared
// in every WORK executor environment, and the parameters channel, which serves them to the
// application one request at a time.
//
// The channel's request is the outputs part of its record (control word, request text, data) and
// its answer the inputs part (data, result, status). A request is new when bit 7 of the control
// word differs from that of the last control word taken; bits 0 to 6 are the command: 2 lists the
// name of the key at the position the request text gives (decimal, from 0), 3 reads the value of
// the key it names, 5 describes that key; any other command answers 0x8002. The answer's status
// is the control word of the request it belongs to, written last.
//
// The channel's variables stand in the static parts of the process image from the master's start
// step on: "Parameterschannel.Outputs.Control", ".Outputs.Request" and ".Outputs.Data" in one
// outputs block, "Parameterschannel.Inputs.Status", ".Inputs.Result" and ".Inputs.Data" in one
// inputs block (a variable that cannot be made raises 0x104F0001 to 0x104F0006 and fails the
// start). A process-image request that writes bit 7 of the control word posts the request task
// on WORK, which reads the outputs block into the record; the answer goes into the inputs block
// through the channel's writer. Without a process image the record is all there is: whoever
// stands in for the image writes its outputs part, posts TARN_PARAMCHANNEL_PROCESS_DESC to the
// WORK class with the record as argument and reads the answer once answers has counted it.
#pragma once

#include "core/env/env.h"
#include "runtime/params/params_services.h"

#include <atomic>
#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_TASK_DESC;

inline constexpr std::uint32_t TARN_PARAMCHANNEL_REQUEST_SIZE = 256;
inline constexpr std::uint32_t TARN_PARAMCHANNEL_OUT_DATA_SIZE = 4096;
inline constexpr std::uint32_t TARN_PARAMCHANNEL_DATA_SIZE = 16384;

inline constexpr std::uint32_t TARN_PARAMCHANNEL_LIST = 2;
inline constexpr std::uint32_t TARN_PARAMCHANNEL_READ = 3;
inline constexpr std::uint32_t TARN_PARAMCHANNEL_DESCRIBE = 5;
inline constexpr std::uint32_t TARN_PARAMCHANNEL_TOGGLE = 0x80;

// The information event raised after every answer: (result, status).
inline constexpr std::uint32_t TARN_PARAMCHANNEL_EVENT_RESULT = 0x404F000A;

// The channel's blocks in the process image: the outputs as the record's control word, request
// and data follow each other, the inputs as its status, result and data do.
inline constexpr std::uint32_t TARN_PARAMCHANNEL_OUTPUTS_BYTES =
    4 + TARN_PARAMCHANNEL_REQUEST_SIZE + TARN_PARAMCHANNEL_OUT_DATA_SIZE;
inline constexpr std::uint32_t TARN_PARAMCHANNEL_INPUTS_BYTES = 4 + 4 + TARN_PARAMCHANNEL_DATA_SIZE;

struct TARN_PI_AREA_CLIENT;
struct TARN_PI_TRIGGER;
struct TARN_TASK_NODE;

// The channel of one master, from the master environment's heap.
struct TARN_PARAMCHANNEL {
    TARN_ENV* master_env;
    // Outputs: what the application asks.
    std::atomic<std::uint32_t> control;
    char request[TARN_PARAMCHANNEL_REQUEST_SIZE];
    char out_data[TARN_PARAMCHANNEL_OUT_DATA_SIZE];
    // Inputs: the answer.
    std::uint32_t status;
    std::uint32_t result;
    char data[TARN_PARAMCHANNEL_DATA_SIZE];
    std::atomic<std::uint32_t> answers; // answers written so far
    // The channel's own state.
    std::uint32_t last_control;
    std::uint32_t result_word;
    TARN_ASYNC_REQUEST* pending; // left by a handler that answers later
    // The process image's side, from the start step to the shutdown (null without an image):
    // the reader of the outputs block and the writer of the inputs block, used on WORK; the
    // watch on the toggle bit and the request task's node it posts; the outputs as read.
    std::atomic<TARN_PI_AREA_CLIENT*> reader;
    std::atomic<TARN_PI_AREA_CLIENT*> writer;
    TARN_PI_TRIGGER* watch;
    TARN_TASK_NODE* node;
    TARN_ASYNC_REQUEST* shutdown_request;
    std::uint8_t delivered[TARN_PARAMCHANNEL_OUTPUTS_BYTES];
};

extern const TARN_TASK_DESC TARN_PARAMCHANNEL_PROCESS_DESC;

// The master's channel; null for an environment that is not a master's.
TARN_PARAMCHANNEL* paramchannel_of(TARN_ENV* master_env);

TARN_RESULT params_module_entry(TARN_ENV* env, void* module_context);
