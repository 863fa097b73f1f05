// The process-image provider (module 0x1B): the application's copies of the two areas, their
// brackets and shadows, and the transfers between them and the image.
#include "piservices/provider/provider.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/image/pi_bits.h"
#include "process/image/pi_services.h"
#include "process/watchdog/watchdog_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "runtime/threads/threads.h"
#include "runtime/threads/threads_services.h"

#include <cstring>
#include <iterator>

namespace {

// The application writes below every module's writer.
constexpr std::uint32_t kPriority = 10;
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr std::uint32_t kEvtAllocation = 0x101B0001;

// The executor here, the one barrier passes to the post and the TARN_ENV_KIND_RT registration of
// barrier_job belong together: the job has to queue behind the transfers on RT, or its completion
// would prove nothing about them.
const TARN_TASK_DESC kBarrierDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_PI_PROVIDER_BARRIER.id};
const TARN_TASK_DESC kSizeCopiesDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_PI_PROVIDER_SIZE_COPIES.id};

// Indexes copies and pending in PiProviderState. Each area has three separate buffers: one for the
// counted brackets, one for the Ex calls and one for the Get calls, so a refresh for one group
// leaves the bytes of the others alone. size_copies walks the values from kInputs to
// kOutputsShadow, so those two must stay the first and the last, without gaps between.
enum Copy : std::uint32_t {
    kInputs,
    kOutputs,
    kInputsEx,
    kOutputsEx,
    kInputsShadow,
    kOutputsShadow
};

// Decides both the size of a copy and the image area it is moved to or from. A copy not named here
// counts as outputs, so a new inputs copy has to be added to the test.
bool is_inputs(Copy copy)
{
    return copy == kInputs || copy == kInputsEx || copy == kInputsShadow;
}

PiProviderState* state_of(void* context)
{
    return static_cast<PiProviderState*>(context);
}

std::uint32_t size_of(const PiProviderState* s, Copy copy)
{
    return is_inputs(copy) ? s->inputs_size : s->outputs_size;
}

void reset_watchdog(TARN_ENV* env, PiProviderState* s)
{
    // The provider's watchdog is never made: the reset answers 0x8015, which is of no matter.
    service_call(env, SVC_WATCHDOG_RESET, s->watchdog);
}

// Waits until everything posted to RT before has run: an earlier transfer of the copy failed.
TARN_RESULT barrier(TARN_ENV* env)
{
    // The request is the signal between the two sides: its address travels as the task's argument,
    // and barrier_job completes it on RT.
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_TASK_POST, &kBarrierDesc,
                          reinterpret_cast<std::uintptr_t>(request), TARN_EXECUTOR_RT);
    // Wait only when the job was really posted: the wait has no time limit, and without the job
    // nothing here would complete the request. The release below is reached either way.
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_WAIT, request, kNoLimit);
    }
    service_call(env, SVC_ASYNCREQ_RELEASE, request);
    return result;
}

// A wait when the copy's last transfer did not succeed; true when one was made.
bool wait_if_pending(TARN_ENV* env, PiProviderState* s, Copy copy)
{
    // The flag is read but not cleared here; a later successful transfer of the same copy clears
    // it. The barrier's own result is dropped, so true means that a wait was tried, not that it
    // succeeded.
    if (s->pending[copy] == 0) {
        return false;
    }
    barrier(env);
    return true;
}

