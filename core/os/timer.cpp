// The timer thread on timerfd, eventfd and epoll.
#include "core/os/timer.h"

#include "core/os/os.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

struct TARN_TIMER_ENTRY {
    std::uint32_t period_ms;
    int timer_fd;
    TARN_BLOCKING_QUEUE* queue;
    void* payload;
    TARN_TIMER_ENTRY* previous;
    TARN_TIMER_ENTRY* next;
};

struct TARN_TIMER {
    bool running;
    TARN_THREAD* thread;
    // Events as eventfds: a read takes the signal and resets it, as an auto-reset event does.
    int stop_event;
    int change_event;
    int acknowledge_event;
    int poll_fd;
    std::uint32_t timer_count;
    // The list belongs to the thread; the lock lets a caller check membership while it is idle.
    pthread_mutex_t list_lock;
    TARN_TIMER_ENTRY* first;
    TARN_TIMER_ENTRY* last;
    TARN_TIMER_ENTRY* pending_addition;
    TARN_TIMER_ENTRY* pending_removal;
};

namespace {

constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint32_t kStopLimitMs = 10000;
constexpr std::int32_t kTimerThreadPriority = 15;

TARN_TIMER g_timer{false,   nullptr, -1,      -1,     -1, -1, 0, PTHREAD_MUTEX_INITIALIZER,
                   nullptr, nullptr, nullptr, nullptr};

std::atomic<TarnTimerAllocFn> g_entry_alloc{nullptr};
std::atomic<TarnTimerFreeFn> g_entry_free{nullptr};

// Tags of the epoll registrations besides the timers' own (which carry their entry).
char g_stop_tag;
char g_change_tag;

void* entry_alloc(TARN_ENV* environment)
{
    const TarnTimerAllocFn alloc = g_entry_alloc.load();
    void* memory = alloc != nullptr ? alloc(environment, sizeof(TARN_TIMER_ENTRY))
                                    : std::malloc(sizeof(TARN_TIMER_ENTRY));
    if (memory != nullptr) {
        std::memset(memory, 0, sizeof(TARN_TIMER_ENTRY));
    }
    return memory;
}

void entry_free(TARN_ENV* environment, TARN_TIMER_ENTRY* entry)
{
    const TarnTimerFreeFn release = g_entry_free.load();
    if (release != nullptr) {
        release(environment, entry);
    } else {
        std::free(entry);
    }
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

void take_change(TARN_TIMER* timer)
{
    pthread_mutex_lock(&timer->list_lock);
    if (timer->pending_addition != nullptr) {
        TARN_TIMER_ENTRY* entry = timer->pending_addition;
        entry->previous = timer->last;
        entry->next = nullptr;
        if (timer->last != nullptr) {
            timer->last->next = entry;
        } else {
            timer->first = entry;
        }
        timer->last = entry;
        timer->pending_addition = nullptr;
        watch(timer->poll_fd, entry->timer_fd, entry);
    } else if (timer->pending_removal != nullptr) {
        TARN_TIMER_ENTRY* entry = timer->pending_removal;
        epoll_ctl(timer->poll_fd, EPOLL_CTL_DEL, entry->timer_fd, nullptr);
        (entry->previous != nullptr ? entry->previous->next : timer->first) = entry->next;
        (entry->next != nullptr ? entry->next->previous : timer->last) = entry->previous;
        entry->previous = nullptr;
        entry->next = nullptr;
        timer->pending_removal = nullptr;
    }
    pthread_mutex_unlock(&timer->list_lock);
    signal_event(timer->acknowledge_event);
}

void post_tick(TARN_TIMER_ENTRY* entry)
{
    std::uint64_t expirations = 0;
    if (read(entry->timer_fd, &expirations, sizeof(expirations)) < 0) {
        return;
    }
    // One message per wake-up: expirations that piled up while the thread was late count as one,
    // as a signalled timer does.
    TARN_MESSAGE* node = TarnMessageQueueLFAllocMessage(nullptr, entry->payload);
    if (node != nullptr) {
        TarnBlockingQueuePost(entry->queue, node);
    }
}

void timer_thread(void* argument)
{
    auto* timer = static_cast<TARN_TIMER*>(argument);
    constexpr int kEventsAtOnce = static_cast<int>(TARN_TIMER_MAX_TIMERS) + 2;
    epoll_event events[kEventsAtOnce];
    for (;;) {
        const int ready = epoll_wait(timer->poll_fd, events, kEventsAtOnce, -1);
        if (ready <= 0) {
            continue;
        }
        bool stop = false;
        bool change = false;
        for (int i = 0; i < ready; ++i) {
            stop = stop || events[i].data.ptr == &g_stop_tag;
            change = change || events[i].data.ptr == &g_change_tag;
        }
        // As with a wait on a list of handles, the stop comes first, then a change; timers that
        // expired meanwhile are served on the next round, since an entry named in this round may
        // just have been removed.
        if (stop) {
            return;
        }
        if (change) {
            take_event(timer->change_event);
            take_change(timer);
            continue;
        }
        for (int i = 0; i < ready; ++i) {
            post_tick(static_cast<TARN_TIMER_ENTRY*>(events[i].data.ptr));
        }
    }
}

void hand_over_change(TARN_TIMER* timer)
{
    signal_event(timer->change_event);
    take_event(timer->acknowledge_event);
}

bool in_list(TARN_TIMER* timer, const TARN_TIMER_ENTRY* entry)
{
    pthread_mutex_lock(&timer->list_lock);
    bool found = false;
    for (const TARN_TIMER_ENTRY* walk = timer->first; walk != nullptr; walk = walk->next) {
        if (walk == entry) {
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&timer->list_lock);
    return found;
}

} // namespace

void TarnTimerSetEntryAllocator(TarnTimerAllocFn alloc, TarnTimerFreeFn release)
{
    g_entry_alloc.store(alloc);
    g_entry_free.store(release);
}

TarnTimerArming TarnTimerComputeArming(std::uint64_t period_ns)
{
    if (period_ns < kNsPerMs) {
        period_ns = kNsPerMs;
    }
    TarnTimerArming arming{};
    arming.period_ms = static_cast<std::uint32_t>((period_ns - 1) / kNsPerMs + 1);
    arming.first_due_ns = period_ns / 100 * 100;
    return arming;
}

TARN_RESULT TarnTimerStart(TARN_ENV* environment, TARN_TIMER** timer)
{
    if (timer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_TIMER* instance = &g_timer;
    if (instance->running) {
        return TARN_E_BUSY;
    }
    instance->thread = nullptr;
    instance->timer_count = 0;
    instance->first = nullptr;
    instance->last = nullptr;
    instance->pending_addition = nullptr;
    instance->pending_removal = nullptr;
    instance->stop_event = eventfd(0, EFD_CLOEXEC);
    instance->change_event = eventfd(0, EFD_CLOEXEC);
    instance->acknowledge_event = eventfd(0, EFD_CLOEXEC);
    instance->poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (instance->stop_event < 0 || instance->change_event < 0 || instance->acknowledge_event < 0 ||
        instance->poll_fd < 0 || !watch(instance->poll_fd, instance->stop_event, &g_stop_tag) ||
        !watch(instance->poll_fd, instance->change_event, &g_change_tag)) {
        TarnTimerStop(environment, instance);
        return TARN_E_SYSTEM_CALL;
    }
    const TARN_RESULT result = TarnCreateThread("tarn_timer", 0, kTimerThreadPriority, 0,
                                                timer_thread, instance, &instance->thread);
    if (TARN_FAILED(result)) {
        instance->thread = nullptr;
        TarnTimerStop(environment, instance);
        return result;
    }
    instance->running = true;
    *timer = instance;
    return TARN_S_OK;
}

void TarnTimerStop(TARN_ENV* environment, TARN_TIMER* timer)
{
    if (timer == nullptr) {
        return;
    }
    if (timer->stop_event >= 0) {
        signal_event(timer->stop_event);
        if (timer->thread != nullptr && TarnStopThread(timer->thread, kStopLimitMs) != TARN_S_OK) {
            // The thread still runs and uses the events and the timers: they are left to it.
            timer->thread = nullptr;
            timer->stop_event = -1;
            timer->change_event = -1;
            timer->acknowledge_event = -1;
            timer->poll_fd = -1;
            timer->first = nullptr;
            timer->last = nullptr;
            timer->timer_count = 0;
            timer->running = false;
            return;
        }
        timer->thread = nullptr;
        close_fd(&timer->stop_event);
    }
    close_fd(&timer->change_event);
    close_fd(&timer->acknowledge_event);
    close_fd(&timer->poll_fd);
    TARN_TIMER_ENTRY* entry = timer->first;
    while (entry != nullptr) {
        TARN_TIMER_ENTRY* next = entry->next;
        close_fd(&entry->timer_fd);
        entry_free(environment, entry);
        entry = next;
    }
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
    if (!timer->running) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const TarnTimerArming arming = TarnTimerComputeArming(period_ns);
    if (timer->timer_count >= TARN_TIMER_MAX_TIMERS) {
        return TARN_E_NO_MEMORY;
    }
    auto* created = static_cast<TARN_TIMER_ENTRY*>(entry_alloc(environment));
    if (created == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    created->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (created->timer_fd < 0) {
        entry_free(environment, created);
        return TARN_E_NO_MEMORY;
    }
    created->period_ms = arming.period_ms;
    created->queue = queue;
    created->payload = payload;

    ++timer->timer_count;
    pthread_mutex_lock(&timer->list_lock);
    timer->pending_addition = created;
    pthread_mutex_unlock(&timer->list_lock);
    hand_over_change(timer);

    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(arming.first_due_ns / 1000000000u);
    setting.it_value.tv_nsec = static_cast<long>(arming.first_due_ns % 1000000000u);
    setting.it_interval.tv_sec = static_cast<time_t>(arming.period_ms / 1000u);
    setting.it_interval.tv_nsec = static_cast<long>(arming.period_ms % 1000u) * 1000000L;
    timerfd_settime(created->timer_fd, 0, &setting, nullptr);
    *entry = created;
    return TARN_S_OK;
}

TARN_RESULT TarnTimerCancel(TARN_ENV* environment, TARN_TIMER* timer, TARN_TIMER_ENTRY* entry)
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
    pthread_mutex_lock(&timer->list_lock);
    timer->pending_removal = entry;
    pthread_mutex_unlock(&timer->list_lock);
    --timer->timer_count;
    hand_over_change(timer);
    close_fd(&entry->timer_fd);
    entry_free(environment, entry);
    return TARN_S_OK;
}

std::uint32_t TarnTimerActiveCount(TARN_TIMER* timer)
{
    if (timer == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&timer->list_lock);
    std::uint32_t count = 0;
    for (const TARN_TIMER_ENTRY* walk = timer->first; walk != nullptr; walk = walk->next) {
        ++count;
    }
    pthread_mutex_unlock(&timer->list_lock);
    return count;
}
