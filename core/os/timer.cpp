// The timer thread on timerfd, eventfd and epoll.
//
// Every start makes a run of its own: the thread's events, its epoll descriptor and its copies of
// the timers it serves. Callers keep the entries (memory of their environments) and hand each
// addition and removal over to the thread, which copies what it needs and never reads an entry.
// A thread that does not end within the stop's limit is left running with its run: from then on it
// posts no tick, and when it finally ends it closes the run's descriptors and frees the run. A
// later start makes a new run, so nothing it uses is shared with a thread left behind.
#include "core/os/timer.h"

#include "core/os/os.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <new>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

struct TARN_TIMER_ENTRY {
    std::uint64_t period_ns;
    int timer_fd;
    TARN_BLOCKING_QUEUE* queue;
    bool watched;        // the queue's consumer waits for the timer itself; the thread never sees it
    std::uint32_t watch; // its watch on the queue
    std::uint64_t watch_serial; // the queue's serial: the stop unwatches only a queue that stays
    void* payload;
    TARN_ENV* environment; // whose heap holds the entry; it goes back there
    TARN_TIMER_ENTRY* previous;
    TARN_TIMER_ENTRY* next;
};

namespace {

// The thread's copy of a timer it serves; its address is the timer's epoll tag.
struct TimerSlot {
    bool in_use;
    int timer_fd;
    TARN_BLOCKING_QUEUE* queue;
    void* payload;
    const TARN_TIMER_ENTRY* entry; // names the timer at its removal; never read
};

enum class RunState {
    serving,
    ended, // the thread has ended; the stop frees the run
    left,  // the stop gave up waiting; the thread frees the run when it ends
};

} // namespace

// What one start of the timer thread uses. It comes from malloc, not from an environment: a run
// left to its thread may outlive every environment.
struct TarnTimerRun {
    // Events as eventfds: a read takes the signal and resets it, as an auto-reset event does.
    int stop_event;
    int change_event;
    int acknowledge_event;
    int poll_fd;
    TARN_THREAD* thread;
    // Held by the thread while it changes its slots or serves a wake-up, and by anyone who reads
    // them or the state.
    pthread_mutex_t lock;
    TimerSlot slots[TARN_TIMER_MAX_TIMERS];
    // The change handed over: written under the lock before the change event is set.
    bool adding;
    TimerSlot addition;
    const TARN_TIMER_ENTRY* removal;
    RunState state;
};

// The callers' side: whether a thread runs, its run, and the entries, whose list only the callers
// touch (one caller at a time adds or cancels).
struct TARN_TIMER {
    bool running;
    TarnTimerRun* run;
    std::uint32_t timer_count;
    TARN_TIMER_ENTRY* first;
    TARN_TIMER_ENTRY* last;
};

namespace {

constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint32_t kStopLimitMs = 10000;
constexpr std::int32_t kTimerThreadPriority = 15;

TARN_TIMER g_timer{false, nullptr, 0, nullptr, nullptr};

std::atomic<TarnTimerAllocFn> g_entry_alloc{nullptr};
std::atomic<TarnTimerFreeFn> g_entry_free{nullptr};
std::atomic<std::int32_t> g_entries_alive{0};
std::atomic<std::int32_t> g_runs_alive{0};
std::atomic<std::uint32_t> g_stop_limit_ms{kStopLimitMs};
std::atomic<TarnTimerWakeObserver> g_wake_observer{nullptr};

// Tags of the epoll registrations besides the timers' own (which carry their slot).
char g_stop_tag;
char g_change_tag;

TARN_TIMER_ENTRY* entry_alloc(TARN_ENV* environment)
{
    const TarnTimerAllocFn alloc = g_entry_alloc.load();
    void* memory = alloc != nullptr ? alloc(environment, sizeof(TARN_TIMER_ENTRY))
                                    : std::malloc(sizeof(TARN_TIMER_ENTRY));
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, sizeof(TARN_TIMER_ENTRY));
    auto* entry = static_cast<TARN_TIMER_ENTRY*>(memory);
    entry->environment = environment;
    entry->timer_fd = -1;
    g_entries_alive.fetch_add(1);
    return entry;
}

void entry_free(TARN_TIMER_ENTRY* entry)
{
    const TarnTimerFreeFn release = g_entry_free.load();
    if (release != nullptr) {
        release(entry->environment, entry);
    } else {
        std::free(entry);
    }
    g_entries_alive.fetch_sub(1);
}