// One request over the bytes [first, first + count) of the area: a refresh reads them into the
// copy, a write-back writes them from the copy into the outputs.
TARN_RESULT transfer_range(TARN_ENV* env, PiProviderState* s, Copy copy, bool write,
                           std::uint32_t first, std::uint32_t count)
{
    // Covers an empty area too, whose copy is null: no request is made, and the pending flag keeps
    // its value.
    if (count == 0) {
        return TARN_S_OK;
    }
    // Set before the request and cleared only on success, so a failed transfer leaves it at 1. RT
    // may then still hold a request that points into this copy, and the next access goes through
    // wait_if_pending before it touches the bytes.
    s->pending[copy] = 1;
    TARN_ASYNC_REQUEST* slot = nullptr;
    // The same offset is used on both sides: with first 4 and count 2, bytes 4 and 5 of the copy
    // belong to bytes 4 and 5 of the area. The callers ask for a write only with kOutputs and
    // kOutputsEx.
    const std::uint32_t area = is_inputs(copy) ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
    const TARN_RESULT result =
        write ? service_call(env, SVC_PI_REQUEST_WRITE_CREATE_PRIO, area, kPriority, count, first,
                             static_cast<const void*>(s->copies[copy] + first),
                             static_cast<const void*>(nullptr),
                             static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot)
              : service_call(env, SVC_PI_REQUEST_READ_CREATE_PRIO, area, kPriority, count, first,
                             static_cast<void*>(s->copies[copy] + first),
                             static_cast<const void*>(nullptr),
                             static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot);
    if (TARN_SUCCEEDED(result)) {
        s->pending[copy] = 0;
    }
    return result;
}

// One request over the whole area.
TARN_RESULT transfer(TARN_ENV* env, PiProviderState* s, Copy copy, bool write)
{
    return transfer_range(env, s, copy, write, 0, size_of(s, copy));
}

// Size is 16 bits wide for the plain services and 32 for the DW ones. The cast keeps the low bits,
// so an area of 65540 bytes is given as 4 through a plain service and whole through a DW one.
// Either pointer may be null and is then skipped; an empty area gives a null buffer and size 0.
template <typename Size>
void give(std::uint8_t* copy, std::uint32_t size, std::uint8_t** buffer, Size* out_size)
{
    if (buffer != nullptr) {
        *buffer = copy;
    }
    if (out_size != nullptr) {
        *out_size = static_cast<Size>(size);
    }
}

// ---------------------------------------------------------------------------------------------
// Brackets

