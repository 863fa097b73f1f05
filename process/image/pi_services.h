// Services of the process-image module (module 0x12): the two areas of a master (inputs, area
// flag 4; outputs, area flag 8) with their blocks, the area clients that map bit ranges of an
// area onto buffers of their own, the exchange of those buffers with the image, and the sizes the
// ENI gives the areas. pi.h tells how areas, blocks, clients and copy tables work together.
//
// Who calls what: structural changes (blocks, client membership, mappings) and the exchange take
// the area's lock for the short time they touch it, so they may come from any thread of the
// master; the bit access through a client buffer works on the caller's buffer alone. Services
// that take a sync queue and an out-request slot finish their work before they return: they
// answer its result at once and leave a given slot null, so a caller that waits for a request
// only when it got 7 needs nothing more.
#pragma once

#include "core/env/env.h"
#include "process/vars/pivars_services.h"
#include "runtime/iodev/iodev_services.h"
#include "runtime/pipublish/pipublish_services.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PI = 0x12;

struct TARN_PI_AREA_CLIENT;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// The area flags TARN_PI_AREA_INPUTS and TARN_PI_AREA_OUTPUTS stand in
// runtime/pipublish/pipublish_services.h, where the runtime publishes its variables with them.
// The flags of a block and of an area client:
inline constexpr std::uint32_t TARN_PI_BLOCK_STATIC = 0x80; // block of the static part
inline constexpr std::uint32_t TARN_PI_CLIENT_WRITER = 0x1;
inline constexpr std::uint32_t TARN_PI_CLIENT_READER = 0x2;
inline constexpr std::uint32_t TARN_PI_CLIENT_CUSTOM = 0x10;  // the caller places every range
inline constexpr std::uint32_t TARN_PI_CLIENT_PASSIVE = 0x20; // set by SET_PASSIVE only
// The client of a process-image request: it owns no trigger, and its copy in fires the triggers
// that no writer owns on the bits it writes.
inline constexpr std::uint32_t TARN_PI_CLIENT_REQUEST = 0x40;
inline constexpr std::uint32_t TARN_PI_DEFAULT_PRIORITY = 70;
// The highest byte offset plus one that an area addresses.
inline constexpr std::uint64_t TARN_PI_AREA_LIMIT = 0x100000000ull;
// Default of "processimage.inputs.staticoffset" and "processimage.outputs.staticoffset".
inline constexpr std::uint32_t TARN_PI_DEFAULT_STATIC_OFFSET = 0xFFFFF;

// Area clients (master and executor environments).
// (out client, flags): = CREATE_PRIO with priority 70.
inline constexpr Service<0x120000, TARN_PI_AREA_CLIENT**, std::uint32_t>
    SVC_PI_AREA_CLIENT_CREATE{};
// (out client, flags, priority): exactly one of writer/reader and one of inputs/outputs, else
// 0x8002; 0x8015 for a null out; 0x8001 without memory.
inline constexpr Service<0x120001, TARN_PI_AREA_CLIENT**, std::uint32_t, std::uint32_t>
    SVC_PI_AREA_CLIENT_CREATE_PRIO{};
// (client, sync queue, out request or null): removes the client with its mappings; 0x8015 null.
inline constexpr Service<0x120002, TARN_PI_AREA_CLIENT*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_AREA_CLIENT_DESTROY{};
// (client, bit offset, bit count, sync queue, out request or null): clients without the custom
// flag; the buffer follows the image order. 0x8002 for a count of 0 or a custom client; 0x850A
// for a range outside the blocks; 0x850B when a writer collides at its priority.
inline constexpr Service<0x120003, TARN_PI_AREA_CLIENT*, std::uint32_t, std::uint32_t,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_AREA_CLIENT_MAP{};
// (client, bit offset, bit count, buffer bit offset, sync queue, out request or null): custom
// clients only; the buffer bit must sit at the image bit's place in its byte, else 0x8002.
inline constexpr Service<0x120004, TARN_PI_AREA_CLIENT*, std::uint32_t, std::uint32_t,
                         std::uint32_t, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_AREA_CLIENT_MAP_CUSTOM{};
