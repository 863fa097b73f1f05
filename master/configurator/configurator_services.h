// Services of the configurator (module 0x48): configuration loads through configurator objects,
// the cached ENI and project files of the master folder, and the loads from strings and files.
//
// Who calls what: every service runs in the calling thread under the master lock that its export
// took; the task services run in the thread that runs the object's synchronous queue (the caller
// itself when the object owns its queue, else whoever runs the application's queue). A service
// of an object with its own queue blocks until its step has ended, running that queue; none of
// them may be called from an executor thread.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_CONFIGURATOR = 0x48;

struct TARN_CONFIGURATOR;
struct TARN_SYNC_QUEUE;

// Bits of a configurator object's state word.
inline constexpr std::uint32_t TARN_CONFIGURATOR_ATTACHING = 0x01;
inline constexpr std::uint32_t TARN_CONFIGURATOR_ATTACHED = 0x02;
inline constexpr std::uint32_t TARN_CONFIGURATOR_PARSING = 0x04;
inline constexpr std::uint32_t TARN_CONFIGURATOR_PORTION_DONE = 0x08;
inline constexpr std::uint32_t TARN_CONFIGURATOR_DETACHING = 0x10;
inline constexpr std::uint32_t TARN_CONFIGURATOR_IDLE = 0x20;

// Attach flag: end the load of another object that is attached.
inline constexpr std::uint32_t TARN_CONFIGURATOR_REPLACE = 0x1;

// Master environments.
// (queue or null, out object): a new idle object; without a queue it gets one of its own.
inline constexpr Service<0x480000, TARN_SYNC_QUEUE*, TARN_CONFIGURATOR**>
    SVC_CONFIGURATOR_LOAD_START{};
// (object, flags): every module drops its configuration, the master's parser is made.
inline constexpr Service<0x480001, TARN_CONFIGURATOR*, std::uint32_t> SVC_CONFIGURATOR_ATTACH{};
// (object, data, length): one portion, cached and parsed.
inline constexpr Service<0x480002, TARN_CONFIGURATOR*, const char*, std::uint32_t>
    SVC_CONFIGURATOR_LOAD_ENI{};
// (object, out state, out result): state & 0x3F and the last step's result; clears 0x08.
inline constexpr Service<0x480003, TARN_CONFIGURATOR*, std::uint32_t*, TARN_RESULT*>
    SVC_CONFIGURATOR_GET_STATUS{};
// (object): every module builds its run-time state from what it read.
inline constexpr Service<0x480004, TARN_CONFIGURATOR*> SVC_CONFIGURATOR_DETACH{};
// (object): an exactly idle object goes back to the pool.
inline constexpr Service<0x480005, TARN_CONFIGURATOR*> SVC_CONFIGURATOR_DESTROY{};
// Task services that end a step (argument: the object).
inline constexpr TaskService<0x480006> SVC_CONFIGURATOR_ATTACH_DONE{};
inline constexpr TaskService<0x480007> SVC_CONFIGURATOR_DETACH_DONE{};
inline constexpr TaskService<0x480012> SVC_CONFIGURATOR_PORTION_DONE{};
// Task service: a load that forced its way in while the attached one was in the middle of a step
// attaches once that one has ended (argument: the object that waited).
inline constexpr TaskService<0x48000A> SVC_CONFIGURATOR_ATTACH_RETRY{};
// Task service: the master status has taken the bits of a load (argument: the object).
inline constexpr TaskService<0x480011> SVC_CONFIGURATOR_DETACH_FINISH{};
// (sync queue handle, out configurator handle): as LOAD_START on the application's registered
// queue; 0x8047 when no sync queue has that handle.
inline constexpr Service<0x480008, std::uint32_t, std::uint32_t*> SVC_CONFIGURATOR_CREATE{};

// (data, length, final flag, in/out load identifier or null): one call of a string load.
inline constexpr Service<0x48000B, const char*, std::uint32_t, std::uint8_t, std::uint32_t*>
    SVC_CONFIGURATOR_LOAD_DATA{};
// (buffer, in/out size, offset, out end flag): a piece of the cached ENI.
inline constexpr Service<0x48000C, char*, std::uint32_t*, std::uint32_t, std::uint8_t*>
    SVC_CONFIGURATOR_DOWNLOAD_CONFIG{};
// (data, length, first-portion flag): a portion of the project file.
inline constexpr Service<0x48000D, const char*, std::uint32_t, std::uint8_t>
    SVC_CONFIGURATOR_LOAD_PROJECT{};
// (buffer, in/out size, offset, out end flag): a piece of the project file.
inline constexpr Service<0x48000E, char*, std::uint32_t*, std::uint32_t, std::uint8_t*>
    SVC_CONFIGURATOR_DOWNLOAD_PROJECT{};
// (path): loads an ENI file, 8-bit (UTF-8) path.
inline constexpr Service<0x48000F, const char*> SVC_CONFIGURATOR_LOAD_FILE_A{};
// (path): loads an ENI file, UTF-16 path.
inline constexpr Service<0x480010, const char16_t*> SVC_CONFIGURATOR_LOAD_FILE_W{};

// Request handlers for remote IO-device clients, in SYS executor environments, where these ids
// are served this way instead. A configurator object travels as the object id under which its
// API handle stands in the IO-device server's object table (the word its steps report on their
// queue is that handle too, so a remote wait on the queue answers with the object's id); every
// call resolves it again through the handle registry and runs the master's service under the
// master lock, as the exports do. Replies: the result, then the values named here.
//
// What remote clients may ask of one master: at most TARN_CONFIGURATOR_REMOTE_MAX_OBJECTS objects
// made for them at a time, and portions of at most TARN_CONFIGURATOR_REMOTE_MAX_ENI_BYTES bytes
// in all between two attaches of one object (each portion is parsed under the master lock and
// written to the cached ENI); beyond either the request is answered with 0x8027 and nothing is
// made or parsed.
inline constexpr std::uint32_t TARN_CONFIGURATOR_REMOTE_MAX_OBJECTS = 8;
inline constexpr std::uint64_t TARN_CONFIGURATOR_REMOTE_MAX_ENI_BYTES = 16ull << 20;
// Create: the value is the object id of a remote sync queue; the reply holds the new object's id.
inline constexpr IodevRequest<0x480008> SVC_CONFIGURATOR_REMOTE_CREATE{};
// Attach: object id, flags (optional, 0 when absent).
inline constexpr IodevRequest<0x480001> SVC_CONFIGURATOR_REMOTE_ATTACH{};
// Portion: object id, the ENI bytes (optional: absent or empty is no data).
inline constexpr IodevRequest<0x480002> SVC_CONFIGURATOR_REMOTE_LOAD_ENI{};
// Status: object id; the reply holds state and result.
inline constexpr IodevRequest<0x480003> SVC_CONFIGURATOR_REMOTE_GET_STATUS{};
// Detach, destroy: object id.
inline constexpr IodevRequest<0x480004> SVC_CONFIGURATOR_REMOTE_DETACH{};
inline constexpr IodevRequest<0x480005> SVC_CONFIGURATOR_REMOTE_DESTROY{};
