// Process-image ranges and the switching of cyclic commands: modules claim runs of image bits for
// the states in which they need them, and a command travels with its code while at least one
// claim needs it; the claims also make the working counters the cycle accepts.
//
// Threads. Ranges are made and destroyed in the master environment (while a configuration is
// loaded or released); their queued changes come from the WORK executor and are applied by RT
// jobs, one change per range at a time. Claim counts, accepted counters, enabled flags and the
// headers in the image change only on RT. The refusal flags are set by the release (master) and
// cleared by the next load once its templates stand; they are read on RT and WORK.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/commands/commands_services.h"

#include <atomic>
#include <cstring>

namespace {

const TARN_TASK_DESC kApplyDesc = {TARN_EXECUTOR_RT, 0x1000, 0, SVC_PIUPDATE_JOB_RANGE_APPLY.id};
const TARN_TASK_DESC kNextDesc = {TARN_EXECUTOR_WORK, 0x2000, 0, SVC_PIUPDATE_JOB_RANGE_NEXT.id};

constexpr std::uint8_t kNoPending = 0xFF;

// A range's change flags pass between WORK and RT, and the master side's release reads them:
// each access is atomic, so that whoever sees a change under way also sees what it wrote.
std::uint8_t flag(const std::uint8_t& field)
{
    return std::atomic_ref<const std::uint8_t>(field).load(std::memory_order_acquire);
}
void set_flag(std::uint8_t& field, std::uint8_t value)
{
    std::atomic_ref<std::uint8_t>(field).store(value, std::memory_order_release);
}

PiupdateState* state_of(void* context)
{
    return static_cast<PiupdateState*>(context);
}

bool refused(const PiupdateState* s)
{
    return std::atomic_ref<const std::uint8_t>(s->ranges_refused).load(std::memory_order_acquire) !=
           0;
}

bool stopped(const PiupdateState* s)
{
    return std::atomic_ref<const std::uint8_t>(s->ranges_stopped).load(std::memory_order_acquire) !=
           0;
}

bool overlaps(std::uint32_t data_offset, std::uint32_t length, std::uint32_t bit_offset,
              std::uint32_t bit_size)
{
    const std::uint64_t first = 8ull * data_offset;
    const std::uint64_t end = first + 8ull * length;
    return bit_size != 0 && first < std::uint64_t{bit_offset} + bit_size && bit_offset < end;
}

bool covers(const TARN_CYCLIC_COMMAND& k, std::uint32_t bit_offset, std::uint32_t bit_size,
            std::uint32_t flags)
{
    if ((flags & (TARN_PI_AREA_INPUTS | TARN_PI_AREA_OUTPUTS)) == 0) {
        return false;
    }
    if ((flags & TARN_PI_AREA_INPUTS) != 0 &&
        !overlaps(k.place[kPiupdateInputs].data, k.data_length, bit_offset, bit_size)) {
        return false;
    }
    if ((flags & TARN_PI_AREA_OUTPUTS) != 0 &&
        !overlaps(k.place[kPiupdateOutputs].data, k.data_length, bit_offset, bit_size)) {
        return false;
    }
    return true;
}

struct Increments {
    std::uint16_t min;
    std::uint16_t max;
};

constexpr std::uint8_t kLrd = 10;
constexpr std::uint8_t kLwr = 11;
constexpr std::uint8_t kLrw = 12;

// What one claim of mask m adds to a command's accepted working counters.
Increments increments(std::uint8_t m, std::uint8_t cmd, std::uint32_t flags)
{
    if ((m & (m - 1)) != 0) {
        const bool no_minimum = cmd == kLwr || cmd == kLrw || (cmd == kLrd && (m & 1) != 0);
        const std::uint8_t rest = m & (m - 1); // without its lowest state
        return {
            static_cast<std::uint16_t>(no_minimum ? 0 : 1),
            static_cast<std::uint16_t>(cmd == kLrw && (rest & TARN_CYCLIC_STATE_OP) != 0 ? 2 : 1)};
    }
    const std::uint16_t both = cmd == kLrw && (flags & TARN_PI_AREA_OUTPUTS) != 0 ? 2 : 1;
    return {both, both};
}

std::uint16_t minus(std::uint16_t value, std::uint16_t by)
{
    return static_cast<std::uint16_t>(value > by ? value - by : 0);
}

TARN_RESULT write_limits(TARN_ENV* env, const TARN_CYCLIC_COMMAND& k)
{
    if (k.range_writer == nullptr) {
        return TARN_S_OK;
    }
    std::uint8_t pair[4];
    tarn::base::store_u16(pair, k.wkc_min);
    tarn::base::store_u16(pair + 2, k.wkc_max);
    return service_call(env, SVC_PI_READ_ATTACHED, k.range_writer, static_cast<void*>(pair));
}

// Adds or removes one claim of a command; the limits move by the increments of mask m.
void claim(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_COMMAND* k, bool add, std::uint8_t m,
           std::uint32_t flags)
{
    const Increments by = increments(m, k->cmd, flags);
    const std::uint16_t old_min = k->wkc_min;
    const std::uint16_t old_max = k->wkc_max;
    const std::uint16_t old_claims = k->claims;
    if (add) {
        ++k->claims;
        k->wkc_min = static_cast<std::uint16_t>(k->wkc_min + by.min);
        k->wkc_max = static_cast<std::uint16_t>(k->wkc_max + by.max);
    } else {
        k->claims = minus(k->claims, 1);
        k->wkc_min = minus(k->wkc_min, by.min);
        k->wkc_max = minus(k->wkc_max, by.max);
    }
    if (k->wkc_min != old_min || k->wkc_max != old_max) {
        write_limits(env, *k);
    }
    if (old_claims != 0 && k->claims == 0) {
        piupdate_set_command_enabled(env, s, k, false);
    } else if (old_claims == 0 && k->claims != 0) {
        piupdate_set_command_enabled(env, s, k, true);
    }
}

// What a claim of mask m promises a command's counter at least while slaves change state: the
// claim's minimum when its slave stays in one state, nothing while it moves between two.
std::uint16_t settled(std::uint8_t m, const TARN_CYCLIC_COMMAND& k, std::uint32_t flags)
{
    if ((m & k.states) == 0 || (m & (m - 1)) != 0) {
        return 0;
    }
    return increments(m, k.cmd, flags).min;
}

void change_mask(TARN_ENV* env, PiupdateState* s, TARN_PI_RANGE* r, std::uint8_t mask)
{
    const std::uint8_t old = r->state_mask;
    if (old == mask) {
        return;
    }
    for (TARN_CYCLIC_COMMAND** at = r->covered; *at != nullptr; ++at) {
        TARN_CYCLIC_COMMAND* k = *at;
        k->settling_min = static_cast<std::uint16_t>(
            minus(k->settling_min, settled(old, *k, r->flags)) + settled(mask, *k, r->flags));
        const bool was = (old & k->states) != 0;
        const bool is = (mask & k->states) != 0;
        if (was && !is) {
            claim(env, s, k, false, mask, r->flags);
        } else if (!was && is) {
            claim(env, s, k, true, old, r->flags);
        }
    }
    r->state_mask = mask;
}

TARN_RESULT queue_change(TARN_ENV* env, TARN_PI_RANGE* r, std::uint8_t mask)
{
    r->requested = mask;
    set_flag(r->in_progress, 1);
    const TARN_RESULT result = service_call(env, SVC_TASK_POST, &kApplyDesc,
                                            reinterpret_cast<std::uintptr_t>(r), TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        set_flag(r->in_progress, 0);
    }
    return result;
}

template <typename Visit> void for_each_command(PiupdateState* s, Visit visit)
{
    for (TARN_CYCLIC* c = s->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                visit(*k);
            }
        }
    }
}

} // namespace

