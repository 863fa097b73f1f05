// Fuzzer of a cyclic frame's answer as the frame scheduler hands it over: the bytes are the
// received frame, cut into up to three driver buffers, given to the frame's answer callback with
// the route complete or not. The answer is distributed into the inputs and, complete, its working
// counters judged; nothing may read beyond the buffers or the frame.
#include "pktdrv/pktdrv.h"
#include "process/update/piupdate_test_support.h"
#include "transport/commands/commands_services.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

char g_token = 0;
TARN_FRAME_CALLBACK g_answer = nullptr;
void* g_answer_context = nullptr;

TARN_RESULT list_create(TARN_ENV*, void*, TARN_COMMAND_LIST** list)
{
    *list = reinterpret_cast<TARN_COMMAND_LIST*>(&g_token);
    return TARN_S_OK;
}
TARN_RESULT command_create(TARN_ENV*, void*, std::uint32_t, TARN_COMMAND_TYPE, std::uint32_t,
                           TARN_COMMAND** command)
{
    *command = reinterpret_cast<TARN_COMMAND*>(&g_token);
    return TARN_S_OK;
}
TARN_RESULT set_answer(TARN_ENV*, void*, TARN_COMMAND_LIST*, TARN_FRAME_CALLBACK callback,
                       void* context)
{
    g_answer = callback;
    g_answer_context = context;
    return TARN_S_OK;
}
template <typename... Args> TARN_RESULT accept(TARN_ENV*, void*, Args...)
{
    return TARN_S_OK;
}

struct Setup {
    PiupdateHarness harness;
    TARN_ENV* rt = nullptr;
};

Setup* set_up()
{
    auto* s = new Setup;
    if (s->harness.start() != TARN_S_OK) {
        std::abort();
    }
    TARN_ENV* m = s->harness.master;
    s->rt = s->harness.rt();
    env_implement(m, SVC_SCHEDULER_LIST_CREATE, list_create, nullptr);
    env_implement(m, SVC_SCHEDULER_LIST_SET_OWNER, accept<TARN_COMMAND_LIST*, std::uint32_t>,
                  nullptr);
    env_implement(m, SVC_SCHEDULER_LIST_SET_ANSWER_CALLBACK, set_answer, nullptr);
    env_implement(m, SVC_SCHEDULER_COMMAND_CREATE, command_create, nullptr);
    env_implement(m, SVC_SCHEDULER_LIST_ADD, accept<TARN_COMMAND_LIST*, TARN_COMMAND*>, nullptr);
    env_implement(s->rt, SVC_SCHEDULER_COMMAND_INIT,
                  accept<TARN_COMMAND*, std::uint32_t, TARN_COMMAND_TYPE, std::uint32_t>, nullptr);
    // An LRW and an LRD in one frame of 16 + 16 + 14 bytes, both claimed.
    if (s->harness.load(eni_document({{{{{{12, 4, 16, 16}, {10, 2, 32, 32}}}}, 1000}})) !=
            TARN_S_OK ||
        g_answer == nullptr) {
        std::abort();
    }
    for (std::uint32_t command = 0; command < 2; ++command) {
        std::uint32_t offset = 0;
        service_call(m, SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, 0u, 0u, command, &offset);
        TARN_PI_RANGE* range = nullptr;
        service_call(m, SVC_PIUPDATE_RANGE_CREATE, 8 * offset, 8u, TARN_PI_AREA_INPUTS, &range);
        service_call(s->rt, SVC_PIUPDATE_SET_RANGE_ACCESS, range,
                     std::uint8_t{TARN_CYCLIC_STATE_OP});
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    static Setup* setup = set_up();
    const std::uint8_t complete = data[0] & 1;
    const std::size_t pieces = 1 + (data[0] >> 1) % 3;
    const std::uint8_t* frame = data + 1;
    const std::size_t length = size - 1;
    // Each buffer holds exactly its piece: whatever lies beyond it is outside the buffer.
    std::vector<std::vector<std::uint8_t>> storage(pieces);
    std::vector<TARN_FRAME_BUFFER> buffers(pieces);
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t piece = i + 1 == pieces ? length - at : (length - at) / (pieces - i);
        storage[i].assign(frame + at, frame + at + piece);
        at += piece;
        buffers[i].capacity = static_cast<std::uint32_t>(piece);
        buffers[i].length = static_cast<std::uint32_t>(piece);
        buffers[i].data = storage[i].empty() ? nullptr : storage[i].data();
        buffers[i].next = i + 1 < pieces ? &buffers[i + 1] : nullptr;
    }
    if (buffers[0].data == nullptr) {
        return 0;
    }
    g_answer(setup->rt, g_answer_context, buffers.data(), 0, complete);
    return 0;
}