// (client, out size): the buffer size in bytes; 0x8002 for a null client or out.
inline constexpr Service<0x120006, TARN_PI_AREA_CLIENT*, std::uint32_t*>
    SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE{};
// (client, area bit offset, bit count, source value, client buffer): writes the value into the
// client's buffer at the place of that image bit; writers only. 0x8002 count 0 or a reader,
// 0x8015 null arguments, 0x850A a bit outside every mapping.
inline constexpr Service<0x120007, TARN_PI_AREA_CLIENT*, std::uint32_t, std::uint32_t, const void*,
                         void*>
    SVC_PI_AREA_CLIENT_WRITE_BITS{};
// (client, area bit offset, bit count, destination value, client buffer): readers only.
inline constexpr Service<0x120008, TARN_PI_AREA_CLIENT*, std::uint32_t, std::uint32_t, void*,
                         const void*>
    SVC_PI_AREA_CLIENT_READ_BITS{};
// (client, buffer): copies the image into the client's buffer. 0x850A for an invalid client.
inline constexpr Service<0x120009, TARN_PI_AREA_CLIENT*, void*> SVC_PI_WRITE_ATTACHED{};
// (client, buffer): copies the client's buffer into the image; the bits that active writers of a
// higher priority map keep the image's value, which is first written into the buffer. 0x850A for
// an invalid client.
inline constexpr Service<0x12000A, TARN_PI_AREA_CLIENT*, void*> SVC_PI_READ_ATTACHED{};
// (client, area bit offset, bit count, source value, client buffer): SVC_PI_AREA_CLIENT_WRITE_BITS
// followed by SVC_PI_READ_ATTACHED, except that of the buffer only the bytes under the value's
// image bytes go into the image: the overlay of higher writers and the triggers fired are those of
// the whole copy. For a writer that keeps many variables in one buffer and changes one at a time,
// so that a write costs the value's bytes, not the whole buffer's. Errors as the two services'.
inline constexpr Service<0x120044, TARN_PI_AREA_CLIENT*, std::uint32_t, std::uint32_t, const void*,
                         void*>
    SVC_PI_AREA_CLIENT_PUT_BITS{};
// (client flags: area and writer or reader, priority, byte offset, byte count, source,
// destination): what a request client of the flags and priority mapped over the whole bytes would
// do with one exchange, without making that client: a reader's copy into destination, a writer's
// copy of source (left as it was) with the overlay of higher writers and the triggers. 0x850A for a
// byte outside the blocks, 0x850B (with the collision event) where a writer of the priority maps a
// byte, 0x8001 when the area has no room for another priority, nothing moved then; 0x8002 for bad
// flags or a count of 0, 0x8015 for a missing source or destination. Allocates nothing: for the
// requests that run at once (the application's accesses once a cycle).
inline constexpr Service<0x120046, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         const void*, void*>
    SVC_PI_COPY_RANGE{};
// (client, out byte): 1 when no mapping is in progress.
inline constexpr Service<0x120012, TARN_PI_AREA_CLIENT*, std::uint8_t*>
    SVC_PI_AREA_CLIENT_IS_IDLE{};
// (client, out byte): 1 once a mapping lies in a block of the configuration part.
inline constexpr Service<0x120013, TARN_PI_AREA_CLIENT*, std::uint8_t*>
    SVC_PI_AREA_CLIENT_GET_STATE{};
// (client, byte offset, out image offset, out length, out buffer offset): the first mapping at
// or after the offset; 0x8805 when none.
inline constexpr Service<0x12001D, TARN_PI_AREA_CLIENT*, std::uint32_t, std::uint32_t*,
                         std::uint32_t*, std::uint32_t*>
    SVC_PI_AREA_CLIENT_FIND_MAPPING{};