template <typename Size>
TARN_RESULT start_read(TARN_ENV* env, PiProviderState* s, std::uint8_t** buffer, Size* size,
                       bool dw)
{
    // Comes before the checks, here and in the other calls, so that a call with bad arguments
    // resets the watchdog as well.
    reset_watchdog(env, s);
    if (buffer == nullptr || size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const bool waited = wait_if_pending(env, s, kInputs);
    TARN_RESULT result = TARN_S_OK;
    // Only the outermost read refreshes. Inner reads share its copy, and a new transfer would
    // change the bytes under the reader that opened the bracket first.
    if (!(dw && waited) && s->read_count == 0) {
        result = transfer(env, s, kInputs, false);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    give(s->copies[kInputs], s->inputs_size, buffer, size);
    // Counted only on success: after a failed Start there is no bracket, and a Done for it would
    // close somebody else's.
    ++s->read_count;
    return TARN_S_OK;
}

TARN_RESULT done_read(TARN_ENV* env, PiProviderState* s)
{
    reset_watchdog(env, s);
    // A Done without a Start is accepted and changes nothing; without the test the count would
    // step below 0, and later Starts would take themselves for inner ones and not refresh.
    if (s->read_count > 0) {
        --s->read_count;
    }
    return TARN_S_OK;
}

// The Ex read keeps no count: each successful call reads the whole area into the one kInputsEx
// copy. A buffer pointer from an earlier call points to that same copy and so shows the newer
// bytes from then on.
template <typename Size>
TARN_RESULT start_read_ex(TARN_ENV* env, PiProviderState* s, std::uint8_t** buffer, Size* size)
{
    reset_watchdog(env, s);
    if (buffer == nullptr || size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    wait_if_pending(env, s, kInputsEx);
    const TARN_RESULT result = transfer(env, s, kInputsEx, false);
    if (TARN_FAILED(result)) {
        return result;
    }
    give(s->copies[kInputsEx], s->inputs_size, buffer, size);
    return TARN_S_OK;
}

template <typename Size>
TARN_RESULT start_write(TARN_ENV* env, PiProviderState* s, std::uint8_t** buffer, Size* size)
{
    reset_watchdog(env, s);
    const bool waited = wait_if_pending(env, s, kOutputs);
    // An inner Start must not refresh: the outer writer may have put bytes into the copy that are
    // not written back yet, and the transfer would overwrite them. A call without a buffer skips
    // the refresh as well, but still opens a bracket.
    if (!waited && buffer != nullptr && s->write_count == 0) {
        const TARN_RESULT result = transfer(env, s, kOutputs, false);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    give(s->copies[kOutputs], s->outputs_size, buffer, size);
    ++s->write_count;
    return TARN_S_OK;
}

TARN_RESULT done_write(TARN_ENV* env, PiProviderState* s, const void* data, std::uint32_t length)
{
    reset_watchdog(env, s);
    // Bad arguments return before the count is lowered, here and at the length check, so the
    // bracket stays open and the caller can call Done again with good ones.
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Without an open bracket nothing is copied or written, and the answer is still success. This
    // is also what a Done gets when size_copies has reset the counts since its Start.
    if (s->write_count == 0) {
        return TARN_S_OK;
    }
    if (length > s->outputs_size) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The decrement stands first so that it happens for an empty area too. Only the Done that
    // brings the count to 0 goes on; an inner one leaves its data uncopied and counts on the
    // writer having worked in the shared copy.
    if (--s->write_count != 0 || s->outputs_size == 0) {
        return TARN_S_OK;
    }
    // Callers usually hand back the buffer Start gave them, and then there is nothing to copy.
    // Otherwise the data may still lie inside the copy, at an offset, hence memmove. A length
    // below the area size replaces the front only: the transfer takes the whole area, with the
    // rest as the copy holds it.
    if (data != s->copies[kOutputs]) {
        std::memmove(s->copies[kOutputs], data, length);
    }
    return transfer(env, s, kOutputs, true);
}

// The Done write of a composite write that changed the bytes [first, first + count) of the copy
// alone: the outermost writes those bytes back. The rest of the copy holds what its refresh read,
// and the image's own value needs no writing: a write-back of the whole area would also undo what
// another writer put there since the refresh, and fire the triggers on every bit of the area.
TARN_RESULT done_write_range(TARN_ENV* env, PiProviderState* s, std::uint32_t first,
                             std::uint32_t count)
{
    reset_watchdog(env, s);
    if (s->write_count == 0) {
        return TARN_S_OK;
    }
    if (--s->write_count != 0 || s->outputs_size == 0) {
        return TARN_S_OK;
    }
    // A count of 0 closes the bracket without a request; set_output_variable uses this when the
    // value could not be put into the copy. When an outer bracket is open this line is not
    // reached, and the changed bytes wait in the copy for the outer Done.
    return transfer_range(env, s, kOutputs, true, first, count);
}

template <typename Size>
TARN_RESULT start_write_ex(TARN_ENV* env, PiProviderState* s, std::uint8_t** buffer, Size* size)
{
    reset_watchdog(env, s);
    wait_if_pending(env, s, kOutputsEx);
    // Without a buffer no refresh is made, and the call only reports the size. For an empty area
    // *buffer keeps the caller's value, unlike in start_write, which sets it to null; the size of
    // 0 is what tells the caller.
    if (buffer != nullptr && s->outputs_size != 0) {
        const TARN_RESULT result = transfer(env, s, kOutputsEx, false);
        if (TARN_FAILED(result)) {
            return result;
        }
        *buffer = s->copies[kOutputsEx];
    }
    if (size != nullptr) {
        *size = static_cast<Size>(s->outputs_size);
    }
    return TARN_S_OK;
}

// Needs no Start before it, as the Ex calls keep no count: each call with valid arguments and a
// non-empty area writes the whole area back. Bytes from length on come from whatever the
// kOutputsEx copy last held.
TARN_RESULT done_write_ex(TARN_ENV* env, PiProviderState* s, const void* data, std::uint32_t length)
{
    reset_watchdog(env, s);
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length > s->outputs_size) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Must come before the memmove: a request left over from a failed transfer could otherwise
    // still be working on the copy while the new data goes in.
    wait_if_pending(env, s, kOutputsEx);
    if (s->copies[kOutputsEx] == nullptr || s->outputs_size == 0) {
        return TARN_S_OK;
    }
    if (data != s->copies[kOutputsEx]) {
        std::memmove(s->copies[kOutputsEx], data, length);
    }
    return transfer(env, s, kOutputsEx, true);
}

// Refreshes on each call and has no Done. The pointer given out leads into the module's own copy,
// so the next Get of the same area changes the bytes behind it, and the next sizing of the copies
// at a configuration load may move or free them.
template <typename Size>
TARN_RESULT shadow(TARN_ENV* env, PiProviderState* s, Copy copy, std::uint8_t** buffer, Size* size)
{
    reset_watchdog(env, s);
    if (buffer == nullptr || size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    wait_if_pending(env, s, copy);
    const TARN_RESULT result = transfer(env, s, copy, false);
    if (TARN_FAILED(result)) {
        return result;
    }
    give(s->copies[copy], size_of(s, copy), buffer, size);
    return TARN_S_OK;
}

// Computed in 64 bits because eight times an area size can pass 32 bits: 0x20000000 bytes are
// 0x100000000 bits, which would wrap to 0. The end may touch the border: 4 bits at offset 12 fit
// into 2 bytes, since 12 + 4 = 16.
bool bits_inside(std::uint32_t bit_size, std::uint32_t bit_offset, std::uint32_t area_size)
{
    return std::uint64_t{bit_offset} + bit_size <= 8ull * area_size;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT copy_inputs(TARN_ENV* env, void* context, std::uint16_t offset, void* destination,
                        std::uint16_t length)
{
    PiProviderState* s = state_of(context);
    if (destination == nullptr) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_POINTER;
    }
    // Widened before adding, so two 16-bit values cannot wrap: 65535 + 1 is 65536 and is compared
    // as that. The watchdog is reset by hand on these early ways out, since start_read, which does
    // it otherwise, is not reached.
    if (std::uint32_t{offset} + length > s->inputs_size) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t* copy = nullptr;
    std::uint16_t size = 0;
    // Going through the bracket makes the call see what an open read bracket sees: the bytes of
    // its refresh, not newer ones. With no bracket open the area is read afresh.
    const TARN_RESULT started = start_read(env, s, &copy, &size, false);
    if (TARN_FAILED(started)) {
        return started;
    }
    // A length of 0 passes the range check even when the area is empty and the copy null, and
    // memcpy must not be given a null pointer.
    if (length != 0) {
        std::memcpy(destination, copy + offset, length);
    }
    return done_read(env, s);
}

TARN_RESULT get_input_variable(TARN_ENV* env, void* context, std::uint16_t bit_size,
                               std::uint16_t bit_offset, void* destination)
{
    PiProviderState* s = state_of(context);
    if (destination == nullptr) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_POINTER;
    }
    if (!bits_inside(bit_size, bit_offset, s->inputs_size)) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t* copy = nullptr;
    std::uint16_t size = 0;
    TARN_RESULT result = start_read(env, s, &copy, &size, false);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = pi_bits_read_value(copy, destination, bit_size, bit_offset);
    // The bracket is closed even when the bits could not be read; otherwise the count would stay
    // up and later reads would never refresh. The read's error goes before that of the Done.
    const TARN_RESULT done = done_read(env, s);
    return TARN_FAILED(result) ? result : done;
}

TARN_RESULT copy_outputs(TARN_ENV* env, void* context, std::uint16_t offset, void* destination,
                         std::uint16_t length)
{
    PiProviderState* s = state_of(context);
    reset_watchdog(env, s);
    if (destination == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (std::uint32_t{offset} + length > s->outputs_size) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const bool waited = wait_if_pending(env, s, kOutputs);
    static_cast<void>(waited);
    // Inside an open write bracket the copy is left as it is, so the caller reads what the
    // application has set so far, even if it is not in the image yet. No bracket is opened here,
    // so nothing is written back.
    if (s->write_count == 0) {
        const TARN_RESULT result = transfer(env, s, kOutputs, false);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    if (length != 0) {
        std::memcpy(destination, s->copies[kOutputs] + offset, length);
    }
    return TARN_S_OK;
}

TARN_RESULT set_outputs(TARN_ENV* env, void* context, std::uint16_t offset, const void* data,
                        const void* mask, std::uint16_t length)
{
    PiProviderState* s = state_of(context);
    if (data == nullptr) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_POINTER;
    }
    if (std::uint32_t{offset} + length > s->outputs_size) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t* copy = nullptr;
    std::uint16_t size = 0;
    // The arguments are checked before the bracket is opened, so the refusals above have nothing
    // to close.
    const TARN_RESULT started = start_write(env, s, &copy, &size);
    if (TARN_FAILED(started)) {
        return started;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto* bits = static_cast<const std::uint8_t*>(mask);
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t& at = copy[offset + i];
        // Mask bits that are 1 take the new data, the others keep the copy's value. With 0xF0 in
        // the copy, data 0x0F and mask 0x3C, 0x0C comes from the data and 0xC0 from the copy,
        // which gives 0xCC. No mask means whole bytes.
        at = bits == nullptr ? bytes[i]
                             : static_cast<std::uint8_t>((bits[i] & bytes[i]) | (~bits[i] & at));
    }
    return done_write_range(env, s, offset, length);
}

TARN_RESULT get_output_variable(TARN_ENV* env, void* context, std::uint16_t bit_size,
                                std::uint16_t bit_offset, void* destination)
{
    PiProviderState* s = state_of(context);
    if (destination == nullptr) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_POINTER;
    }
    if (!bits_inside(bit_size, bit_offset, s->outputs_size)) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t* copy = nullptr;
    std::uint16_t size = 0;
    TARN_RESULT result = start_write(env, s, &copy, &size);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = pi_bits_read_value(copy, destination, bit_size, bit_offset);
    const TARN_RESULT done = done_write(env, s, copy, s->outputs_size);
    return TARN_FAILED(result) ? result : done;
}

TARN_RESULT set_output_variable(TARN_ENV* env, void* context, std::uint16_t bit_size,
                                std::uint16_t bit_offset, std::uint32_t value)
{
    PiProviderState* s = state_of(context);
    // The value is a 32-bit word: at most its 32 bits can be written.
    if (bit_size == 0 || bit_size > 32 || !bits_inside(bit_size, bit_offset, s->outputs_size)) {
        reset_watchdog(env, s);
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t* copy = nullptr;
    std::uint16_t size = 0;
    TARN_RESULT result = start_write(env, s, &copy, &size);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = pi_bits_write_value(copy, value, bit_size, bit_offset);
    // The bytes the bits touch, with end one past the last: 4 bits at offset 6 give first 0 and
    // end (6 + 4 + 7) / 8 = 2, so two bytes; 8 bits at offset 8 give first 1 and end 2, so one.
    const std::uint32_t first = bit_offset / 8u;
    const std::uint32_t end = (std::uint32_t{bit_offset} + bit_size + 7u) / 8u;
    // Called after a failed bit write too, because the bracket has to be closed; the count of 0
    // then keeps the copy from being sent.
    const TARN_RESULT done = done_write_range(env, s, first, TARN_FAILED(result) ? 0 : end - first);
    return TARN_FAILED(result) ? result : done;
}

TARN_RESULT start_read_inputs(TARN_ENV* env, void* context, std::uint8_t** buffer,
                              std::uint16_t* size)
{
    return start_read(env, state_of(context), buffer, size, false);
}
TARN_RESULT start_read_inputs_dw(TARN_ENV* env, void* context, std::uint8_t** buffer,
                                 std::uint32_t* size)
{
    return start_read(env, state_of(context), buffer, size, true);
}
TARN_RESULT done_read_inputs(TARN_ENV* env, void* context)
{
    return done_read(env, state_of(context));
}
TARN_RESULT start_write_outputs(TARN_ENV* env, void* context, std::uint8_t** buffer,
                                std::uint16_t* size)
{
    return start_write(env, state_of(context), buffer, size);
}
TARN_RESULT start_write_outputs_dw(TARN_ENV* env, void* context, std::uint8_t** buffer,
                                   std::uint32_t* size)
{
    return start_write(env, state_of(context), buffer, size);
}
TARN_RESULT done_write_outputs(TARN_ENV* env, void* context, const void* data, std::uint16_t length)
{
    return done_write(env, state_of(context), data, length);
}
TARN_RESULT done_write_outputs_dw(TARN_ENV* env, void* context, const void* data,
                                  std::uint32_t length)
{
    return done_write(env, state_of(context), data, length);
}
TARN_RESULT start_read_inputs_ex(TARN_ENV* env, void* context, std::uint8_t** buffer,
                                 std::uint16_t* size)
{
    return start_read_ex(env, state_of(context), buffer, size);
}
TARN_RESULT start_read_inputs_ex_dw(TARN_ENV* env, void* context, std::uint8_t** buffer,
                                    std::uint32_t* size)
{
    return start_read_ex(env, state_of(context), buffer, size);
}
TARN_RESULT done_read_inputs_ex(TARN_ENV* env, void* context)
{
    // There is no count to lower, as start_read_ex opens no bracket; a caller that leaves this
    // Done out blocks no later refresh.
    reset_watchdog(env, state_of(context));
    return TARN_S_OK;
}
TARN_RESULT start_write_outputs_ex(TARN_ENV* env, void* context, std::uint8_t** buffer,
                                   std::uint16_t* size)
{
    return start_write_ex(env, state_of(context), buffer, size);
}
TARN_RESULT start_write_outputs_ex_dw(TARN_ENV* env, void* context, std::uint8_t** buffer,
                                      std::uint32_t* size)
{
    return start_write_ex(env, state_of(context), buffer, size);
}
TARN_RESULT done_write_outputs_ex(TARN_ENV* env, void* context, const void* data,
                                  std::uint16_t length)
{
    return done_write_ex(env, state_of(context), data, length);
}
TARN_RESULT done_write_outputs_ex_dw(TARN_ENV* env, void* context, const void* data,
                                     std::uint32_t length)
{
    return done_write_ex(env, state_of(context), data, length);
}
TARN_RESULT get_inputs(TARN_ENV* env, void* context, std::uint8_t** buffer, std::uint16_t* size)
{
    return shadow(env, state_of(context), kInputsShadow, buffer, size);
}
TARN_RESULT get_inputs_dw(TARN_ENV* env, void* context, std::uint8_t** buffer, std::uint32_t* size)
{
    return shadow(env, state_of(context), kInputsShadow, buffer, size);
}
TARN_RESULT get_outputs(TARN_ENV* env, void* context, std::uint8_t** buffer, std::uint16_t* size)
{
    return shadow(env, state_of(context), kOutputsShadow, buffer, size);
}
TARN_RESULT get_outputs_dw(TARN_ENV* env, void* context, std::uint8_t** buffer, std::uint32_t* size)
{
    return shadow(env, state_of(context), kOutputsShadow, buffer, size);
}

// Runs on RT when its turn in the queue comes, which is the whole point of the barrier: completing
// the request ends the wait in barrier. The result passed in is ignored, so the waiter is released
// in either case.
TARN_RESULT barrier_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    asyncreq_complete(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument), TARN_S_OK);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

bool polled(TARN_ENV* env)
{
    // A query that fails counts as not polled, so the application's services stay declared and the
    // copies are sized.
    std::uint32_t kind = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &kind)) &&
           kind == TARN_PLATFORM_POLLED;
}

// Declared ahead because on_open has to name the very function that kRegistrations hooks in, in
// order to take it out again.
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT size_copies_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);

