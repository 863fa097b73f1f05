// Services of the parameter interface (module 0x4F): the four events through which every module
// answers for its configuration keys at run time, and the task services of the parameters
// channel that offers them to the application.
//
// Who calls what: the events are declared in the WORK executor environments of every master and
// raised there only, by the channel's request task; every module with keys hooks them there. Keys
// can be listed by position, read as text and described, not set (SET_TEXT is declared and
// hooked, nothing raises it). The handlers run on the thread that serves WORK and read settings
// that no longer change once the master has read its INI section.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PARAMS = 0x4F;

struct TARN_ASYNC_REQUEST;

// (in/out position, name buffer, buffer size, out pending request, in/out result): each handler
// walks its keys in its fixed order; the key at position 0 is copied (NUL-padded) and the result
// set to 0; every key counts the position down. Past the last key nothing is copied.
inline constexpr Service<0x4F0000, std::int32_t*, char*, std::uint32_t, TARN_ASYNC_REQUEST**,
                         TARN_RESULT*>
    SVC_PARAM_ENUM_NAMES{};
// (key name, text buffer, buffer size, in/out handled, out pending request, in/out result): the
// handler that owns the key (exact, case-sensitive) and finds handled clear sets it, writes the
// current value as text and sets the result to 0.
inline constexpr Service<0x4F0001, const char*, char*, std::uint32_t, std::uint8_t*,
                         TARN_ASYNC_REQUEST**, TARN_RESULT*>
    SVC_PARAM_GET_TEXT{};
// As GET_TEXT with the new value's text: accepted and ignored.
inline constexpr Service<0x4F0002, const char*, char*, std::uint32_t, std::uint8_t*,
                         TARN_ASYNC_REQUEST**, TARN_RESULT*>
    SVC_PARAM_SET_TEXT{};
// As GET_TEXT, writing the key's description.
inline constexpr Service<0x4F0003, const char*, char*, std::uint32_t, std::uint8_t*,
                         TARN_ASYNC_REQUEST**, TARN_RESULT*>
    SVC_PARAM_DESCRIBE{};

// Task services of the channel (WORK): serve the request the outputs hold; answer a request
// whose handler left a pending request; raise the result event after an answer went out; at the
// shutdown, the channel's last step, which lets its process-image clients and its node go. The
// master environment hands that step over to WORK (STEP_ASYNC, a task of the shutdown's queue).
inline constexpr TaskService<0x4F0004> SVC_PARAMCHANNEL_PROCESS{};
inline constexpr TaskService<0x4F0005> SVC_PARAMCHANNEL_ANSWER_LATER{};
inline constexpr TaskService<0x4F0006> SVC_PARAMCHANNEL_STEP{};
inline constexpr TaskService<0x4F0007> SVC_PARAMCHANNEL_RESULT_EVENT{};
inline constexpr TaskService<0x4F0008> SVC_PARAMCHANNEL_STEP_ASYNC{};
