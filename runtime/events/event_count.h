// Counting events of one cause (SVC_EVENTHANDLER_RAISE_COUNTED): a broken or hostile segment can
// make a module raise the same error at every frame, every cycle or for every slave of a scan
// (thousands a second), which would crowd the bounded delivery of every client and fill the
// event trace file. The first event of a code in an interval is raised; the others of that
// interval are counted, and the count is raised once the interval is over, as the master's event
// TARN_EVENT_REPEATED (with the counted code's severity: p1 the code, p2 the count, p3 the
// interval's length in milliseconds; its text is the master module's, master/instance). A count is
// raised by the next raise of that environment after its interval (any code: the cycle's own events
// come often), so a burst's last interval is reported too.
//
// The table belongs to one event-handler state and is touched only by the thread that runs its
// environment; the functions take the time, so that they are tested without a clock.
#pragma once

#include "runtime/events/eventhandler_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_EVENT_COUNTED_CODES = 16;
// "eventhandler.count.milliseconds": the interval's length; 0 raises every event.
inline constexpr std::uint32_t TARN_EVENT_COUNT_DEFAULT_MS = 1000;
// The event of a count (module 3, the master's); its severity bits are those of the counted code.
inline constexpr TARN_EVENT_CODE TARN_EVENT_REPEATED = 0x00030020u;

struct TARN_EVENT_COUNT_ENTRY {
    TARN_EVENT_CODE code;
    std::uint32_t count; // events of the code not raised since `since`
    std::uint64_t since; // the interval's start
};

struct TARN_EVENT_COUNTS {
    TARN_EVENT_COUNT_ENTRY entries[TARN_EVENT_COUNTED_CODES];
    std::uint32_t used;
    std::uint32_t pending;  // entries with a count
    std::uint64_t interval; // ns; 0: nothing is counted
};

// The count to raise, made from an entry whose interval is over.
struct TarnEventCountReport {
    TARN_EVENT_CODE code;
    std::uint32_t count;
    std::uint32_t milliseconds;
};

inline TARN_EVENT tarn_event_repeated(const TarnEventCountReport& report)
{
    return TARN_EVENT{(report.code & 0xF0000000u) | TARN_EVENT_REPEATED, report.code, report.count,
                      report.milliseconds};
}

namespace tarn::events {

inline TarnEventCountReport report_of(TARN_EVENT_COUNTS* counts, TARN_EVENT_COUNT_ENTRY& entry,
                                      std::uint64_t now)
{
    const TarnEventCountReport report{entry.code, entry.count,
                                      static_cast<std::uint32_t>((now - entry.since) / 1000000u)};
    entry.count = 0;
    entry.since = now;
    --counts->pending;
    return report;
}

} // namespace tarn::events

// Whether an event of the code, at time now (ns), is raised now; false: it was counted. When the
// code's previous interval is over with a count, or its entry had to make room for the code,
// *report holds that count to raise first and the function says so in *has_report.
inline bool tarn_event_count_take(TARN_EVENT_COUNTS* counts, TARN_EVENT_CODE code,
                                  std::uint64_t now, TarnEventCountReport* report, bool* has_report)
{
    *has_report = false;
    if (counts->interval == 0) {
        return true;
    }
    for (std::uint32_t i = 0; i < counts->used; ++i) {
        TARN_EVENT_COUNT_ENTRY& entry = counts->entries[i];
        if (entry.code != code) {
            continue;
        }
        if (now - entry.since < counts->interval) {
            if (entry.count++ == 0) {
                ++counts->pending;
            }
            return false;
        }
        if (entry.count != 0) {
            *report = tarn::events::report_of(counts, entry, now);
            *has_report = true;
        }
        entry.since = now;
        return true;
    }
    std::uint32_t slot = counts->used;
    if (slot == TARN_EVENT_COUNTED_CODES) {
        // The entry whose interval began longest ago makes room; its count goes out first.
        slot = 0;
        for (std::uint32_t i = 1; i < counts->used; ++i) {
            if (counts->entries[i].since < counts->entries[slot].since) {
                slot = i;
            }
        }
        if (counts->entries[slot].count != 0) {
            *report = tarn::events::report_of(counts, counts->entries[slot], now);
            *has_report = true;
        }
    } else {
        ++counts->used;
    }
    counts->entries[slot] = TARN_EVENT_COUNT_ENTRY{code, 0, now};
    return true;
}

// The next count whose interval is over at time now, if any (false: none is due).
inline bool tarn_event_count_due(TARN_EVENT_COUNTS* counts, std::uint64_t now,
                                 TarnEventCountReport* report)
{
    if (counts->pending == 0) {
        return false;
    }
    for (std::uint32_t i = 0; i < counts->used; ++i) {
        TARN_EVENT_COUNT_ENTRY& entry = counts->entries[i];
        if (entry.count != 0 && now - entry.since >= counts->interval) {
            *report = tarn::events::report_of(counts, entry, now);
            return true;
        }
    }
    return false;
}

// Raises an event of one cause counted (SVC_EVENTHANDLER_RAISE_COUNTED); where no event handler
// counts (a module's test on a harness that stands in for raising), as a plain raise.
inline TARN_RESULT tarn_event_raise_counted(TARN_ENV* env, TARN_EVENT_CODE code, std::uint32_t p1,
                                            std::uint32_t p2, std::uint32_t p3)
{
    const TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_RAISE_COUNTED, code, p1, p2, p3);
    if (result == TARN_E_NOT_IMPLEMENTED) {
        return service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
    }
    return result;
}