// The application's services, which the polled platform (nobody runs RT while an export waits)
// does not offer.
constexpr TARN_SERVICE_ID kApplicationServices[] = {
    SVC_PI_PROVIDER_COPY_INPUTS.id,
    SVC_PI_PROVIDER_GET_INPUT_VARIABLE.id,
    SVC_PI_PROVIDER_COPY_OUTPUTS.id,
    SVC_PI_PROVIDER_SET_OUTPUTS.id,
    SVC_PI_PROVIDER_GET_OUTPUT_VARIABLE.id,
    SVC_PI_PROVIDER_SET_OUTPUT_VARIABLE.id,
    SVC_PI_PROVIDER_START_READ_INPUTS.id,
    SVC_PI_PROVIDER_DONE_READ_INPUTS.id,
    SVC_PI_PROVIDER_START_WRITE_OUTPUTS.id,
    SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS.id,
    SVC_PI_PROVIDER_START_READ_INPUTS_EX.id,
    SVC_PI_PROVIDER_DONE_READ_INPUTS_EX.id,
    SVC_PI_PROVIDER_START_WRITE_OUTPUTS_EX.id,
    SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_EX.id,
    SVC_PI_PROVIDER_GET_INPUTS.id,
    SVC_PI_PROVIDER_GET_OUTPUTS.id,
    SVC_PI_PROVIDER_START_READ_INPUTS_DW.id,
    SVC_PI_PROVIDER_START_WRITE_OUTPUTS_DW.id,
    SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_DW.id,
    SVC_PI_PROVIDER_START_READ_INPUTS_EX_DW.id,
    SVC_PI_PROVIDER_START_WRITE_OUTPUTS_EX_DW.id,
    SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_EX_DW.id,
    SVC_PI_PROVIDER_GET_INPUTS_DW.id,
    SVC_PI_PROVIDER_GET_OUTPUTS_DW.id,
};

