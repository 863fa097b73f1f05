// Services of the watchdog module (module 0x26): watchdogs that put default values into the
// process image when the partner of an area client stops exchanging data through it.
//
// A watchdog (TARN_WATCHDOG, API handle kind 5) is attached to area clients, of an application's
// process-image client or of a module. Every exchange of such an area client (unless the watchdog
// was made with TARN_WATCHDOG_FLAG_NO_EXCHANGE_REARM) and every reset moves its deadline a
// time-out away. When the deadline passes, the watchdog expires: through every attached area
// client that writes into the image it writes the client's image data with the default bits
// replaced. Defaults come from the watchdog's own values and from the ENI's Cmd elements
// (InputDefaultData, OutputDefaultData and their masks); a bit takes the watchdog's own default
// where it has one, else the ENI's. A bit with cover c, value v, keep k and current value x becomes
// v | (k & x) where c is 1, and stays x where c is 0: keep 0 forces the value, keep 1 with value 0
// leaves the bit as it is, keep 1 with value 1 forces a 1. Event 0x40030008 with 1 reports the
// first expiry of a watchdog made without TARN_WATCHDOG_FLAG_NO_EVENT, with 0 the moment no
// attachment of an expired watchdog is left in force.
//
// Who calls what. The master services are served in the master environment, under the master
// lock when an export calls them. Attach, detach and reset hand their work to an RT task: with the
// sync queue given at creation they answer 7 and complete on that queue (the caller runs it and
// reads the outcome with GET_STATUS); without one they block the calling thread, running the
// watchdog's own queue until the RT executor has done the work, so they must not be called on an
// executor thread. The asynchronous forms never block. REFRESH and EXPIRE are served on the RT
// executor only and never block; the exchange hooks run there too. Default values and the time-out
// can be changed only while the watchdog is neither attaching nor attached.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_WATCHDOG = 0x26;

struct TARN_WATCHDOG;
struct TARN_PI_AREA_CLIENT;
struct TARN_PI_CLIENT;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Flags given at creation.
inline constexpr std::uint32_t TARN_WATCHDOG_FLAG_NO_EXCHANGE_REARM = 0x1; // only resets re-arm
inline constexpr std::uint32_t TARN_WATCHDOG_FLAG_NO_EVENT = 0x2; // its expiry raises no event

// The state word (GET_STATUS).
inline constexpr std::uint32_t TARN_WATCHDOG_STATE_ATTACHING = 0x1;
inline constexpr std::uint32_t TARN_WATCHDOG_STATE_ATTACHED = 0x2;
inline constexpr std::uint32_t TARN_WATCHDOG_STATE_DETACHING = 0x4;
inline constexpr std::uint32_t TARN_WATCHDOG_STATE_DETACHED = 0x8; // a new watchdog's
inline constexpr std::uint32_t TARN_WATCHDOG_STATE_RESET_PENDING = 0x10;
inline constexpr std::uint32_t TARN_WATCHDOG_STATE_RESET_DONE = 0x20; // cleared by GET_STATUS

// The areas of a default value, and of an attachment's flags.
inline constexpr std::uint32_t TARN_WATCHDOG_AREA_INPUTS = 0x4;
inline constexpr std::uint32_t TARN_WATCHDOG_AREA_OUTPUTS = 0x8;

// The event of the first expiry (p1 1) and of the recovery (p1 0); the master module's text.
inline constexpr std::uint32_t TARN_EVT_WATCHDOG_STATUS = 0x40030008;

// ---------------------------------------------------------------------------------------------
// Master environment

// (flags, sync queue or null, out watchdog): a detached watchdog with time-out 0, registered as an
// API handle of kind 5 (a watchdog whose handle cannot be registered is not made: the
// registration's error). 0x8015 without out; failures of memory, queue or task.
inline constexpr Service<0x260000, std::uint32_t, TARN_SYNC_QUEUE*, TARN_WATCHDOG**>
    SVC_WATCHDOG_CREATE{};
// (watchdog, milliseconds): the time-out; 0 means no timer (the watchdog expires only when it is
// told to). 0x8015; 0x803F while attaching or attached.
inline constexpr Service<0x260001, TARN_WATCHDOG*, std::uint32_t> SVC_WATCHDOG_SET_TIMEOUT{};
// (watchdog, area flags 4 and/or 8, bit offset, bit size, data, mask): the watchdog's own default
// of a range of image bits. Bit k of the range is bit (k mod 8) of byte k / 8 of data and mask, and
// goes to image bit offset + k; a mask bit of 1 keeps the image's bit (ORed with the value). A
// later range wins where two overlap. 0x8015 for a null watchdog, data or mask; 0x8002 for a bit
// size of 0 or flags with neither 4 nor 8; 0x803F while attaching or attached; 0x8001.
inline constexpr Service<0x260002, TARN_WATCHDOG*, std::uint32_t, std::uint32_t, std::uint32_t,
                         const void*, const void*>
    SVC_WATCHDOG_SET_DEFAULT_VALUE{};
