// Threads on pthreads: priorities on SCHED_FIFO where permitted, affinity, names, and a stop that
// asks and waits but never kills.
#include "base/deadline.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;
constexpr std::size_t kNameCapacity = 16; // Linux thread names: 15 characters and a terminator

std::atomic<bool> g_fifo_warning_printed{false};
std::atomic<std::int32_t> g_records_alive{0};

} // namespace

struct TARN_THREAD {
    TarnThreadEntry entry;
    void* argument;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed; // on CLOCK_MONOTONIC: start released, entry returned
    bool released;          // the creator has finished setting the thread up
    bool discard;           // set-up failed: end without running the entry
    bool ended;             // the entry has returned
    bool abandoned;         // the stopper gave up waiting; the thread frees the record itself
    std::atomic<bool> stop_requested;
    char name[kNameCapacity];
};

namespace {

thread_local TARN_THREAD* t_current_thread = nullptr;

void destroy_record(TARN_THREAD* record)
{
    pthread_cond_destroy(&record->changed);
    pthread_mutex_destroy(&record->lock);
    record->~TARN_THREAD();
    std::free(record);
    g_records_alive.fetch_sub(1);
}

void* thread_start_routine(void* parameter)
{
    auto* record = static_cast<TARN_THREAD*>(parameter);
    t_current_thread = record;
    pthread_mutex_lock(&record->lock);
    while (!record->released) {
        pthread_cond_wait(&record->changed, &record->lock);
    }
    const bool discard = record->discard;
    pthread_mutex_unlock(&record->lock);
    if (!discard) {
        record->entry(record->argument);
    }
    pthread_mutex_lock(&record->lock);
    record->ended = true;
    const bool abandoned = record->abandoned;
    pthread_cond_broadcast(&record->changed);
    pthread_mutex_unlock(&record->lock);
    t_current_thread = nullptr;
    if (abandoned) {
        // Nobody waits for this thread any more (it is detached); its record is its own to free.
        destroy_record(record);
    }
    return nullptr;
}

void release_start(TARN_THREAD* record, bool discard)
{
    pthread_mutex_lock(&record->lock);
    record->discard = discard;
    record->released = true;
    pthread_cond_broadcast(&record->changed);
    pthread_mutex_unlock(&record->lock);
}

std::uint64_t mask_of(const cpu_set_t& set)
{
    std::uint64_t mask = 0;
    for (unsigned cpu = 0; cpu < 64; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            mask |= std::uint64_t{1} << cpu;
        }
    }
    return mask;
}

void read_affinity_masks(std::uint64_t* process_mask, std::uint64_t* system_mask)
{
    *process_mask = ~std::uint64_t{0};
    *system_mask = ~std::uint64_t{0};
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        *process_mask = mask_of(set);
    }
    const long processors = sysconf(_SC_NPROCESSORS_CONF);
    if (processors > 0 && processors < 64) {
        *system_mask = (std::uint64_t{1} << processors) - 1;
    }
}

void apply_priority(pthread_t thread, std::int32_t priority)
{
    const int fifo = TarnThreadFifoPriority(priority);
    if (fifo == 0) {
        return;
    }
    sched_param parameter{};
    parameter.sched_priority = fifo;
    if (pthread_setschedparam(thread, SCHED_FIFO, &parameter) != 0 &&
        !g_fifo_warning_printed.exchange(true)) {
        tarn_log(TARN_LOG_WARNING,
                 "Warning: real-time scheduling (SCHED_FIFO) is not permitted for this process; "
                 "threads run with normal scheduling.");
    }
}

// A thread's stack is at least the size asked for and never smaller than the process's default.
// A size asked for is the least a thread needs, the way the size given to a Win32 thread is only
// what its stack starts with, while it may grow up to the default reserve; a Linux thread's stack
// cannot grow past its size, so a smaller request keeps the default.
bool stack_attributes(std::uint32_t stack_size, pthread_attr_t* attributes)
{
    if (pthread_attr_init(attributes) != 0) {
        return false;
    }
    std::size_t default_size = 0;
    pthread_attr_getstacksize(attributes, &default_size);
    if (stack_size <= default_size) {
        return true;
    }
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096u;
    const std::size_t size = (std::size_t{stack_size} + unit - 1) / unit * unit;
    if (pthread_attr_setstacksize(attributes, size) != 0) {
        pthread_attr_destroy(attributes);
        return false;
    }
    return true;
}

} // namespace

int TarnThreadFifoPriority(std::int32_t priority)
{
    // Above-normal Win32 levels map onto SCHED_FIFO 20..96; time critical (15) becomes 80. Normal
    // and below stay with normal scheduling. 97..99 are left to the kernel's own real-time threads.
    if (priority <= TARN_THREAD_PRIORITY_NORMAL) {
        return 0;
    }
    if (priority == TARN_THREAD_PRIORITY_ABOVE_NORMAL) {
        return 20;
    }
    if (priority < TARN_THREAD_PRIORITY_TIME_CRITICAL) {
        return 40 + (priority - TARN_THREAD_PRIORITY_HIGHEST) * 3;
    }
    const std::int32_t fifo = 80 + (priority - TARN_THREAD_PRIORITY_TIME_CRITICAL);
    return fifo > 96 ? 96 : fifo;
}