TARN_RESULT on_open(TARN_ENV* env, void* context)
{
    if (!polled(env)) {
        return TARN_S_OK;
    }
    // kRegistrations declares these services for each master environment alike, before the
    // platform is known; here they are taken back for a polled one. A service added to the table
    // for the application needs its line in kApplicationServices as well.
    for (const TARN_SERVICE_ID id : kApplicationServices) {
        env_undeclare_service(env, id);
    }
    // Function and context must be those the hook was registered with, which is why the handler is
    // formed from the same service and function as in kRegistrations.
    env_unregister_handler(env, SVC_MASTER_EVT_CONFIG_LOAD.id,
                           registrar_handler_of<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(),
                           context);
    return TARN_S_OK;
}

// The copies cover what the plain accesses reach: each area with the blocks of the master's own
// variables right behind it.
TARN_RESULT size_copies(TARN_ENV* env, PiProviderState* s)
{
    // Start at 0 because the results of the two queries are not looked at: an extent that is not
    // filled in then counts as an empty area, and its copies are freed.
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    service_call(env, SVC_PI_GET_AREA_EXTENT, TARN_PI_AREA_INPUTS, &inputs);
    service_call(env, SVC_PI_GET_AREA_EXTENT, TARN_PI_AREA_OUTPUTS, &outputs);
    s->inputs_size = inputs;
    s->outputs_size = outputs;
    // The sizes are stored before the loop since size_of reads them from the state. Each of the
    // six copies is then freed or resized on its own.
    for (std::uint32_t copy = kInputs; copy <= kOutputsShadow; ++copy) {
        const std::uint32_t size = size_of(s, static_cast<Copy>(copy));
        if (size == 0) {
            env_free(env, s->copies[copy]);
            s->copies[copy] = nullptr;
            continue;
        }
        void* grown = s->copies[copy];
        service_call(env, SVC_MEMORY_REALLOC, size, &grown);
        if (grown == nullptr) {
            service_call(env, SVC_EVENTHANDLER_RAISE, kEvtAllocation, size, 0u, 0u);
            return TARN_E_NO_MEMORY;
        }
        s->copies[copy] = static_cast<std::uint8_t*>(grown);
        // A resized block can still hold bytes of the configuration before, so the whole copy is
        // cleared, not just the part it grew by.
        std::memset(s->copies[copy], 0, size);
    }
    // Brackets left open over a load are forgotten. Their late Done calls find a count of 0 and do
    // nothing, and the first Start after the load refreshes again.
    s->read_count = 0;
    s->write_count = 0;
    return TARN_S_OK;
}