// (watchdog, area flags, bit offset, bit size): the range has no own default any more (its bits
// take the ENI's default at the next attach); the storage stays.
inline constexpr Service<0x260003, TARN_WATCHDOG*, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_WATCHDOG_CLEAR_DEFAULT_VALUE{};
// As CLEAR, and the storage of the range is given back.
inline constexpr Service<0x260004, TARN_WATCHDOG*, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_WATCHDOG_RESET_DEFAULT_VALUE{};
// (watchdog, area client, flags): attaches one area client with the flags as given (4 or 8 name
// the defaults' area; without 4 the outputs' are used). The watchdog's result, or 7 with a caller
// queue. 0x8015; 0x803F when that area client is attached already.
inline constexpr Service<0x260005, TARN_WATCHDOG*, TARN_PI_AREA_CLIENT*, std::uint32_t>
    SVC_WATCHDOG_ATTACH_AREA_CLIENT{};
// (watchdog, PI client, flags): attaches both area clients of a process-image client (outputs
// with flags | 8, inputs with flags | 4); those attached already are left out, and 0 is answered
// when none is left. 0x8015; 0x8047 for a client that is not attached to the process image.
inline constexpr Service<0x260006, TARN_WATCHDOG*, TARN_PI_CLIENT*, std::uint32_t>
    SVC_WATCHDOG_ATTACH_PI_CLIENT{};
// (watchdog): re-arms it. 0 at once for a detached watchdog, else as ATTACH.
inline constexpr Service<0x260009, TARN_WATCHDOG*> SVC_WATCHDOG_RESET{};
// (watchdog, out state, out result): the state word and the result of the last attach, detach or
// reset that completed, then clears TARN_WATCHDOG_STATE_RESET_DONE. 0x8015 for any null.
inline constexpr Service<0x26000A, TARN_WATCHDOG*, std::uint32_t*, std::uint32_t*>
    SVC_WATCHDOG_GET_STATUS{};
// (watchdog): takes every attachment out of force and stops the timer. 0 at once for a detached
// watchdog, else as ATTACH. Called as an event (every handler runs).
inline constexpr Service<0x26000B, TARN_WATCHDOG*> SVC_WATCHDOG_DETACH{};
// (watchdog): gives a detached watchdog back, its handle with it. 0x8015; 0x803F unless detached.
inline constexpr Service<0x26000C, TARN_WATCHDOG*> SVC_WATCHDOG_DESTROY{};
// (watchdog, area client, flags, sync queue, out request): ATTACH_AREA_CLIENT completing on the
// given queue; answers 7 with the request (the caller may add its own tasks to it; the module
// releases it). 0x8015 for any null; 0x803F already attached.
inline constexpr Service<0x26000D, TARN_WATCHDOG*, TARN_PI_AREA_CLIENT*, std::uint32_t,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_WATCHDOG_ATTACH_AREA_CLIENT_ASYNC{};
// (watchdog, sync queue, out request): DETACH completing on the given queue; 7, or 0 (and no
// request) for a detached watchdog. 0x8015.
inline constexpr Service<0x26000E, TARN_WATCHDOG*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_WATCHDOG_DETACH_ASYNC{};

// ---------------------------------------------------------------------------------------------
// RT executor environment

// (watchdog): copies the image's current data under every writer attachment into the data the
// next expiry patches (the data of the last good exchange). 0x8015; the first error of the copies.
inline constexpr Service<0x260007, TARN_WATCHDOG*> SVC_WATCHDOG_REFRESH{};
// (watchdog, refresh): expires the watchdog now: its defaults go into the image through every
// writer attachment in force, over the image's current data (refresh 1) or over the data of the
// last REFRESH (0). 0x8015.
inline constexpr Service<0x260008, TARN_WATCHDOG*, std::uint8_t> SVC_WATCHDOG_EXPIRE{};

// ---------------------------------------------------------------------------------------------
// Tasks of the module (argument: the job, the watchdog or the release's record).

inline constexpr TaskService<0x26000F> SVC_WATCHDOG_TASK_ATTACH{};
inline constexpr TaskService<0x260010> SVC_WATCHDOG_TASK_ATTACH_DONE{};
inline constexpr TaskService<0x260011> SVC_WATCHDOG_TASK_REMOVE_ATTACHMENTS{};
inline constexpr TaskService<0x260012> SVC_WATCHDOG_TASK_DETACH{};
inline constexpr TaskService<0x260013> SVC_WATCHDOG_TASK_DETACH_DONE{};
inline constexpr TaskService<0x260014> SVC_WATCHDOG_TASK_RESET{};
inline constexpr TaskService<0x260015> SVC_WATCHDOG_TASK_RESET_DONE{};
inline constexpr TaskService<0x260016> SVC_WATCHDOG_TASK_TIMEOUT{};
inline constexpr TaskService<0x260017> SVC_WATCHDOG_TASK_CLEAR_ACTIVE{};
inline constexpr TaskService<0x260018> SVC_WATCHDOG_TASK_RELEASE_CONFIG{};
// Any executor: what follows the removal of a PI client's attachments (argument: the job).
inline constexpr TaskService<0x260019> SVC_WATCHDOG_TASK_REMOVE_DONE{};
