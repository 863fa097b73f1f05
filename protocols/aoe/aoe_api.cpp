// The AoE exports of the application interface (tarn/tarn_aoe.h). Each resolves the master's
// handle and calls one AoE service in the master environment under the master lock; 0x8044
// while the library is not started, the lookup's error for a handle that does not resolve.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "mailbox/request/mailbox_request_handles.h"
#include "protocols/aoe/aoe_services.h"
#include "tarn/tarn_aoe.h"
#include "tarn/tarn_result.h"

namespace {

// Packs the four loose address arguments of an export into the one structure the services take.
// Target comes before source; both net ids share a type, as do both ports, so a swapped pair would
// compile without complaint.
TARN_AOE_ROUTE route_of(TARN_AOE_NETID target, std::uint16_t target_port, TARN_AOE_NETID source,
                        std::uint16_t source_port)
{
    return TARN_AOE_ROUTE{target, target_port, source, source_port};
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnMailboxAoEReadRequestCreate(
    TARN_HANDLE master, uint16_t station_address, TARN_AOE_NETID target_netid, uint16_t target_port,
    TARN_AOE_NETID source_netid, uint16_t source_port, uint32_t index_group, uint32_t index_offset,
    uint32_t read_length, TARN_HANDLE queue, TARN_HANDLE* request)
{
    // The route lives in this stack frame and reaches the service by address through the lambda,
    // so the pointer is good only until this function returns.
    const TARN_AOE_ROUTE route = route_of(target_netid, target_port, source_netid, source_port);
    return mailbox_request_create_on_queue(
        master, queue, request, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* out) {
            // The queue is passed here as well as to the helper. The helper supplies env, made and
            // out when it runs the lambda, and the service's result becomes the lambda's result.
            return service_call(env, SVC_AOE_API_READ_REQUEST_CREATE, station_address, &route,
                                index_group, index_offset, read_length, queue, made, out);
        });
}

// Takes the same path as the read request, with the length now counting the bytes to be written to
// the slave.
TARN_API TARN_RESULT TarnMailboxAoEWriteRequestCreate(
    TARN_HANDLE master, uint16_t station_address, TARN_AOE_NETID target_netid, uint16_t target_port,
    TARN_AOE_NETID source_netid, uint16_t source_port, uint32_t index_group, uint32_t index_offset,
    uint32_t write_length, TARN_HANDLE queue, TARN_HANDLE* request)
{
    const TARN_AOE_ROUTE route = route_of(target_netid, target_port, source_netid, source_port);
    return mailbox_request_create_on_queue(
        master, queue, request, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* out) {
            return service_call(env, SVC_AOE_API_WRITE_REQUEST_CREATE, station_address, &route,
                                index_group, index_offset, write_length, queue, made, out);
        });
}

// The two 16-bit states stand where the other requests have index group and index offset. This
// agrees with the engine, which gives this command an 8-byte header with the write length at
// offset 4.
TARN_API TARN_RESULT TarnMailboxAoEWriteControlRequestCreate(
    TARN_HANDLE master, uint16_t station_address, TARN_AOE_NETID target_netid, uint16_t target_port,
    TARN_AOE_NETID source_netid, uint16_t source_port, uint16_t aoe_state, uint16_t device_state,
    uint32_t write_length, TARN_HANDLE queue, TARN_HANDLE* request)
{
    const TARN_AOE_ROUTE route = route_of(target_netid, target_port, source_netid, source_port);
    return mailbox_request_create_on_queue(
        master, queue, request, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* out) {
            return service_call(env, SVC_AOE_API_WRITECONTROL_REQUEST_CREATE, station_address,
                                &route, aoe_state, device_state, write_length, queue, made, out);
        });
}

// Carries both lengths, read before write, the order they also have in the command header (offsets
// 8 and 12). Both are 32-bit values, so the compiler would not notice an exchange.
TARN_API TARN_RESULT TarnMailboxAoEReadWriteRequestCreate(
    TARN_HANDLE master, uint16_t station_address, TARN_AOE_NETID target_netid, uint16_t target_port,
    TARN_AOE_NETID source_netid, uint16_t source_port, uint32_t index_group, uint32_t index_offset,
    uint32_t read_length, uint32_t write_length, TARN_HANDLE queue, TARN_HANDLE* request)
{
    const TARN_AOE_ROUTE route = route_of(target_netid, target_port, source_netid, source_port);
    return mailbox_request_create_on_queue(
        master, queue, request, [&](TARN_ENV* env, TARN_MAILBOX_REQUEST** made, TARN_HANDLE* out) {
            return service_call(env, SVC_AOE_API_READWRITE_REQUEST_CREATE, station_address, &route,
                                index_group, index_offset, read_length, write_length, queue, made,
                                out);
        });
}

// Creates no request and involves no queue: it works on answer bytes that the caller already
// holds.
TARN_API TARN_RESULT TarnMailboxAoEResponseExtractResult(TARN_HANDLE master, const void* data,
                                                         uint32_t length, uint32_t* result)
{
    // These calls start from the root environment, and handle_call resolves the master from its
    // handle, so no master pointer is handled here.
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_AOE_RESPONSE_EXTRACT_RESULT, data, length, result);
}

// Takes two separate pairs: data and length describe the answer to be read, buffer and size the
// caller's room for the payload. The payload's length is reported through data_length.
TARN_API TARN_RESULT TarnMailboxAoEReadResponseExtractDataInfo(TARN_HANDLE master, const void* data,
                                                               uint32_t length, void* buffer,
                                                               uint32_t size, uint32_t* data_length)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_AOE_READ_RESPONSE_EXTRACT_DATA_INFO, data, length, buffer, size,
                       data_length);
}

// The caller's command structure is handed on by pointer, and no copy is made at this level.
TARN_API TARN_RESULT TarnAoECommandAdd(TARN_HANDLE master, uint16_t slave,
                                       TARN_AOE_COMMAND* command)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, SVC_AOE_COMMAND_ADD,
                       slave, command);
}

} // extern "C"