TARN_RESULT size_copies_task(TARN_RESULT previous, TARN_ENV* env, void* context, std::uintptr_t)
{
    // The sizing runs whatever became of the tasks before it. Its own error is returned first; if
    // it succeeds, the earlier result is handed on, so that a failed load is not turned into a
    // success.
    const TARN_RESULT result = size_copies(env, state_of(context));
    return TARN_FAILED(result) ? result : previous;
}

// Modules place the blocks of their variables while the load goes on (the slaves' in a job of
// their own): the copies are sized by a task behind everything the load's chain holds so far,
// this hook being the chain's last.
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                           TARN_ASYNC_REQUEST** request)
{
    PiProviderState* s = state_of(context);
    if (polled(env)) {
        return TARN_S_OK;
    }
    // Without a request there is no chain to queue behind, so the copies are sized at once and the
    // hook returns the result itself.
    if (request == nullptr || *request == nullptr) {
        return size_copies(env, s);
    }
    return service_call(env, SVC_ASYNCREQ_ADD_TASK, *request, &kSizeCopiesDesc, std::uintptr_t{0});
}

// The copies are not freed here: they keep their size until the next load sizes them again or
// state_fini runs.
TARN_RESULT on_config_unload(TARN_ENV* env, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    if (!polled(env)) {
        service_call(env, SVC_PI_PROVIDER_ENABLE_WATCHDOG, std::uint8_t{0}, 0u);
    }
    return TARN_S_OK;
}