TARN_RESULT TarnCreateThread(const char* name, std::uint32_t stack_size, std::int32_t priority,
                             std::uint64_t affinity, TarnThreadEntry entry, void* argument,
                             TARN_THREAD** thread)
{
    if (entry == nullptr || thread == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    void* memory = std::malloc(sizeof(TARN_THREAD));
    if (memory == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* record = new (memory) TARN_THREAD{};
    record->entry = entry;
    record->argument = argument;
    pthread_condattr_t condition_attributes;
    pthread_condattr_init(&condition_attributes);
    pthread_condattr_setclock(&condition_attributes, CLOCK_MONOTONIC);
    const bool primitives = pthread_mutex_init(&record->lock, nullptr) == 0 &&
                            pthread_cond_init(&record->changed, &condition_attributes) == 0;
    pthread_condattr_destroy(&condition_attributes);
    if (!primitives) {
        record->~TARN_THREAD();
        std::free(memory);
        return TARN_E_SYSTEM_CALL;
    }
    g_records_alive.fetch_add(1);

    std::uint64_t allowed = 0;
    std::uint64_t process_mask = 0;
    std::uint64_t system_mask = 0;
    if (affinity != 0) {
        read_affinity_masks(&process_mask, &system_mask);
        allowed = process_mask & system_mask & affinity;
    }

    pthread_attr_t attributes;
    if (!stack_attributes(stack_size, &attributes)) {
        destroy_record(record);
        return TARN_E_THREAD_INIT;
    }
    // The thread waits at its start until it is set up, as a thread created suspended would.
    const int created = pthread_create(&record->thread, &attributes, thread_start_routine, record);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        destroy_record(record);
        return TARN_E_THREAD_INIT;
    }
    TarnSetThreadName(record, name);
    apply_priority(record->thread, priority);

    if (affinity != 0) {
        if (allowed != affinity) {
            tarn_log(TARN_LOG_WARNING,
                     "Invalid affinity value(%" PRIX64 ") was specified for Master thread. Process "
                     "affinity is %" PRIX64 ". System affinity is %" PRIX64,
                     affinity, process_mask, system_mask);
        } else {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (unsigned cpu = 0; cpu < 64; ++cpu) {
                if ((affinity >> cpu) & 1u) {
                    CPU_SET(cpu, &set);
                }
            }
            if (pthread_setaffinity_np(record->thread, sizeof(set), &set) != 0) {
                release_start(record, true);
                pthread_join(record->thread, nullptr);
                destroy_record(record);
                return TARN_E_SYSTEM_CALL;
            }
        }
    }

    release_start(record, false);
    *thread = record;
    return TARN_S_OK;
}

TARN_RESULT TarnStopThread(TARN_THREAD* thread, std::uint32_t time_limit_ms)
{
    if (thread == nullptr) {
        return TARN_S_OK;
    }
    thread->stop_requested.store(true);
    pthread_mutex_lock(&thread->lock);
    if (time_limit_ms == kWaitWithoutLimit) {
        while (!thread->ended) {
            pthread_cond_wait(&thread->changed, &thread->lock);
        }
    } else {
        const timespec deadline = tarn::base::monotonic_after_ms(time_limit_ms);
        while (!thread->ended) {
            if (pthread_cond_timedwait(&thread->changed, &thread->lock, &deadline) == ETIMEDOUT) {
                break;
            }
        }
    }
    if (!thread->ended) {
        // Killing a thread would leave the locks it holds taken and its memory half written; it is
        // left to run, detached, and frees its record when its entry finally returns.
        thread->abandoned = true;
        pthread_detach(thread->thread);
        tarn_log(TARN_LOG_ERROR,
                 "Thread \"%s\" did not end within %" PRIu32 " ms; it is left running.",
                 thread->name, time_limit_ms);
        pthread_mutex_unlock(&thread->lock);
        return TARN_E_CALL_TIMEOUT;
    }
    pthread_mutex_unlock(&thread->lock);
    pthread_join(thread->thread, nullptr);
    destroy_record(thread);
    return TARN_S_OK;
}

bool TarnThreadStopRequested()
{
    return t_current_thread != nullptr && t_current_thread->stop_requested.load();
}

void TarnSetThreadName(TARN_THREAD* thread, const char* name)
{
    if (name == nullptr) {
        return;
    }
    char truncated[kNameCapacity];
    std::snprintf(truncated, sizeof(truncated), "%s", name);
    if (thread == nullptr) {
        pthread_setname_np(pthread_self(), truncated);
        if (t_current_thread != nullptr) {
            pthread_mutex_lock(&t_current_thread->lock);
            std::memcpy(t_current_thread->name, truncated, sizeof(truncated));
            pthread_mutex_unlock(&t_current_thread->lock);
        }
        return;
    }
    pthread_mutex_lock(&thread->lock);
    std::memcpy(thread->name, truncated, sizeof(truncated));
    pthread_mutex_unlock(&thread->lock);
    pthread_setname_np(thread->thread, truncated);
}

std::int32_t TarnThreadRecordsAlive()
{
    return g_records_alive.load();
}

void threads_default_layout(TarnThreadLayout* layout, std::uint32_t base_task_pool_size)
{
    if (layout == nullptr) {
        return;
    }
    struct Default {
        std::uint32_t pool_factor;
        const char* executors;
        std::uint32_t mask;
        std::uint32_t priority;
    };
    static constexpr Default kDefaults[] = {
        {1, "rt", 0x80000000u, 15},
        {1, "work", 0x08000000u, 2},
        {2, "sync, sys", 0x00880000u, 15},
    };
    for (std::size_t i = 0; i < sizeof(kDefaults) / sizeof(kDefaults[0]); ++i) {
        TarnThreadLayoutEntry& entry = layout->threads[i];
        entry.task_pool_size = base_task_pool_size * kDefaults[i].pool_factor;
        std::snprintf(entry.executors, sizeof(entry.executors), "%s", kDefaults[i].executors);
        entry.executor_mask = kDefaults[i].mask;
        entry.priority = kDefaults[i].priority;
    }
    layout->threads[0].affinity = 2;
    layout->thread_count = 3;
    layout->base_task_priority = 0;
}
