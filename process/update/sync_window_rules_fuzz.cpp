// The rules of a secondary's synchronisation window over any captured bytes and stamps: the AL
// Control byte is read only inside the payload the pool captured (a copy of exactly its length),
// the send-time correction is computed for any pair of stamps, cycle time and delay without an
// overflow, and a sequence of frames, state writes, stops and starts and confirmations keeps the
// lock as the rules say: a frame counts only while the lock is neither stopped, suspended nor
// armed, only a lock that is not armed is armed, only an armed one disarmed.
#include "base/byteorder.h"
#include "process/update/sync_window_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tarn::syncwindow;
    if (size < 30) {
        return 0;
    }
    const std::uint16_t offset = tarn::base::load_u16(data);
    const std::uint64_t capture = tarn::base::load_u64(data + 2);
    const std::uint64_t sent = tarn::base::load_u64(data + 10);
    const std::uint64_t cycle = tarn::base::load_u64(data + 18);
    const std::uint32_t delay = tarn::base::load_u32(data + 26);
    const std::uint8_t* rest = data + 30;
    const std::size_t length = size - 30;

    // The payload in a block of its own length.
    const std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[length + 1]);
    for (std::size_t i = 0; i < length; ++i) {
        payload[i] = rest[i];
    }
    std::uint8_t control = 0;
    if (al_control_byte(offset, payload.get(), static_cast<std::uint32_t>(length), &control) &&
        control != payload[kAlControlRegister - offset]) {
        std::abort();
    }

    const std::int64_t correction = send_correction(capture, sent, cycle, delay);
    const std::uint64_t window = window_of(tarn::base::load_u32(data + 18), delay);
    (void)error_of(correction);
    (void)fast_switch_timeout(delay);

    // The rest drives a lock of two cyclics, a byte a step.
    SyncLock lock;
    std::uint32_t counts[2] = {};
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t step = rest[i];
        std::uint32_t* count = &counts[step & 1];
        const bool succeeded = (step & 2) == 0;
        FastSwitchCall call = FastSwitchCall::none;
        switch ((step >> 2) % 5) {
        case 0: {
            const std::uint32_t before = *count;
            const bool counting = !lock.stopped && !lock.suspended && !lock.armed;
            call = lock.on_frame(count, (step & 0x80) != 0 ? correction : 0, window);
            if (!counting && *count != before) {
                std::abort();
            }
            break;
        }
        case 1:
            call = lock.on_state_write((step & 0x20) != 0);
            break;
        case 2:
            call = lock.on_cyclic((step & 0x20) != 0, counts, 2);
            break;
        case 3:
            call = lock.on_role_change();
            break;
        default:
            break;
        }
        if (call == FastSwitchCall::arm && lock.armed) {
            std::abort(); // an armed lock is never armed again
        }
        if (call == FastSwitchCall::disarm && !lock.armed) {
            std::abort(); // nor a lock that is not armed disarmed
        }
        lock.confirm(call, succeeded, counts, 2, count);
        if (call == FastSwitchCall::arm && succeeded && (!lock.armed || *count != 0)) {
            std::abort(); // a confirmed arm starts its cyclic's count again
        }
        if (lock.retry_wait > kLongestArmRetryWait || (lock.armed && lock.retry_wait != 0)) {
            std::abort(); // a refusal waits at most the longest, and an armed lock not at all
        }
    }
    return 0;
}