void state_fini(TARN_ENV* env, void* state)
{
    PiProviderState* s = state_of(state);
    // Taken by reference so that the null reaches the state itself and no pointer to a freed block
    // stays behind.
    for (std::uint8_t*& copy : s->copies) {
        env_free(env, copy);
        copy = nullptr;
    }
}

// The %u is the first value given with the event, which size_copies sets to the size that could
// not be had. The array is a template argument of event_text_hook, so it must stay a constant with
// static storage.
constexpr TarnEventText kTexts[] = {
    {kEvtAllocation, "PI provider module: allocation of size %u failed"},
};

// Ties each service to its function and to the environments it exists in. They are for the master,
// except that the barrier job lives in the RT environment, where its task is run, and the event
// text is offered by the root as well.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<PiProviderState>(TARN_ENV_KIND_MASTER, nullptr, state_fini),
    registrar_hook<SVC_MASTER_EVT_OPEN, on_open>(TARN_ENV_KIND_MASTER),
    // The last of the load's hooks (below the transition's and the topology's 95).
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER, 1),
    registrar_implement<SVC_PI_PROVIDER_SIZE_COPIES, size_copies_task>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_COPY_INPUTS, copy_inputs>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_GET_INPUT_VARIABLE, get_input_variable>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_COPY_OUTPUTS, copy_outputs>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_SET_OUTPUTS, set_outputs>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_GET_OUTPUT_VARIABLE, get_output_variable>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_SET_OUTPUT_VARIABLE, set_output_variable>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_START_READ_INPUTS, start_read_inputs>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_DONE_READ_INPUTS, done_read_inputs>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_START_WRITE_OUTPUTS, start_write_outputs>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS, done_write_outputs>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_START_READ_INPUTS_EX, start_read_inputs_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_DONE_READ_INPUTS_EX, done_read_inputs_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_START_WRITE_OUTPUTS_EX, start_write_outputs_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_EX, done_write_outputs_ex>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_GET_INPUTS, get_inputs>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_GET_OUTPUTS, get_outputs>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_BARRIER, barrier_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_PI_PROVIDER_START_READ_INPUTS_DW, start_read_inputs_dw>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_START_WRITE_OUTPUTS_DW, start_write_outputs_dw>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_DW, done_write_outputs_dw>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_START_READ_INPUTS_EX_DW, start_read_inputs_ex_dw>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_START_WRITE_OUTPUTS_EX_DW, start_write_outputs_ex_dw>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_EX_DW, done_write_outputs_ex_dw>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_GET_INPUTS_DW, get_inputs_dw>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_PROVIDER_GET_OUTPUTS_DW, get_outputs_dw>(TARN_ENV_KIND_MASTER),
};

} // namespace

// Only records the table; the functions in it run later, through the hooks and services it names.
// The count is taken from the array, so a new entry needs no change here.
TARN_RESULT pi_provider_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_PI_PROVIDER, kRegistrations,
                                  std::size(kRegistrations));
}
