// The check and layout of the cyclic model when the ENI's Config element ends: the base cycle
// time, the frame sizes, the choice of layout, the split of SeparateIOUpdate, the order by
// Priority and the offset of every frame header, datagram header, data and working counter in
// both areas (piupdate_services.h tells what the offsets mean). Doing all of it here, before the
// configuration load, lets every module's load handler ask where a command's data lies.
#include "base/ethercat_wire.h"
#include "process/update/piupdate.h"
#include "runtime/events/eventhandler_services.h"

#include <cstring>

namespace {

using tarn::base::DATAGRAM_HEADER_SIZE;
using tarn::base::DATAGRAM_MAX_DATA;
using tarn::base::DATAGRAM_OVERHEAD;
using tarn::base::FRAME_HEADER_SIZE;
using tarn::base::WORKING_COUNTER_SIZE;

// The longest frame the wire carries: its header and one datagram of the largest data.
constexpr std::uint32_t kWireFrameMax = FRAME_HEADER_SIZE + DATAGRAM_OVERHEAD + DATAGRAM_MAX_DATA;
constexpr std::uint32_t kFrameHeader = FRAME_HEADER_SIZE;
constexpr std::uint32_t kOverhead = DATAGRAM_OVERHEAD;
constexpr std::uint32_t kAreas[] = {kPiupdateInputs, kPiupdateOutputs};

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

std::uint64_t gcd(std::uint64_t a, std::uint64_t b)
{
    while (b != 0) {
        const std::uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

std::uint32_t max_frame_size(TARN_ENV* env)
{
    std::uint32_t size = 0;
    if (TARN_FAILED(service_call(env, SVC_SCHEDULER_GET_FRAME_LIMITS, &size,
                                 static_cast<std::uint32_t*>(nullptr))) ||
        size == 0) {
        return kWireFrameMax;
    }
    return size;
}

// ---------------------------------------------------------------------------------------------
// The frames and their commands

TARN_RESULT check_frames(TARN_ENV* env, PiupdateState* state)
{
    const std::uint32_t limit = max_frame_size(env);
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        if (c->frames == nullptr) {
            raise(env, TARN_EVT_PIUPDATE_NO_FRAMES, c->number);
            return TARN_E_CONFIG_VERIFICATION;
        }
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            if (f->commands == nullptr) {
                raise(env, TARN_EVT_PIUPDATE_NO_COMMANDS, c->number, f->number);
                return TARN_E_CONFIG_VERIFICATION;
            }
            std::uint64_t size = kFrameHeader;
            for (const TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                size += kOverhead + std::uint64_t{k->data_length};
            }
            if (size > limit) {
                raise(env, TARN_EVT_PIUPDATE_FRAME_SIZE, c->number, f->number,
                      static_cast<std::uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
                return TARN_E_CONFIG_VERIFICATION;
            }
            f->size = static_cast<std::uint32_t>(size);
        }
    }
    return TARN_S_OK;
}

// Whether the data of two commands overlap in an area: one's offset strictly inside the other's
// data. Equal offsets do not count (two commands on the same data, an LRD and an LWR say).
bool overlap(const TARN_CYCLIC_COMMAND& a, const TARN_CYCLIC_COMMAND& b, std::uint32_t area)
{
    const TARN_CYCLIC_PLACE& p = a.place[area];
    const TARN_CYCLIC_PLACE& q = b.place[area];
    if (p.given == 0 || q.given == 0) {
        return false;
    }
    const std::uint64_t p_end = std::uint64_t{p.offs} + a.data_length;
    const std::uint64_t q_end = std::uint64_t{q.offs} + b.data_length;
    return (q.offs > p.offs && q.offs < p_end) || (p.offs > q.offs && p.offs < q_end);
}

// Whether a datagram can follow another at `offs` of an area: its header must come after the
// other's header, data and working counter.
bool too_close(std::uint32_t next, std::uint32_t offs, std::uint32_t length)
{
    return std::uint64_t{next} < std::uint64_t{offs} + length + kOverhead;
}

// Decides the layout: the complete frames of the ENI's offsets when they can hold them, else the
// generated layout. Data that overlap inside a frame fail the configuration in either layout.
TARN_RESULT choose_layout(PiupdateState* state)
{
    const TARN_CYCLIC_COMMAND* first = state->cyclics->frames->commands;
    state->generated = 0;
    for (std::uint32_t area : kAreas) {
        if (first->place[area].given == 0 || first->place[area].offs < kFrameHeader) {
            state->generated = 1;
        }
    }
    for (const TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (const TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (const TARN_CYCLIC_COMMAND* k = f->commands; k->next != nullptr; k = k->next) {
                for (const TARN_CYCLIC_COMMAND* later = k->next; later != nullptr;
                     later = later->next) {
                    if (overlap(*k, *later, kPiupdateInputs) ||
                        overlap(*k, *later, kPiupdateOutputs)) {
                        return TARN_E_CONFIG_VERIFICATION;
                    }
                }
                for (std::uint32_t area : kAreas) {
                    if (too_close(k->next->place[area].offs, k->place[area].offs, k->data_length)) {
                        state->generated = 1;
                    }
                }
            }
            // The next frame's image must start behind this one's last working counter: its
            // first datagram header 16 bytes further still.
            if (f->next != nullptr) {
                const TARN_CYCLIC_COMMAND* last = f->last_command;
                for (std::uint32_t area : kAreas) {
                    if (std::uint64_t{f->next->commands->place[area].offs} <
                        std::uint64_t{last->place[area].offs} + last->data_length + kOverhead +
                            kFrameHeader) {
                        state->generated = 1;
                    }
                }
            }
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// SeparateIOUpdate: a frame of pure write commands and others becomes two.

void renumber_commands(TARN_CYCLIC_FRAME* frame)
{
    frame->command_count = 0;
    frame->last_command = nullptr;
    for (TARN_CYCLIC_COMMAND* k = frame->commands; k != nullptr; k = k->next) {
        k->frame = frame;
        k->number = frame->command_count++;
        frame->last_command = k;
    }
}

char* copy_text(TARN_ENV* env, const char* text)
{
    const std::size_t length = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(env_alloc(env, length));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
    }
    return copy;
}

TARN_RESULT split_frame(TARN_ENV* env, TARN_CYCLIC_FRAME* frame)
{
    auto* outputs =
        static_cast<TARN_CYCLIC_FRAME*>(env_alloc_zeroed(env, sizeof(TARN_CYCLIC_FRAME)));
    if (outputs == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    outputs->cyclic = frame->cyclic;
    outputs->cycle_time_factor = frame->cycle_time_factor;
    outputs->cycle_time_shift_factor = frame->cycle_time_shift_factor;
    // Each frame owns its Comment: the new one gets a copy of its own.
    if (frame->comment != nullptr) {
        outputs->comment = copy_text(env, frame->comment);
        if (outputs->comment == nullptr) {
            env_free(env, outputs);
            return TARN_E_NO_MEMORY;
        }
    }
    TARN_CYCLIC_COMMAND** kept = &frame->commands;
    TARN_CYCLIC_COMMAND** moved = &outputs->commands;
    for (TARN_CYCLIC_COMMAND* k = frame->commands; k != nullptr;) {
        TARN_CYCLIC_COMMAND* next = k->next;
        k->next = nullptr;
        TARN_CYCLIC_COMMAND**& tail = piupdate_pure_write(k->cmd) ? moved : kept;
        *tail = k;
        tail = &k->next;
        k = next;
    }
    frame->kind = TARN_CYCLIC_FRAME_INPUTS;
    outputs->kind = TARN_CYCLIC_FRAME_OUTPUTS;
    renumber_commands(frame);
    renumber_commands(outputs);
    frame->partner = outputs;
    outputs->partner = frame;
    outputs->next = frame->next;
    frame->next = outputs;
    if (frame->cyclic->last_frame == frame) {
        frame->cyclic->last_frame = outputs;
    }
    return TARN_S_OK;
}

TARN_RESULT split_frames(TARN_ENV* env, PiupdateState* state)
{
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        bool split = false;
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            std::uint32_t writes = 0;
            for (const TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                writes += piupdate_pure_write(k->cmd) ? 1 : 0;
            }
            if (writes == f->command_count) {
                f->kind = TARN_CYCLIC_FRAME_OUTPUTS;
            } else if (writes == 0) {
                f->kind = TARN_CYCLIC_FRAME_INPUTS;
            } else {
                const TARN_RESULT result = split_frame(env, f);
                if (TARN_FAILED(result)) {
                    raise(env, TARN_EVT_PIUPDATE_SPLIT, f->number, c->number, result);
                    return result;
                }
                f = f->next; // the new frame is done with
                split = true;
            }
        }
        if (split) {
            c->frame_count = 0;
            for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
                f->number = c->frame_count++;
            }
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The order by Priority (ascending, equal priorities in ENI order): an insertion sort of the list,
// which keeps equal keys in place. The numbers stay as they are.

void order_by_priority(PiupdateState* state)
{
    TARN_CYCLIC* sorted = nullptr;
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr;) {
        TARN_CYCLIC* next = c->next;
        TARN_CYCLIC** at = &sorted;
        while (*at != nullptr && (*at)->priority <= c->priority) {
            at = &(*at)->next;
        }
        c->next = *at;
        *at = c;
        c = next;
    }
    state->cyclics = sorted;
    state->last_cyclic = sorted;
    while (state->last_cyclic != nullptr && state->last_cyclic->next != nullptr) {
        state->last_cyclic = state->last_cyclic->next;
    }
}

// ---------------------------------------------------------------------------------------------
// Offsets

void size_regions(PiupdateState* state)
{
    state->region_size[kPiupdateInputs] = 0;
    state->region_size[kPiupdateOutputs] = 0;
    for (const TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (const TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            if (state->generated == 0) {
                if (f->kind == TARN_CYCLIC_FRAME_OUTPUTS && f->partner != nullptr) {
                    state->region_size[kPiupdateInputs] += kFrameHeader;
                    state->region_size[kPiupdateOutputs] += kFrameHeader;
                }
                continue;
            }
            for (std::uint32_t area : kAreas) {
                state->region_size[area] += kFrameHeader;
                for (const TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                    state->region_size[area] +=
                        kOverhead + (k->place[area].given != 0 ? 0 : k->data_length);
                }
            }
        }
    }
}

// The generated layout: headers and working counters one after another in the region; the data of
// a command without an ENI offset right behind its header there.
void place_generated(PiupdateState* state)
{
    std::uint32_t running[2] = {TARN_PIUPDATE_REGION_OFFSET, TARN_PIUPDATE_REGION_OFFSET};
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (std::uint32_t area : kAreas) {
                f->header[area] = running[area];
                running[area] += kFrameHeader;
            }
            f->size = kFrameHeader;
            std::uint32_t position = kFrameHeader;
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                for (std::uint32_t area : kAreas) {
                    TARN_CYCLIC_PLACE& p = k->place[area];
                    p.header = running[area];
                    if (p.given != 0) {
                        p.data = p.offs;
                        p.wkc = p.header + DATAGRAM_HEADER_SIZE;
                        running[area] += kOverhead;
                    } else {
                        p.offs = p.header;
                        p.data = p.header + DATAGRAM_HEADER_SIZE;
                        p.wkc = p.data + k->data_length;
                        running[area] += kOverhead + k->data_length;
                    }
                }
                k->wkc_position = position + k->data_length + DATAGRAM_HEADER_SIZE;
                position += kOverhead + k->data_length;
                f->size += kOverhead + k->data_length;
            }
        }
    }
}

// The complete-frame layout: every datagram where the ENI puts its header.
TARN_RESULT place_complete(TARN_ENV* env, PiupdateState* state)
{
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                for (std::uint32_t area : kAreas) {
                    TARN_CYCLIC_PLACE& p = k->place[area];
                    if (p.given == 0) {
                        raise(env, TARN_EVT_PIUPDATE_NO_OFFSET, c->number, f->number, k->number);
                        return TARN_E_CONFIG_VERIFICATION;
                    }
                    p.header = p.offs;
                    p.data = p.header + DATAGRAM_HEADER_SIZE;
                    p.wkc = p.data + k->data_length;
                }
            }
        }
    }
    std::uint32_t running = TARN_PIUPDATE_REGION_OFFSET;
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            if (f->kind == TARN_CYCLIC_FRAME_OUTPUTS && f->partner != nullptr) {
                // Its commands stay in the image of the frame it was split from.
                f->header[kPiupdateInputs] = running;
                f->header[kPiupdateOutputs] = running;
                f->size = kFrameHeader;
                running += kFrameHeader;
                continue;
            }
            std::uint64_t low[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
            std::uint64_t high[2] = {0, 0}; // behind the last working counter
            for (const TARN_CYCLIC_FRAME* part : {f, f->partner}) {
                for (const TARN_CYCLIC_COMMAND* k = part != nullptr ? part->commands : nullptr;
                     k != nullptr; k = k->next) {
                    for (std::uint32_t area : kAreas) {
                        const TARN_CYCLIC_PLACE& p = k->place[area];
                        low[area] = p.header < low[area] ? p.header : low[area];
                        const std::uint64_t end = std::uint64_t{p.wkc} + WORKING_COUNTER_SIZE;
                        high[area] = end > high[area] ? end : high[area];
                    }
                }
            }
            if (low[kPiupdateInputs] < kFrameHeader || low[kPiupdateOutputs] < kFrameHeader ||
                high[kPiupdateInputs] - low[kPiupdateInputs] + kFrameHeader > kWireFrameMax ||
                high[kPiupdateOutputs] - low[kPiupdateOutputs] + kFrameHeader > kWireFrameMax) {
                raise(env, TARN_EVT_PIUPDATE_BAD_OFFSET, c->number, f->number);
                return TARN_E_CONFIG_VERIFICATION;
            }
            for (std::uint32_t area : kAreas) {
                f->header[area] = static_cast<std::uint32_t>(low[area]) - kFrameHeader;
            }
            f->size = static_cast<std::uint32_t>(high[kPiupdateOutputs] - low[kPiupdateOutputs]) +
                      kFrameHeader;
            for (const TARN_CYCLIC_FRAME* part : {f, f->partner}) {
                for (TARN_CYCLIC_COMMAND* k = part != nullptr ? part->commands : nullptr;
                     k != nullptr; k = k->next) {
                    k->wkc_position = k->place[kPiupdateInputs].wkc - f->header[kPiupdateInputs];
                }
            }
        }
    }
    return TARN_S_OK;
}

} // namespace