inline constexpr Service<0x12001E, TARN_PI_AREA_CLIENT*, std::uint8_t*>
    SVC_PI_AREA_CLIENT_IS_WRITER{};
// (client, on in the low byte).
inline constexpr Service<0x12001F, TARN_PI_AREA_CLIENT*, std::uint32_t>
    SVC_PI_AREA_CLIENT_SET_PASSIVE{};
inline constexpr Service<0x120020, TARN_PI_AREA_CLIENT*, const char*> SVC_PI_AREA_CLIENT_SET_NAME{};

// Areas and blocks (master environment).
// (area flags, out byte size): the ENI size of the area; 0x8002 for other flags or a null out.
inline constexpr Service<0x12000B, std::uint32_t, std::uint32_t*> SVC_PI_GET_AREA_SIZE{};
// (area flags, out byte size): how far the plain accesses reach from byte 0: the ENI size, or
// the end of the master's own blocks placed right behind it (its published variables), whichever
// is further; 0x8002 for other flags or a null out.
inline constexpr Service<0x120045, std::uint32_t, std::uint32_t*> SVC_PI_GET_AREA_EXTENT{};
// (area flags plus 0x80 for the static part, fixed byte offset, byte size, out offset or null,
// sync queue, out request or null): with an out offset the block goes to the first free place
// (the offset is written before the request completes), else to the fixed offset. 0x8002 bad
// flags or offset + size above 0xFFFFFFFF, 0x850B no room or an overlap.
inline constexpr Service<0x12000C, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t*,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_BLOCK_ALLOC{};
// (area flags, byte offset, sync queue, out request or null): frees the block starting there
// (0x850A none); the clients mapping it become invalid.
inline constexpr Service<0x12000D, std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_PI_BLOCK_FREE{};
// (out 16-bit inputs size or null, out 16-bit outputs size or null): 0x8015 both null, 0x8007
// without a configuration.
inline constexpr Service<0x12003D, std::uint16_t*, std::uint16_t*> SVC_PI_GET_SIZE{};
inline constexpr Service<0x12003E, std::uint32_t*, std::uint32_t*> SVC_PI_GET_SIZE_EX{};

// Triggers (master and executor environments): a watch on one image bit that posts its owner's
// task node when data reaches the bit. The writer that maps the bit with the highest priority (an
// active writer: not passive) owns the trigger, which fires on that writer's every copy in and
// whenever a lower-priority copy in or a write request keeps the writer's value of the bit; a bit
// that no writer maps fires only when a write request writes it. With a pending flag the trigger
// is passed over while the flag is not 0 and sets it to 1 before it posts; the task's owner clears
// it (atomically: the flag is shared with the thread that copies). A trigger moves whenever the
// mappings of its area change.
struct TARN_PI_TRIGGER;
struct TARN_TASK_NODE;
// (key, area flags, bit offset, task node, pending flag or null, out trigger): 0x8015 for a null
// out or node, 0x8002 for area flags that name no single area, 0x8001 without memory.
inline constexpr Service<0x12000E, std::uintptr_t, std::uint32_t, std::uint32_t, TARN_TASK_NODE*,
                         std::uint32_t*, TARN_PI_TRIGGER**>
    SVC_PI_TRIGGER_CREATE_EX{};
// (area flags, bit offset, task node, out trigger): CREATE_EX with key 0 and no pending flag.
inline constexpr Service<0x12000F, std::uint32_t, std::uint32_t, TARN_TASK_NODE*, TARN_PI_TRIGGER**>
    SVC_PI_TRIGGER_CREATE{};
// (key, sync queue, out request or null): removes every trigger with the key from both areas;
// 0x8002 for key 0.
inline constexpr Service<0x120010, std::uintptr_t, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_TRIGGER_DESTROY_EX{};
// (trigger, sync queue, out request or null): removes the trigger; 0x8002 for a null trigger or
// one that no list of the areas holds (it was removed already).
inline constexpr Service<0x120011, TARN_PI_TRIGGER*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_TRIGGER_DESTROY{};