TARN_RESULT piupdate_set_command_enabled(TARN_ENV* env, PiupdateState* s, TARN_CYCLIC_COMMAND* k,
                                         bool on)
{
    const std::uint8_t value = on ? 1 : 0;
    if (k->enabled == value) {
        return TARN_S_OK;
    }
    if (k->header_reader == nullptr || k->header_writer == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t header[tarn::base::DATAGRAM_OVERHEAD] = {};
    TARN_RESULT result =
        service_call(env, SVC_PI_WRITE_ATTACHED, k->header_reader, static_cast<void*>(header));
    if (TARN_FAILED(result)) {
        return result;
    }
    header[0] = on ? k->cmd : 0;
    result = service_call(env, SVC_PI_READ_ATTACHED, k->header_writer, static_cast<void*>(header));
    if (TARN_FAILED(result)) {
        return result;
    }
    k->enabled = value;
    if (k->scheduler_command != nullptr) {
        // The frame scheduler checks every answered datagram against the code it was sent with.
        service_call(env, SVC_SCHEDULER_COMMAND_INIT, k->scheduler_command, k->address,
                     TARN_COMMAND_TYPE{on ? k->cmd : std::uint8_t{0}}, k->data_length);
    }
    TARN_CYCLIC_FRAME* f = k->frame;
    service_call(env, SVC_EVENTHANDLER_RAISE,
                 on ? TARN_EVT_PIUPDATE_COMMAND_ENABLED : TARN_EVT_PIUPDATE_COMMAND_DISABLED,
                 f->cyclic->number, f->number, k->number);
    f->enabled_count = on ? f->enabled_count + 1 : f->enabled_count - 1;
    service_broadcast(env, SVC_PIUPDATE_EVT_COMMAND_STATE, f->cyclic->number,
                      k->place[kPiupdateInputs].data, k->place[kPiupdateOutputs].data,
                      k->data_length, value);
    if (k->input_data != nullptr) {
        // Switched off, the watchdog's defaults stand in the inputs; on, the received data.
        // A command that is still in its error state keeps its defaults until a right counter.
        const bool defaults = !on && k->watchdog != nullptr;
        const bool keep = defaults || (on && k->error != 0);
        service_call(env, SVC_PI_AREA_CLIENT_SET_PASSIVE, k->input_data, keep ? 0u : 1u);
        if (defaults) {
            piupdate_command_enter_error(env, s, k);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT piupdate_range_create(TARN_ENV* env, void* context, std::uint32_t bit_offset,
                                  std::uint32_t bit_size, std::uint32_t flags,
                                  TARN_PI_RANGE** range)
{
    PiupdateState* s = state_of(context);
    if (range == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *range = nullptr;
    TARN_CYCLIC_COMMAND* covered[TARN_PI_RANGE_MAX_COMMANDS] = {};
    std::uint32_t count = 0;
    bool too_many = false;
    for_each_command(s, [&](TARN_CYCLIC_COMMAND& k) {
        if (covers(k, bit_offset, bit_size, flags)) {
            if (count == TARN_PI_RANGE_MAX_COMMANDS) {
                too_many = true;
            } else {
                covered[count++] = &k;
            }
        }
    });
    // Its covered commands are a fixed array: a range over more of them is refused.
    if (too_many) {
        return TARN_E_BUFFER_LIMIT;
    }
    auto* made = static_cast<TARN_PI_RANGE*>(env_alloc_zeroed(env, sizeof(TARN_PI_RANGE)));
    if (made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    made->bit_offset = bit_offset;
    made->bit_size = bit_size;
    made->flags = flags;
    std::memcpy(made->covered, covered, count * sizeof(covered[0]));
    made->pending = kNoPending;
    made->next = s->ranges;
    s->ranges = made;
    *range = made;
    return TARN_S_OK;
}

namespace {

// The master frees the ranges that the last jobs of their changes handed back.
void free_dead_ranges(TARN_ENV* env, PiupdateState* s)
{
    TARN_PI_RANGE* dead = std::atomic_ref<TARN_PI_RANGE*>(s->dead_ranges)
                              .exchange(nullptr, std::memory_order_acquire);
    while (dead != nullptr) {
        TARN_PI_RANGE* next = dead->next;
        env_free(env, dead);
        dead = next;
    }
}

// WORK: the range goes back to the master, whose heap it came from.
void hand_back(PiupdateState* s, TARN_PI_RANGE* range)
{
    std::atomic_ref<TARN_PI_RANGE*> head(s->dead_ranges);
    TARN_PI_RANGE* first = head.load(std::memory_order_relaxed);
    do {
        range->next = first;
    } while (!head.compare_exchange_weak(first, range, std::memory_order_release,
                                         std::memory_order_relaxed));
}

} // namespace

TARN_RESULT piupdate_range_destroy(TARN_ENV* env, void* context, TARN_PI_RANGE* range)
{
    PiupdateState* s = state_of(context);
    if (range == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    free_dead_ranges(env, s);
    for (TARN_PI_RANGE** at = &s->ranges; *at != nullptr; at = &(*at)->next) {
        if (*at == range) {
            *at = range->next;
            // A change under way still reads the record: its last job frees it.
            if (flag(range->in_progress) != 0) {
                set_flag(range->destroyed, 1);
            } else {
                env_free(env, range);
            }
            return TARN_S_OK;
        }
    }
    // Gone already: the release of its configuration ended it.
    return TARN_E_INVALID_ARGUMENTS;
}

TARN_RESULT piupdate_range_enable(TARN_ENV* env, void* context, TARN_PI_RANGE* range,
                                  std::uint8_t mask)
{
    PiupdateState* s = state_of(context);
    if (range == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (stopped(s)) {
        return TARN_E_ABORTED;
    }
    if (flag(range->in_progress) != 0) {
        range->pending = mask;
        return TARN_S_PENDING;
    }
    return queue_change(env, range, mask);
}

TARN_RESULT piupdate_range_disable(TARN_ENV* env, void* context, TARN_PI_RANGE* range)
{
    return piupdate_range_enable(env, context, range, 0);
}

TARN_RESULT piupdate_range_apply_job(TARN_RESULT, TARN_ENV* env, void* context,
                                     std::uintptr_t argument)
{
    PiupdateState* s = state_of(context);
    auto* r = reinterpret_cast<TARN_PI_RANGE*>(argument);
    if (!refused(s) && flag(r->destroyed) == 0) {
        change_mask(env, s, r, r->requested);
    }
    // The next change (or the end of this one) is the WORK side's.
    if (TARN_FAILED(service_call(env, SVC_TASK_POST, &kNextDesc, argument, TARN_EXECUTOR_WORK))) {
        set_flag(r->in_progress, 0);
    }
    return TARN_S_OK;
}

TARN_RESULT piupdate_range_next_job(TARN_RESULT, TARN_ENV* env, void* context,
                                    std::uintptr_t argument)
{
    auto* r = reinterpret_cast<TARN_PI_RANGE*>(argument);
    if (flag(r->destroyed) != 0) {
        hand_back(state_of(context), r);
        return TARN_S_OK;
    }
    if (r->pending != kNoPending) {
        const std::uint8_t mask = r->pending;
        r->pending = kNoPending;
        if (TARN_SUCCEEDED(queue_change(env, r, mask))) {
            return TARN_S_OK;
        }
    }
    set_flag(r->in_progress, 0);
    return TARN_S_OK;
}

TARN_RESULT piupdate_set_range_access(TARN_ENV* env, void* context, TARN_PI_RANGE* range,
                                      std::uint8_t mask)
{
    PiupdateState* s = state_of(context);
    if (range == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (refused(s)) {
        return TARN_E_ABORTED;
    }
    change_mask(env, s, range, mask);
    return TARN_S_OK;
}

TARN_RESULT piupdate_refresh_command_states(TARN_ENV* env, void* context)
{
    PiupdateState* s = state_of(context);
    if (refused(s)) {
        return TARN_E_ABORTED;
    }
    for_each_command(s, [](TARN_CYCLIC_COMMAND& k) {
        k.previous_min = k.wkc_min;
        k.previous_max = k.wkc_max;
        k.wkc_min = 0;
        k.wkc_max = 0;
        k.claims = 0;
        k.settling_min = 0;
    });
    for (const TARN_PI_RANGE* r = s->ranges; r != nullptr; r = r->next) {
        for (TARN_CYCLIC_COMMAND* const* at = r->covered; *at != nullptr; ++at) {
            TARN_CYCLIC_COMMAND* k = *at;
            if ((k->states & r->state_mask) != 0) {
                const Increments by = increments(r->state_mask, k->cmd, r->flags);
                ++k->claims;
                k->wkc_min = static_cast<std::uint16_t>(k->wkc_min + by.min);
                k->wkc_max = static_cast<std::uint16_t>(k->wkc_max + by.max);
                k->settling_min = static_cast<std::uint16_t>(k->settling_min +
                                                             settled(r->state_mask, *k, r->flags));
            }
        }
    }
    for_each_command(s, [&](TARN_CYCLIC_COMMAND& k) {
        if (k.configuration != 0 && k.enabled != 0) {
            k.wkc_min = k.cnt; // no range claims it: the ENI's count stands, nothing settles
            k.wkc_max = k.cnt;
            k.settling_min = k.cnt;
        }
        if (k.wkc_min != k.previous_min || k.wkc_max != k.previous_max) {
            write_limits(env, k);
        }
        const bool kept = k.configuration != 0 && k.enabled != 0;
        piupdate_set_command_enabled(env, s, &k, k.claims != 0 || kept);
    });
    return TARN_S_OK;
}

void piupdate_mark_configuration_commands(PiupdateState* s)
{
    for_each_command(s, [](TARN_CYCLIC_COMMAND& k) { k.configuration = 1; });
    for (const TARN_PI_RANGE* r = s->ranges; r != nullptr; r = r->next) {
        for (TARN_CYCLIC_COMMAND* const* at = r->covered; *at != nullptr; ++at) {
            (*at)->configuration = 0;
        }
    }
}

void piupdate_enable_configuration_commands(TARN_ENV* env, PiupdateState* s)
{
    if (refused(s)) {
        return;
    }
    for_each_command(s, [&](TARN_CYCLIC_COMMAND& k) {
        if (k.configuration == 0) {
            return;
        }
        // The ENI's count is the one accepted; no claim of a slave on its way lowers it.
        k.settling_min = k.cnt;
        if (k.cnt != 0 && (k.wkc_min != k.cnt || k.wkc_max != k.cnt)) {
            k.wkc_min = k.cnt;
            k.wkc_max = k.cnt;
            write_limits(env, k);
        }
        piupdate_set_command_enabled(env, s, &k, true);
    });
}

TARN_RESULT piupdate_command_enable(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                    std::uint32_t frame, std::uint32_t command)
{
    PiupdateState* s = state_of(context);
    TARN_CYCLIC_COMMAND* k = piupdate_find_command(s, cyclic, frame, command);
    if (k == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return piupdate_set_command_enabled(env, s, k, true);
}

TARN_RESULT piupdate_command_disable(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                     std::uint32_t frame, std::uint32_t command)
{
    PiupdateState* s = state_of(context);
    TARN_CYCLIC_COMMAND* k = piupdate_find_command(s, cyclic, frame, command);
    if (k == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return piupdate_set_command_enabled(env, s, k, false);
}

// The release ends every range of the configuration and refuses changes until the next load's
// templates stand.
void piupdate_release_ranges(TARN_ENV* env, PiupdateState* s)
{
    std::atomic_ref<std::uint8_t>(s->ranges_refused).store(1, std::memory_order_release);
    std::atomic_ref<std::uint8_t>(s->ranges_stopped).store(1, std::memory_order_release);
    free_dead_ranges(env, s);
    while (s->ranges != nullptr) {
        TARN_PI_RANGE* r = s->ranges;
        s->ranges = r->next;
        if (flag(r->in_progress) != 0) {
            set_flag(r->destroyed, 1);
        } else {
            env_free(env, r);
        }
    }
}

void piupdate_resume_ranges(PiupdateState* s)
{
    std::atomic_ref<std::uint8_t>(s->ranges_refused).store(0, std::memory_order_release);
    std::atomic_ref<std::uint8_t>(s->ranges_stopped).store(0, std::memory_order_release);
}