void signal_event(int fd)
{
    const std::uint64_t one = 1;
    while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void take_event(int fd)
{
    std::uint64_t value = 0;
    while (read(fd, &value, sizeof(value)) < 0 && errno == EINTR) {
    }
}

void close_fd(int* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

bool watch(int poll_fd, int fd, void* tag)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = tag;
    return epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void disarm(int timer_fd)
{
    const itimerspec never{};
    timerfd_settime(timer_fd, 0, &never, nullptr);
}

// A run with its events and epoll descriptor; null when one of them could not be made.
TarnTimerRun* run_create()
{
    void* memory = std::malloc(sizeof(TarnTimerRun));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* run = new (memory) TarnTimerRun{};
    run->stop_event = eventfd(0, EFD_CLOEXEC);
    run->change_event = eventfd(0, EFD_CLOEXEC);
    run->acknowledge_event = eventfd(0, EFD_CLOEXEC);
    run->poll_fd = epoll_create1(EPOLL_CLOEXEC);
    pthread_mutex_init(&run->lock, nullptr);
    run->state = RunState::serving;
    g_runs_alive.fetch_add(1);
    return run;
}

bool run_ready(const TarnTimerRun* run)
{
    return run->stop_event >= 0 && run->change_event >= 0 && run->acknowledge_event >= 0 &&
           run->poll_fd >= 0;
}

// Closes the run's own descriptors (the timers' too when with_timers) and frees it.
void run_free(TarnTimerRun* run, bool with_timers)
{
    if (with_timers) {
        for (TimerSlot& slot : run->slots) {
            if (slot.in_use) {
                close_fd(&slot.timer_fd);
            }
        }
    }
    close_fd(&run->stop_event);
    close_fd(&run->change_event);
    close_fd(&run->acknowledge_event);
    close_fd(&run->poll_fd);
    pthread_mutex_destroy(&run->lock);
    run->~TarnTimerRun();
    std::free(run);
    g_runs_alive.fetch_sub(1);
}

void take_change(TarnTimerRun* run)
{
    pthread_mutex_lock(&run->lock);
    if (run->adding) {
        for (TimerSlot& slot : run->slots) {
            if (!slot.in_use) {
                slot = run->addition;
                slot.in_use = true;
                watch(run->poll_fd, slot.timer_fd, &slot);
                break;
            }
        }
        run->adding = false;
    } else if (run->removal != nullptr) {
        for (TimerSlot& slot : run->slots) {
            if (slot.in_use && slot.entry == run->removal) {
                epoll_ctl(run->poll_fd, EPOLL_CTL_DEL, slot.timer_fd, nullptr);
                slot.in_use = false;
                break;
            }
        }
        run->removal = nullptr;
    }
    pthread_mutex_unlock(&run->lock);
    signal_event(run->acknowledge_event);
}

void post_tick(TimerSlot* slot)
{
    std::uint64_t expirations = 0;
    if (read(slot->timer_fd, &expirations, sizeof(expirations)) < 0) {
        return;
    }
    // One message per wake-up: expirations that piled up while the thread was late count as one,
    // as a signalled timer does.
    TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, slot->payload);
    if (node != nullptr) {
        TarnBlockingQueuePost(slot->queue, node);
    }
}

// The thread has seen its stop. Whoever of the thread and the stop comes second frees the run.
void end_run(TarnTimerRun* run)
{
    pthread_mutex_lock(&run->lock);
    const bool left = run->state == RunState::left;
    run->state = RunState::ended;
    pthread_mutex_unlock(&run->lock);
    if (left) {
        run_free(run, true);
    }
}

void timer_thread(void* argument)
{
    auto* run = static_cast<TarnTimerRun*>(argument);
    constexpr int kEventsAtOnce = static_cast<int>(TARN_TIMER_MAX_TIMERS) + 2;
    epoll_event events[kEventsAtOnce];
    for (;;) {
        const int ready = epoll_wait(run->poll_fd, events, kEventsAtOnce, -1);
        if (ready <= 0) {
            continue;
        }
        if (const TarnTimerWakeObserver observer = g_wake_observer.load()) {
            observer();
        }
        bool stop = false;
        bool change = false;
        for (int i = 0; i < ready; ++i) {
            stop = stop || events[i].data.ptr == &g_stop_tag;
            change = change || events[i].data.ptr == &g_change_tag;
        }
        // As with a wait on a list of handles, the stop comes first, then a change; timers that
        // expired meanwhile are served on the next round, since a slot named in this round may
        // just have been emptied.
        if (stop) {
            break;
        }
        if (change) {
            take_event(run->change_event);
            take_change(run);
            continue;
        }
        // A run that the stop has given up on posts nothing: the queues may be gone.
        pthread_mutex_lock(&run->lock);
        if (run->state == RunState::serving) {
            for (int i = 0; i < ready; ++i) {
                auto* slot = static_cast<TimerSlot*>(events[i].data.ptr);
                if (slot->in_use) {
                    post_tick(slot);
                }
            }
        }
        pthread_mutex_unlock(&run->lock);
    }
    end_run(run);
}

void hand_over_change(TarnTimerRun* run)
{
    signal_event(run->change_event);
    take_event(run->acknowledge_event);
}

bool in_list(const TARN_TIMER* timer, const TARN_TIMER_ENTRY* entry)
{
    for (const TARN_TIMER_ENTRY* walk = timer->first; walk != nullptr; walk = walk->next) {
        if (walk == entry) {
            return true;
        }
    }
    return false;
}

void link_entry(TARN_TIMER* timer, TARN_TIMER_ENTRY* entry)
{
    entry->previous = timer->last;
    entry->next = nullptr;
    (timer->last != nullptr ? timer->last->next : timer->first) = entry;
    timer->last = entry;
}

void unlink_entry(TARN_TIMER* timer, TARN_TIMER_ENTRY* entry)
{
    (entry->previous != nullptr ? entry->previous->next : timer->first) = entry->next;
    (entry->next != nullptr ? entry->next->previous : timer->last) = entry->previous;
    entry->previous = nullptr;
    entry->next = nullptr;
}

} // namespace

