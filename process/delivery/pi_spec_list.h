// The words of a process-image client's set-up list for SVC_PI_CLIENT_CREATE_FROM_LIST, built in
// records that the caller keeps until the creation has ended: a head with the client's kind, its
// executor mask and, when given, its update task, then one list of words per variable.
#pragma once

#include "process/delivery/pidelivery_services.h"
#include "runtime/pipublish/pipublish_services.h"

#include <cstddef>
#include <cstdint>

template <std::size_t N> TARN_PI_VARIABLE_SPEC pi_spec_word(TARN_PI_VARIABLE_SPEC (&item)[N])
{
    return reinterpret_cast<TARN_PI_VARIABLE_SPEC>(&item[0]);
}

// The words of one variable: given by name or by descriptor, with an initial value (or none), a
// mapping-failure event and, when asked, listened to.
struct PiSpecEntry {
    TARN_PI_VARIABLE_SPEC name[3];
    TARN_PI_VARIABLE_SPEC info[2];
    TARN_PI_VARIABLE_SPEC value[2];
    TARN_PI_VARIABLE_SPEC fail[2];
    TARN_PI_VARIABLE_SPEC listen[1];
    TARN_PI_VARIABLE_SPEC list[6];
};

inline void pi_spec_fill_entry(PiSpecEntry& e, const char* name, const void* info,
                               const void* value, std::uint32_t event, bool listen)
{
    e = {};
    std::size_t k = 0;
    e.list[k++] = TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST;
    if (name != nullptr) {
        e.name[0] = TARN_PI_SPEC_TAG_NAME_TEXT;
        e.name[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(name);
        e.list[k++] = pi_spec_word(e.name);
    } else {
        e.info[0] = TARN_PI_SPEC_TAG_VARIABLE_INFO;
        e.info[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(info);
        e.list[k++] = pi_spec_word(e.info);
    }
    if (value != nullptr) {
        e.value[0] = TARN_PI_SPEC_TAG_DEFAULT_VALUE;
        e.value[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(value);
        e.list[k++] = pi_spec_word(e.value);
    }
    e.fail[0] = TARN_PI_SPEC_TAG_FAIL_EVENT;
    e.fail[1] = event;
    e.list[k++] = pi_spec_word(e.fail);
    if (listen) {
        e.listen[0] = TARN_PI_SPEC_TAG_LISTEN;
        e.list[k++] = pi_spec_word(e.listen);
    }
    e.list[k] = 0;
}

// The head of a list. Returns the number of words written into list; the entries' lists follow.
struct PiSpecHead {
    TARN_PI_VARIABLE_SPEC kind[2];
    TARN_PI_VARIABLE_SPEC mask[2];
    TARN_PI_VARIABLE_SPEC update_task[2];
};

inline std::size_t pi_spec_fill_head(PiSpecHead& h, TARN_PI_VARIABLE_SPEC* list,
                                     std::uint32_t flags, std::uint32_t mask, void* update_task)
{
    std::size_t k = 0;
    list[k++] = TARN_PI_SPEC_TAG_SPEC | TARN_PI_SPEC_LIST;
    h.kind[0] = TARN_PI_SPEC_TAG_CLIENT_KIND;
    h.kind[1] = flags;
    list[k++] = pi_spec_word(h.kind);
    h.mask[0] = TARN_PI_SPEC_TAG_EXECUTOR_MASK;
    h.mask[1] = mask;
    list[k++] = pi_spec_word(h.mask);
    if (update_task != nullptr) {
        h.update_task[0] = TARN_PI_SPEC_TAG_DELIVERY_TASK;
        h.update_task[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(update_task);
        list[k++] = pi_spec_word(h.update_task);
    }
    return k;
}

// A whole list of up to Entries variables: the head's words (up to four), the entries' lists and
// the end.
template <std::size_t Entries> struct PiSpecList {
    PiSpecHead head;
    TARN_PI_VARIABLE_SPEC list[4 + Entries + 1];
    PiSpecEntry entries[Entries];
};

// The list of the first count entries, filled before.
template <std::size_t Entries>
void pi_spec_fill_list(PiSpecList<Entries>& l, std::uint32_t flags, std::uint32_t mask,
                       void* update_task, std::size_t count)
{
    std::size_t k = pi_spec_fill_head(l.head, l.list, flags, mask, update_task);
    for (std::size_t i = 0; i < count && i < Entries; ++i) {
        l.list[k++] = pi_spec_word(l.entries[i].list);
    }
    l.list[k] = 0;
}

// The descriptor of one of a module's own variables, as its lists and SVC_PIVARS_ADD take it.
inline TARN_PI_VARIABLE_INFO_EX pi_var_info(std::uint8_t direction, TARN_DATA_TYPE type,
                                            std::uint32_t bits, std::uint32_t offset)
{
    TARN_PI_VARIABLE_INFO_EX v{};
    v.direction = direction;
    v.data_type = type;
    v.bit_size = bits;
    v.bit_offset = offset;
    return v;
}

// The area flags of the variable's area.
inline std::uint32_t pi_var_area(const TARN_PI_VARIABLE_INFO_EX& v)
{
    return v.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
}

// Registers the variable under the name in the master environment.
inline TARN_RESULT pi_var_add(TARN_ENV* master, const char* name, const TARN_PI_VARIABLE_INFO_EX& v)
{
    return service_call(master, SVC_PIVARS_ADD, name, v.direction, v.data_type, v.bit_size,
                        v.bit_offset);
}