// (area flags, bit offset, bit count, buffer size, name buffer, out start bit, out bit count):
// the writer of priority 70 whose mapped bits come first from the bit offset on within the range:
// its name (cut to buffer size - 1 characters and terminated; zeros for a writer without a name;
// nothing written for size 0), the first of its bits in the range and how many follow without a
// gap. 0x850A when no such writer maps a bit of the range, 0x8002 for bad area flags or a count of
// 0, 0x8015 for a null out or a null buffer of a size above 0.
inline constexpr Service<0x120021, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         char*, std::uint32_t*, std::uint32_t*>
    SVC_PI_FIND_OWNER_NAME{};

// (item list, address that receives the client, sync queue, out request or null): makes an area
// client from the list's client flags item (tag 1; priority tag 0x11) and maps every variable
// entry (tag 100) into it: a registered variable by its name, else the entry's bit offset (tag
// 0x6C) and bit size (tag 0x65); a custom client's entry gives its buffer bit offset (tag 0x10).
// The client goes to the address once all entries are mapped. 0x8002 without the flags item, a
// variable entry or the address; on a failing entry the entry's fail event (tag 0x6E) is raised
// with the reason in p1 (1 no record, 2 no name or buffer offset, 3 no bit size, 4 direction and
// area differ, 6 no bit offset, 16 the mapping failed, with p2 bit offset and p3 bit size), the
// client is destroyed, the list's attach event (tag 0x12: code and three parameters) is raised and
// the error answered; a client that cannot be made raises the list's tag-0x6E code (9, 0, 0). The
// list stays the caller's.
inline constexpr Service<0x120029, const TARN_PI_VARIABLE_SPEC*, TARN_PI_AREA_CLIENT**,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_VARIABLE_ATTACH{};
// Process-image requests (master environment; sub-module 0x10012, pi_request.h). A request runs
// to its end inside its create call; the API create services hand out the record (its API handle,
// kind 12, through pi_request_handle), which stays until SVC_PI_REQUEST_DESTROY. Area flags: 1
// write or 2 read, plus 4 inputs or 8 outputs; 0x8002 for bad flags or a zero or all-ones bit
// count, 0x8015 for a missing out, a write without data or a queue of all ones; at the master's
// limit of live requests event 0x10120008 (p1 = the limit) and 0x8001. With a sync queue the
// queue's word receives the record and the service answers 7, else 0.
struct TARN_PI_REQUEST;
// Master, task: reports an API request's handle as the word of the sync queue it was given (the
// argument is the module's record of both); posted to that queue once the handle exists.
inline constexpr TaskService<0x120031> SVC_PI_JOB_SIGNAL_REQUEST{};
// (area flags, byte count, byte offset, sync queue or null, out request).
inline constexpr Service<0x12002B, std::uint32_t, std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_PI_REQUEST**>
    SVC_PI_REQUEST_READ_CREATE{};
// (area flags, byte count, byte offset, data, mask or null, sync queue or null, out request):
// data and mask are copied.
inline constexpr Service<0x12002C, std::uint32_t, std::uint32_t, std::uint32_t, const void*,
                         const void*, TARN_SYNC_QUEUE*, TARN_PI_REQUEST**>
    SVC_PI_REQUEST_WRITE_CREATE{};
// (reserved, variable id, sync queue or null, out request): exactly the variable's bits.
inline constexpr Service<0x120039, std::uint32_t, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_PI_REQUEST**>
    SVC_PI_REQUEST_VARIABLE_READ_CREATE{};
// (reserved, variable id, data length, data, sync queue or null, out request): the data length
// must be the variable's byte length, else 0x8027.
inline constexpr Service<0x12003A, std::uint32_t, std::uint32_t, std::uint32_t, const void*,
                         TARN_SYNC_QUEUE*, TARN_PI_REQUEST**>
    SVC_PI_REQUEST_VARIABLE_WRITE_CREATE{};
