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
// The channel's record would be filled and published by two process-image clients of the WORK
// class ("Parameterschannel.Outputs.*" and "Parameterschannel.Intputs.*" as the event texts spell
// them). This library has no process image yet, so nobody delivers the outputs: whoever stands in
// for the client writes the outputs part and posts TARN_PARAMCHANNEL_PROCESS_DESC to the WORK
// class with the record as argument, and reads the answer once answers has counted it.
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
};

extern const TARN_TASK_DESC TARN_PARAMCHANNEL_PROCESS_DESC;

// The master's channel; null for an environment that is not a master's.
TARN_PARAMCHANNEL* paramchannel_of(TARN_ENV* master_env);

TARN_RESULT params_module_entry(TARN_ENV* env, void* module_context);