std::uint64_t piupdate_base_cycle_time(const TARN_CYCLIC* cyclics)
{
    // Every cycle and every shift of a task must be a whole number of base cycles, whatever the
    // order in which the ENI lists the tasks.
    std::uint64_t base = 0;
    for (const TARN_CYCLIC* c = cyclics; c != nullptr; c = c->next) {
        if (c->cycle_time == 0) {
            continue;
        }
        base = gcd(base, c->cycle_time);
        if (c->shift_time != 0 && c->shift_time != c->cycle_time) {
            base = gcd(base, c->shift_time);
        }
    }
    return base;
}

TARN_RESULT piupdate_check(TARN_ENV* env, PiupdateState* state)
{
    state->base_cycle_time = piupdate_base_cycle_time(state->cyclics);
    bool any_frame = false;
    for (const TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        any_frame = any_frame || c->frames != nullptr;
    }
    if (!any_frame) {
        state->checked = 1;
        return TARN_S_OK;
    }
    TARN_RESULT result = check_frames(env, state);
    if (TARN_SUCCEEDED(result)) {
        result = choose_layout(state);
    }
    if (TARN_SUCCEEDED(result) && state->separate_io != 0) {
        result = split_frames(env, state);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    order_by_priority(state);
    size_regions(state);
    if (state->generated != 0) {
        place_generated(state);
    } else {
        result = place_complete(env, state);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    state->command_total = 0;
    for (const TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (const TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            state->command_total += f->command_count;
        }
    }
    state->checked = 1;
    return TARN_S_OK;
}