// (request, out status, out result): status 1 running, 2 done.
inline constexpr Service<0x12002D, TARN_PI_REQUEST*, std::uint32_t*, TARN_RESULT*>
    SVC_PI_REQUEST_GET_STATUS{};
// (request, destination, mask or null, length, out length or null): a finished read's bytes, the
// first holding the range's first bit; 1 when the length is not the request's byte length.
inline constexpr Service<0x12002E, TARN_PI_REQUEST*, void*, const void*, std::uint32_t,
                         std::uint32_t*>
    SVC_PI_REQUEST_GET_DATA{};
inline constexpr Service<0x12002F, TARN_PI_REQUEST*> SVC_PI_REQUEST_DESTROY{};
// Internal requests: the caller's buffers are used, the slot must be given (0x8015) and stays as
// it was, and the request's own result is answered.
// (area flags, priority, byte count, byte offset, destination, mask or null, sync queue, slot).
inline constexpr Service<0x12003B, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         void*, const void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_REQUEST_READ_CREATE_PRIO{};
// (area flags, priority, byte count, byte offset, source, mask or null, sync queue, slot).
inline constexpr Service<0x12003C, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         const void*, const void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_REQUEST_WRITE_CREATE_PRIO{};
// (area flags, byte size, byte offset, destination, mask or null, sync queue or null, out
// request): an internal read request of priority 70.
inline constexpr Service<0x120033, std::uint32_t, std::uint32_t, std::uint32_t, void*, const void*,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_REQUEST_READ_CREATE_EX{};
// (area flags, byte size, byte offset, source, mask or null, sync queue or null, out request).
inline constexpr Service<0x120034, std::uint32_t, std::uint32_t, std::uint32_t, const void*,
                         const void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_PI_REQUEST_WRITE_CREATE_EX{};

// Request handlers for remote clients of the IO-device server (SYS executor environments;
// pi_request_remote.cpp), under the ids of the services they serve. Values are u32 except data
// and masks, which are bytes (an empty mask is none). A request stands in the server's object
// table as its API handle; variables come as the object ids that the variables' own handlers
// gave out. Remote requests take no sync queue: a create answers once the request has run.
//   READ_CREATE            area flags, byte count, byte offset               -> object id
//   WRITE_CREATE           area flags, byte count, byte offset, data, mask   -> object id
//   VARIABLE_READ_CREATE   reserved, variable object id                      -> object id
//   VARIABLE_WRITE_CREATE  reserved, variable object id, data                -> object id
//   GET_STATUS             object id                                         -> status, result
//   GET_DATA               object id, length, mask                           -> data, its length
//   DESTROY                object id                                         -> (none)
// Every length is checked against the bytes that came: a write's data must be exactly its byte
// count (a variable's: its byte length) and a mask as long as what it masks, else 0x8027; a read
// or data query longer than one reply carries is 0x8027 as well.
inline constexpr IodevRequest<0x12002B> SVC_PI_REQUEST_READ_CREATE_REQUEST{};
inline constexpr IodevRequest<0x12002C> SVC_PI_REQUEST_WRITE_CREATE_REQUEST{};
inline constexpr IodevRequest<0x120039> SVC_PI_REQUEST_VARIABLE_READ_CREATE_REQUEST{};
inline constexpr IodevRequest<0x12003A> SVC_PI_REQUEST_VARIABLE_WRITE_CREATE_REQUEST{};
inline constexpr IodevRequest<0x12002D> SVC_PI_REQUEST_GET_STATUS_REQUEST{};
inline constexpr IodevRequest<0x12002E> SVC_PI_REQUEST_GET_DATA_REQUEST{};
inline constexpr IodevRequest<0x12002F> SVC_PI_REQUEST_DESTROY_REQUEST{};