TARN_RESULT TarnTimerSetEntryAllocator(TarnTimerAllocFn alloc, TarnTimerFreeFn release)
{
    if ((alloc == nullptr) != (release == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    // An entry goes back through the functions that made it.
    if (g_entries_alive.load() != 0) {
        return TARN_E_BUSY;
    }
    g_entry_alloc.store(alloc);
    g_entry_free.store(release);
    return TARN_S_OK;
}

TarnTimerArming TarnTimerComputeArming(std::uint64_t period_ns)
{
    if (period_ns < TARN_TIMER_MIN_PERIOD_NS) {
        period_ns = TARN_TIMER_MIN_PERIOD_NS;
    }
    TarnTimerArming arming{};
    arming.first_due_ns = period_ns / 100 * 100;
    arming.period_ns = period_ns < kNsPerMs ? arming.first_due_ns
                                            : (period_ns - 1) / kNsPerMs * kNsPerMs + kNsPerMs;
    return arming;
}

TARN_RESULT TarnTimerStart(TARN_ENV* /*environment*/, TARN_TIMER** timer)
{
    if (timer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_TIMER* instance = &g_timer;
    if (instance->running) {
        return TARN_E_BUSY;
    }
    instance->timer_count = 0;
    instance->first = nullptr;
    instance->last = nullptr;
    TarnTimerRun* run = run_create();
    if (run == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    if (!run_ready(run) || !watch(run->poll_fd, run->stop_event, &g_stop_tag) ||
        !watch(run->poll_fd, run->change_event, &g_change_tag)) {
        run_free(run, false);
        return TARN_E_SYSTEM_CALL;
    }
    const TARN_RESULT result =
        TarnCreateThread("tarn_timer", 0, kTimerThreadPriority, 0, timer_thread, run, &run->thread);
    if (TARN_FAILED(result)) {
        run_free(run, false);
        return result;
    }
    instance->run = run;
    instance->running = true;
    *timer = instance;
    return TARN_S_OK;
}

void TarnTimerStop(TARN_ENV* /*environment*/, TARN_TIMER* timer)
{
    if (timer == nullptr) {
        return;
    }
    TarnTimerRun* run = timer->run;
    bool thread_ended = true;
    if (run != nullptr) {
        signal_event(run->stop_event);
        if (TarnStopThread(run->thread, g_stop_limit_ms.load()) != TARN_S_OK) {
            pthread_mutex_lock(&run->lock);
            thread_ended = run->state == RunState::ended;
            if (!thread_ended) {
                // The thread keeps its run; no more expirations reach it meanwhile.
                run->state = RunState::left;
                for (const TimerSlot& slot : run->slots) {
                    if (slot.in_use) {
                        disarm(slot.timer_fd);
                    }
                }
            }
            pthread_mutex_unlock(&run->lock);
        }
    }
    // The entries go back to their environments now; a thread left running no longer reads them,
    // and it closes their timers itself, with the rest of its run.
    TARN_TIMER_ENTRY* entry = timer->first;
    while (entry != nullptr) {
        TARN_TIMER_ENTRY* next = entry->next;
        // A watched timer's descriptor is the entry's alone. The queue may be gone by now: its
        // slot is given back only if it is still there (else a queue that outlives many stops
        // would run out of slots), then the descriptor is closed, which ends the watch for good
        // (the queue's epoll forgets a closed descriptor).
        if (entry->watched) {
            (void)TarnBlockingQueueUnwatchIfAlive(entry->queue, entry->watch_serial,
                                                  entry->watch);
        }
        if (thread_ended || entry->watched) {
            close_fd(&entry->timer_fd);
        }
        entry_free(entry);
        entry = next;
    }
    if (run != nullptr && thread_ended) {
        run_free(run, false);
    }
    timer->run = nullptr;
    timer->first = nullptr;
    timer->last = nullptr;
    timer->timer_count = 0;
    timer->running = false;
}

TARN_RESULT TarnTimerAddPeriodic(TARN_ENV* environment, TARN_TIMER* timer,
                                 TARN_BLOCKING_QUEUE* queue, void* payload, std::uint64_t period_ns,
                                 TARN_TIMER_ENTRY** entry)
{
    if (timer == nullptr || queue == nullptr || entry == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Without the thread nobody would acknowledge the hand-over.
    if (!timer->running || timer->run == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const TarnTimerArming arming = TarnTimerComputeArming(period_ns);
    if (timer->timer_count >= TARN_TIMER_MAX_TIMERS) {
        return TARN_E_NO_MEMORY;
    }
    TARN_TIMER_ENTRY* created = entry_alloc(environment);
    if (created == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    created->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (created->timer_fd < 0) {
        entry_free(created);
        return TARN_E_NO_MEMORY;
    }
    created->period_ns = arming.period_ns;
    created->queue = queue;
    created->payload = payload;

    if (TarnBlockingQueueHasWatches(queue)) {
        // The queue's consumer waits for the timer in its own wait: a tick costs it one wake-up
        // and the timer thread none.
        if (TARN_FAILED(TarnBlockingQueueWatch(queue, created->timer_fd, TARN_WATCH_TIMER, payload,
                                               &created->watch))) {
            close_fd(&created->timer_fd);
            entry_free(created);
            return TARN_E_NO_MEMORY;
        }
        created->watched = true;
        created->watch_serial = TarnBlockingQueueWatchSerial(queue);
        ++timer->timer_count;
        link_entry(timer, created);
    } else {
        TarnTimerRun* run = timer->run;
        ++timer->timer_count;
        pthread_mutex_lock(&run->lock);
        run->addition = TimerSlot{false, created->timer_fd, queue, payload, created};
        run->adding = true;
        pthread_mutex_unlock(&run->lock);
        hand_over_change(run);
        link_entry(timer, created);
    }

    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(arming.first_due_ns / 1000000000u);
    setting.it_value.tv_nsec = static_cast<long>(arming.first_due_ns % 1000000000u);
    setting.it_interval.tv_sec = static_cast<time_t>(arming.period_ns / 1000000000u);
    setting.it_interval.tv_nsec = static_cast<long>(arming.period_ns % 1000000000u);
    timerfd_settime(created->timer_fd, 0, &setting, nullptr);
    *entry = created;
    return TARN_S_OK;
}

TARN_RESULT TarnTimerCancel(TARN_ENV* /*environment*/, TARN_TIMER* timer, TARN_TIMER_ENTRY* entry)
{
    if (timer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (timer->timer_count == 0) {
        return TARN_E_NO_CONTENT;
    }
    if (entry == nullptr || !in_list(timer, entry)) {
        return TARN_E_INVALID_POINTER;
    }
    if (entry->watched) {
        TarnBlockingQueueUnwatch(entry->queue, entry->watch);
        --timer->timer_count;
    } else {
        TarnTimerRun* run = timer->run;
        pthread_mutex_lock(&run->lock);
        run->removal = entry;
        pthread_mutex_unlock(&run->lock);
        --timer->timer_count;
        hand_over_change(run);
    }
    unlink_entry(timer, entry);
    close_fd(&entry->timer_fd);
    entry_free(entry);
    return TARN_S_OK;
}

std::uint32_t TarnTimerActiveCount(TARN_TIMER* timer)
{
    if (timer == nullptr || timer->run == nullptr) {
        return 0;
    }
    TarnTimerRun* run = timer->run;
    pthread_mutex_lock(&run->lock);
    std::uint32_t count = 0;
    for (const TimerSlot& slot : run->slots) {
        count += slot.in_use ? 1u : 0u;
    }
    pthread_mutex_unlock(&run->lock);
    return count;
}

std::uint64_t TarnTimerMissedTicks(TARN_TIMER_ENTRY* entry)
{
    if (entry == nullptr || !entry->watched) {
        return 0;
    }
    return TarnBlockingQueueWatchMissed(entry->queue, entry->watch);
}

std::int32_t TarnTimerRunsAlive()
{
    return g_runs_alive.load();
}

void TarnTimerSetStopLimit(std::uint32_t limit_ms)
{
    g_stop_limit_ms.store(limit_ms);
}

void TarnTimerSetWakeObserver(TarnTimerWakeObserver observer)
{
    g_wake_observer.store(observer);
}
