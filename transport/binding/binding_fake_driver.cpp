// A packet driver for the binding's tests: the eleven entries record what they are given and
// answer as the test sets them up through fake_pktdrv_state(). Built as libpktdrv.so beside the
// test program; with FAKE_EMPTY_ENTRY its table lacks the wait entry.
#include "transport/binding/binding_fake_driver.h"

#include "pktdrv/pktdrv.h"

#include <atomic>
#include <cstring>

namespace {

// The driver entries keep no state but this one record: they note their calls in it and take their
// answers from it. The binding reaches them through the exported table, while the test program
// gets the record's address from the exported function, sets fields before a call and reads them
// after it. A zeroed record stands for a driver that opens adapters, sends without error and has
// nothing to receive.
FakeDriverState g_state;

TARN_PKTDRV_RESULT fake_init(TARN_PKTDRV_CONTEXT, TARN_PKTDRV_CONTEXT* out, const char*)
{
    ++g_state.init_calls;
    *out = 0x5EED;
    return 0;
}

TARN_PKTDRV_RESULT fake_close(TARN_PKTDRV_CONTEXT)
{
    // The index wraps at 32 while log_length keeps counting, so a 33rd entry overwrites log[0] and
    // the order is readable only up to 32 closes.
    g_state.log[g_state.log_length++ % 32] = 'C';
    ++g_state.close_calls;
    return 0;
}

TARN_PKTDRV_ADAPTER_HANDLE fake_open(TARN_PKTDRV_CONTEXT, const char16_t* name,
                                     TARN_PKTDRV_RECEIVE_FN receive, void* context,
                                     std::uint32_t origin)
{
    std::size_t i = 0;
    // Copies at most 299 units, which leaves the last of the 300 for the terminator.
    for (; name[i] != 0 && i + 1 < sizeof(g_state.last_name) / sizeof(char16_t); ++i) {
        g_state.last_name[i] = name[i];
    }
    g_state.last_name[i] = 0;
    g_state.last_origin = origin;
    g_state.receive = receive;
    g_state.receive_context = context;
    // The refusal comes after the recording, so a test can also see what a failed open was given.
    if (g_state.refuse_open != 0) {
        return 0;
    }
    // Incremented before it is returned: the first handle after a reset is 1, never the 0 of a
    // refusal.
    return ++g_state.next_handle;
}

TARN_PKTDRV_RESULT fake_close_adapter(TARN_PKTDRV_CONTEXT, TARN_PKTDRV_ADAPTER_HANDLE)
{
    g_state.log[g_state.log_length++ % 32] = 'a';
    ++g_state.close_adapter_calls;
    return 0;
}

TARN_PKTDRV_RESULT fake_get_buffer(TARN_PKTDRV_CONTEXT, TARN_PKTDRV_ADAPTER_HANDLE,
                                   TARN_FRAME_BUFFER** out)
{
    *out = &g_state.buffer;
    return 0;
}

TARN_PKTDRV_RESULT fake_release_buffer(TARN_PKTDRV_CONTEXT, TARN_FRAME_BUFFER* buffer)
{
    // Counted before the comparison below, so fail_release_call 5 fails the fifth call and 0
    // matches none.
    ++g_state.release_calls;
    if (buffer->next != nullptr) {
        ++g_state.released_with_next;
    }
    return g_state.release_calls == g_state.fail_release_call ? 0x8002u : 0u;
}

TARN_PKTDRV_RESULT fake_send(TARN_PKTDRV_CONTEXT, TARN_FRAME_BUFFER*, TARN_PKTDRV_ADAPTER_HANDLE)
{
    // Sends may come from several threads at once (the binding takes no lock for them).
    std::atomic_ref<int>(g_state.send_calls).fetch_add(1);
    return std::atomic_ref<std::uint32_t>(g_state.send_result).load();
}

TARN_PKTDRV_RESULT fake_receive(TARN_PKTDRV_CONTEXT, TARN_FRAME_BUFFER** out,
                                TARN_PKTDRV_ADAPTER_HANDLE)
{
    *out = std::atomic_ref<TARN_FRAME_BUFFER*>(g_state.pending).exchange(nullptr);
    return 0;
}

TARN_PKTDRV_RESULT fake_adapter_list(TARN_PKTDRV_CONTEXT, char16_t* buffer, std::uint32_t* size,
                                     std::uint16_t* count)
{
    // In bytes, two to a unit: 7 units need 14.
    const std::uint32_t needed = g_state.list_units * 2;
    *count = g_state.list_count;
    if (*size < needed) {
        *size = needed;
        return 0x8027u;
    }
    std::memcpy(buffer, g_state.list, needed);
    *size = needed;
    return 0;
}

TARN_PKTDRV_RESULT fake_control(TARN_PKTDRV_CONTEXT, TARN_PKTDRV_ADAPTER_HANDLE, std::uint32_t code,
                                const void*, std::uint32_t, void* output, std::uint32_t* size)
{
    if (code != TARN_PKTDRV_CONTROL_OPEN_ERROR || g_state.open_error == nullptr) {
        return 0x8004u;
    }
    const std::size_t length = std::strlen(g_state.open_error);
    // With *size 16 and a text of 35 characters, 15 are copied and the terminator takes the
    // sixteenth byte.
    const std::size_t written = length < *size ? length : *size - 1u;
    std::memcpy(output, g_state.open_error, written);
    static_cast<char*>(output)[written] = '\0';
    *size = static_cast<std::uint32_t>(written + 1u);
    return 0;
}

TARN_PKTDRV_RESULT fake_wait(TARN_PKTDRV_CONTEXT, std::int32_t, std::uint32_t, std::uint32_t,
                             std::uint32_t, std::uint32_t)
{
    return 0x8004u;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) FakeDriverState* fake_pktdrv_state()
{
    return &g_state;
}

// The entries are matched by position, so their order must follow the table's type.
const TARN_PKTDRV_EXPORTS vove_driver5_exports = {
    fake_init,         fake_close,          fake_open, fake_close_adapter,
    fake_get_buffer,   fake_release_buffer, fake_send, fake_receive,
    fake_adapter_list, fake_control,
#ifdef FAKE_EMPTY_ENTRY
    nullptr,
#else
    fake_wait,
#endif
};
}
