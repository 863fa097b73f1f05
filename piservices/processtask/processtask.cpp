// The process task module (module 0x3B): process task libraries and the external control task
// handler, their entries, the process task thread "qor_pt" that runs the attached entry's
// per-cycle function once for every update of cyclic task 0's inputs, its settings and the
// remote request that starts a library by name.
//
// Threads. Entries and the thread's record are changed by the callers of the services (master
// environment, under the master lock when the master has one) and by the thread itself, which
// takes the master lock around everything but its waits and the application's functions. A
// start waits for the thread's set-up, and a stop for its end, with the master lock left.
#include "piservices/processtask/processtask.h"

#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/services/dynlib_services.h"
#include "core/services/osthread_services.h"
#include "master/cyclic/cyclic_services.h"
#include "master/lock/master_lock.h"
#include "piservices/provider/provider_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/params/param_keys.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn_ini.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

namespace {

// A library shows by its exports how it wants to be used. One with kControlCallback is told of
// state changes through the codes below, while one with only kTaskPointer hands over a function
// that the thread runs each cycle. start_library looks for the callback first, so a library with
// both is driven by its callback.
constexpr char kControlCallback[] = "tarncore_process_task_control_callback";
constexpr char kTaskPointer[] = "GetProcessTaskPtr";
constexpr std::uint32_t kCodeLoaded = 1;
constexpr std::uint32_t kCodeUnloading = 2;
constexpr std::uint32_t kCodeStarted = 3;
constexpr std::uint32_t kCodeStopped = 4;
constexpr std::uint32_t kInputsDoneOfTask0 = 0x48160024;
constexpr std::uint32_t kStoppedEvent = 0x403B0001;
constexpr std::uint32_t kEventFilterMask = 0x7FFFFFF;
// Kept above kClientCapacity: 64 events held by the client fit the 100 places of the queue with 36
// to spare. Raising the client's number past the queue's would break that relation.
constexpr std::uint32_t kQueueCapacity = 100;
constexpr std::uint32_t kClientCapacity = 64;
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

using ControlCallback = TARN_RESULT (*)(TARN_HANDLE master, const char* user_text,
                                        std::uint32_t code);
using TaskPointer = TarnProcessTaskCycle (*)();

ProcessTaskState* state_of(void* context)
{
    return static_cast<ProcessTaskState*>(context);
}

// Calls the application with the master lock left, whatever the caller holds.
template <typename Call> void unlocked(TARN_ENV* env, Call call)
{
    // The depth records how many levels of the lock were given up, so that the same number is
    // taken again afterwards. A caller that held none gets no lock from this function. Other
    // callers can run during the call, so whatever was read from the entries or the thread's
    // record before it may have changed after it.
    std::uint32_t depth = 0;
    const bool left = service_call(env, SVC_MASTER_LOCK_LEAVE_ALL, 0u, &depth) == TARN_S_OK;
    call();
    if (left && depth != 0) {
        service_call(env, SVC_MASTER_LOCK_ENTER_AGAIN, depth);
    }
}

TARN_RESULT control(TARN_ENV* env, ProcessTaskState* s, TARN_PROCESS_TASK* entry,
                    std::uint32_t code)
{
    // The entry must have a control callback, which the callers check or have just set. The
    // callback's own result is passed back, and each caller decides what a refusal means for its
    // code.
    auto callback = reinterpret_cast<ControlCallback>(entry->control);
    TARN_RESULT result = TARN_S_OK;
    unlocked(env, [&] { result = callback(s->master_handle, entry->user_text, code); });
    return result;
}

// ---------------------------------------------------------------------------------------------
// Entries

TARN_PROCESS_TASK* find(ProcessTaskState* s, const char* name)
{
    // Handler entries have no name and are passed over, so a library service cannot reach them.
    // The comparison is by exact text: "libx.so" and "./libx.so" count as two entries, even if
    // both lead to one file.
    for (TARN_PROCESS_TASK* e = s->entries; e != nullptr; e = e->next) {
        if (e->name != nullptr && std::strcmp(e->name, name) == 0) {
            return e;
        }
    }
    return nullptr;
}

TARN_RESULT open_entry(TARN_ENV* env, void* context, TARN_PROCESS_TASK** out)
{
    ProcessTaskState* s = state_of(context);
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Zeroed memory matters here: null control, cycle and library pointers and a started flag of 0
    // are what close_entry and the cyclic hooks read as nothing to do, so an entry can be closed
    // at any stage of its filling.
    auto* entry = static_cast<TARN_PROCESS_TASK*>(env_alloc_zeroed(env, sizeof(TARN_PROCESS_TASK)));
    if (entry == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The walk goes over the links instead of the entries, so an empty list needs no case of its
    // own: the tail is then the head pointer itself. Appending keeps the opening order, in which
    // the cyclic hooks visit the entries.
    TARN_PROCESS_TASK** tail = &s->entries;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = entry;
    *out = entry;
    return TARN_S_OK;
}

TARN_RESULT close_entry(TARN_ENV* env, void* context, TARN_PROCESS_TASK* entry)
{
    ProcessTaskState* s = state_of(context);
    if (entry == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // An entry whose thread still runs is stopped before it goes.
    if (s->thread.attached == entry) {
        service_call(env, SVC_PROCESSTASK_THREAD_STOP, entry);
    }
    // The callback hears the codes in pairs: a started library gets kCodeStopped before
    // kCodeUnloading, one that was never started gets only kCodeUnloading. Both calls must come
    // before the library is freed, because the callback's code lies in it.
    if (entry->started != 0) {
        if (entry->control != nullptr) {
            control(env, s, entry, kCodeStopped);
        }
        entry->started = 0;
    }
    if (entry->control != nullptr) {
        control(env, s, entry, kCodeUnloading);
        entry->control = nullptr;
    }
    // A library that gave a per-cycle function stays loaded: the function may still be known.
    if (entry->library != nullptr && entry->cycle == nullptr) {
        service_call(env, SVC_DYNLIB_FREE, entry->library);
    }
    entry->library = nullptr;
    // The entry is unlinked before its memory is freed, so no walk over the list meets a freed
    // entry. on_shutdown also depends on this, as it closes the head until the list is empty.
    for (TARN_PROCESS_TASK** at = &s->entries; *at != nullptr; at = &(*at)->next) {
        if (*at == entry) {
            *at = entry->next;
            break;
        }
    }
    // The path is not freed on its own, since it points into the name's memory and ends with it.
    env_free(env, entry->name);
    env_free(env, entry->user_text);
    env_free(env, entry);
    return TARN_S_OK;
}

// The length is given by the caller because the user text is a slice in the middle of the name,
// with no terminator of its own. A length of 0 gives an empty string, not null.
char* copy_text(TARN_ENV* env, const char* text, std::size_t length)
{
    auto* copy = static_cast<char*>(env_alloc(env, length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// "file://" user text "/" path, or the whole name as the path.
TARN_RESULT split_name(TARN_ENV* env, TARN_PROCESS_TASK* entry, const char* name)
{
    entry->name = copy_text(env, name, std::strlen(name));
    if (entry->name == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    constexpr char kPrefix[] = "file://";
    const char* user = "";
    std::size_t user_length = 0;
    entry->path = entry->name;
    if (std::strncmp(name, kPrefix, sizeof(kPrefix) - 1) == 0) {
        const char* text = entry->name + sizeof(kPrefix) - 1;
        if (const char* slash = std::strchr(text, '/'); slash != nullptr) {
            user = text;
            user_length = static_cast<std::size_t>(slash - text);
            entry->path = slash + 1;
        }
    }
    entry->user_text = copy_text(env, user, user_length);
    return entry->user_text != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
}

// Opens an entry, loads the library and then follows one of two ways: announce the load to a
// control callback, or fetch a per-cycle function and start the thread for it. An entry that fails
// on the way is closed again, and the caller gets the error.
TARN_RESULT start_library(TARN_ENV* env, ProcessTaskState* s, const char* name)
{
    // Starting a name that is already known succeeds without a second load and without a new
    // message to the library.
    if (find(s, name) != nullptr) {
        return TARN_S_OK;
    }
    TARN_PROCESS_TASK* entry = nullptr;
    TARN_RESULT result = service_call(env, SVC_PROCESSTASK_OPEN_ENTRY, &entry);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The name is set before any application code runs with the lock left. Another caller that
    // starts the same name meanwhile therefore finds this entry instead of loading the library
    // twice.
    result = split_name(env, entry, name);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_DYNLIB_LOAD, entry->path, &entry->library);
    }
    void* address = nullptr;
    // The callback's lookup is not stored in result on purpose of the flow below: a library
    // without that export leaves result successful, so the second export is tried, while a failed
    // split or load skips both.
    if (TARN_SUCCEEDED(result) &&
        TARN_SUCCEEDED(
            service_call(env, SVC_DYNLIB_GET_PROC, entry->library, kControlCallback, &address))) {
        entry->control = address;
        result = control(env, s, entry, kCodeLoaded);
        if (TARN_FAILED(result)) {
            // A library that refused the load gets no further codes. Clearing the callback first
            // keeps close_entry from sending it kCodeUnloading.
            entry->control = nullptr;
            service_call(env, SVC_PROCESSTASK_CLOSE_ENTRY, entry);
            return result;
        }
        // When the master is already running, no cyclic start will come soon to announce it, so
        // kCodeStarted follows kCodeLoaded at once. If the master is not running or the callback
        // fails, started stays 0 and the next on_cyclic_start sends the code.
        std::uint8_t started = 0;
        if (TARN_SUCCEEDED(service_call(env, SVC_MASTER_IS_STARTED, &started)) && started != 0 &&
            TARN_SUCCEEDED(control(env, s, entry, kCodeStarted))) {
            entry->started = 1;
        }
        return TARN_S_OK;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_DYNLIB_GET_PROC, entry->library, kTaskPointer, &address);
    }
    if (TARN_SUCCEEDED(result) && address == nullptr) {
        service_call(env, SVC_PROCESSTASK_CLOSE_ENTRY, entry);
        return TARN_S_OK;
    }
    if (TARN_SUCCEEDED(result)) {
        TarnProcessTaskCycle cycle = nullptr;
        auto pointer = reinterpret_cast<TaskPointer>(address);
        // The library is application code, so even this short query runs with the lock left. A
        // null function is turned into an error below, because the thread would have nothing to
        // run.
        unlocked(env, [&] { cycle = pointer(); });
        if (cycle == nullptr) {
            result = TARN_E_INVALID_POINTER;
        } else {
            entry->cycle = cycle;
            // The per-cycle function of a library gets the master's handle as its first argument,
            // carried in the pointer's value. It is a number to convert back, not an address to
            // read through.
            entry->user = reinterpret_cast<void*>(static_cast<std::uintptr_t>(s->master_handle));
            result = service_call(env, SVC_PROCESSTASK_THREAD_START, entry);
            if (TARN_SUCCEEDED(result)) {
                return result;
            }
        }
    }
    // Failures of the split, the load, the lookup and the thread's start meet here. The result of
    // the failing step is returned, not that of the close.
    service_call(env, SVC_PROCESSTASK_CLOSE_ENTRY, entry);
    return result;
}

TARN_RESULT stop_library(TARN_ENV* env, ProcessTaskState* s, const char* name)
{
    TARN_PROCESS_TASK* entry = find(s, name);
    // Stopping an unknown name succeeds, so a stop can be repeated without an error.
    if (entry == nullptr) {
        return TARN_S_OK;
    }
    // Only entries with a per-cycle function use the thread. Its end is awaited here, before the
    // close frees the entry that the thread reads.
    if (entry->cycle != nullptr) {
        service_call(env, SVC_PROCESSTASK_THREAD_STOP, entry);
    }
    return service_call(env, SVC_PROCESSTASK_CLOSE_ENTRY, entry);
}

TARN_RESULT start_task(TARN_ENV* env, void* context, std::uint8_t start, const char* name)
{
    ProcessTaskState* s = state_of(context);
    if (name == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return start != 0 ? start_library(env, s, name) : stop_library(env, s, name);
}

TARN_RESULT get_list(TARN_ENV*, void* context, char* buffer, std::uint32_t size)
{
    ProcessTaskState* s = state_of(context);
    if (size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The text is the setting as it was configured, not a list of the libraries now running. A
    // buffer that is too small gets a shortened text with its terminator, and the call still
    // succeeds.
    std::snprintf(buffer, size, "%s", s->list);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The thread

// The client's state read until check(state) holds, running the thread's queue between reads.
template <typename Check> TARN_RESULT await_client(TARN_ENV* env, ProcessTaskThread* t, Check check)
{
    for (;;) {
        std::uint32_t word = 0;
        TARN_RESULT last = TARN_S_OK;
        TARN_RESULT result =
            service_call(env, SVC_EVENTHANDLER_GET_STATUS, t->client, &word, &last);
        // Two errors can end the wait: that of the query itself and the one stored for the client.
        // Without the second check, an attach that failed would never set the awaited bit and the
        // loop would go on waiting.
        if (TARN_FAILED(result) || TARN_FAILED(last)) {
            return TARN_FAILED(result) ? result : last;
        }
        // The state is read before the first wait, so a change that has already happened is seen
        // at once and not waited for.
        if (check(word)) {
            return TARN_S_OK;
        }
        const TarnMasterLockOneLevel lock(env);
        result = service_call(env, SVC_SYNCQUEUE_WAIT, t->queue, kNoLimit,
                              reinterpret_cast<std::uintptr_t>(t->client),
                              static_cast<std::uint32_t*>(nullptr));
        if (TARN_FAILED(result)) {
            return result;
        }
    }
}

TARN_RESULT set_up(TARN_ENV* env, ProcessTaskThread* t)
{
    // Each step runs only if the one before it succeeded. Nothing is undone here on failure:
    // thread_body calls take_down in either case, which handles a set-up that stopped halfway.
    TARN_RESULT result = service_call(env, SVC_SYNCQUEUE_CREATE, kQueueCapacity, &t->queue);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT, t->queue, &t->client);
    }
    if (TARN_SUCCEEDED(result)) {
        // Each delivered event waits in the queue: the client keeps no more than it holds.
        result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, t->client, kClientCapacity);
    }
    if (TARN_SUCCEEDED(result)) {
        // Two events are let through: the inputs' update, which paces the cycles, and the stop
        // event, which exists to end a wait that has no time limit. Without the second filter a
        // stop could hang while no cyclic updates arrive.
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, t->client,
                              TARN_EVENT_CODE{kInputsDoneOfTask0}, kEventFilterMask);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, t->client,
                              TARN_EVENT_CODE{kStoppedEvent}, kEventFilterMask);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ATTACH, t->client);
        // A pending attach is completed by work that runs in the queue, so the thread has to serve
        // its queue until the client reports itself attached. Only then is the start reported as
        // done.
        if (result == TARN_S_PENDING) {
            result = await_client(env, t, [](std::uint32_t word) {
                return (word & TARN_EVENT_CLIENT_ATTACHED) != 0;
            });
        }
    }
    return result;
}

void take_down(TARN_ENV* env, ProcessTaskThread* t)
{
    // The client was created on the queue, so it goes first. The null checks let this run after a
    // set-up that failed before either of them existed, and the resets leave the record ready for
    // the next start.
    if (t->client != nullptr) {
        // A pending detach still needs the queue served; the client is awaited as idle before it
        // is destroyed.
        if (service_call(env, SVC_EVENTHANDLER_DETACH, t->client) == TARN_S_PENDING) {
            await_client(env, t,
                         [](std::uint32_t word) { return (word & TARN_EVENT_CLIENT_IDLE) != 0; });
        }
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, t->client);
        t->client = nullptr;
    }
    if (t->queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_RELEASE, t->queue);
        t->queue = nullptr;
    }
}

// One cycle: fresh copies of both areas, and the attached entry's function.
void run_cycle(TARN_ENV* env, ProcessTaskThread* t)
{
    // The attached entry is looked up anew in each cycle, under the master lock. An entry without
    // a function is left out and the thread goes back to its wait.
    TARN_PROCESS_TASK* entry = t->attached;
    if (entry == nullptr || entry->cycle == nullptr) {
        return;
    }
    std::uint8_t* outputs = nullptr;
    std::uint8_t* inputs = nullptr;
    std::uint32_t outputs_size = 0;
    std::uint32_t inputs_size = 0;
    service_call(env, SVC_PI_PROVIDER_GET_OUTPUTS_DW, &outputs, &outputs_size);
    service_call(env, SVC_PI_PROVIDER_GET_INPUTS_DW, &inputs, &inputs_size);
    // Function and argument are copied while the lock is held, so the call below does not touch
    // the entry after the lock has been left.
    const TarnProcessTaskCycle cycle = entry->cycle;
    void* user = entry->user;
    unlocked(env, [&] { cycle(user, inputs, outputs); });
}

// The start's handshake: the thread's set-up result, which the starter waits for.
struct ThreadStart {
    // The record lives on the starter's stack and is gone once wait has returned and thread_start
    // moves on. The thread must not use it after report.
    ProcessTaskThread* thread;
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    TARN_RESULT result = TARN_S_OK;

    void report(TARN_RESULT value)
    {
        // Notifying under the lock is needed for the record's lifetime: the starter must take this
        // lock again to return from wait, so it cannot destroy the condition variable while
        // notify_all is still using it.
        const std::lock_guard<std::mutex> held(lock);
        result = value;
        done = true;
        changed.notify_all();
    }
    TARN_RESULT wait()
    {
        std::unique_lock<std::mutex> held(lock);
        // The flag covers a report that comes before the wait begins, which would otherwise be
        // missed, and a wake-up without a report.
        changed.wait(held, [this] { return done; });
        return result;
    }
};

void thread_body(void* argument)
{
    auto* start = static_cast<ThreadStart*>(argument);
    ProcessTaskThread* t = start->thread;
    TARN_ENV* env = t->env;
    // The result is kept because the unlock at the end must match a lock that was really taken.
    const bool locked = service_call(env, SVC_MASTER_LOCK) == TARN_S_OK;
    TARN_RESULT result = set_up(env, t);
    // The starter forgets the record once it has the result.
    start->report(result);
    // A failed set-up skips the loop and goes straight to the clean-up. Later, an error from the
    // wait ends the loop in the same way.
    while (TARN_SUCCEEDED(result)) {
        {
            const TarnMasterLockOneLevel lock(env);
            result = service_call(env, SVC_SYNCQUEUE_WAIT, t->queue, kNoLimit,
                                  reinterpret_cast<std::uintptr_t>(t->client),
                                  static_cast<std::uint32_t*>(nullptr));
        }
        // The flag is tested before the cycle, so the event that wakes the thread for its end does
        // not cause one more call of the application. The acquire load pairs with the release
        // store in thread_stop.
        if (std::atomic_ref<std::uint8_t>(t->stop).load(std::memory_order_acquire) != 0) {
            break;
        }
        if (TARN_SUCCEEDED(result)) {
            run_cycle(env, t);
        }
    }
    take_down(env, t);
    if (locked) {
        service_call(env, SVC_MASTER_UNLOCK);
    }
}

TARN_RESULT thread_stop(TARN_ENV* env, void* context, TARN_PROCESS_TASK* entry);

TARN_RESULT thread_start(TARN_ENV* env, void* context, TARN_PROCESS_TASK* entry)
{
    ProcessTaskState* s = state_of(context);
    ProcessTaskThread& t = s->thread;
    if (entry == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A master has one thread and one attached entry, so a newcomer takes the place of the one
    // before. The previous entry is not only stopped but closed, and its pointer must not be used
    // by anyone afterwards.
    if (t.attached != nullptr && t.attached != entry) {
        TARN_PROCESS_TASK* previous = t.attached;
        thread_stop(env, context, previous);
        service_call(env, SVC_PROCESSTASK_CLOSE_ENTRY, previous);
    }
    if (t.handle != nullptr) {
        return TARN_S_OK; // already running for this entry
    }
    t.attached = entry;
    t.env = env;
    // A previous stop left the flag at 1. It is cleared before the thread is created, as the new
    // thread would otherwise leave its loop at the first wake-up.
    std::atomic_ref<std::uint8_t>(t.stop).store(0, std::memory_order_release);
    ThreadStart start;
    start.thread = &t;
    // The affinity goes through an unsigned 32-bit value before it is widened. A setting of -1
    // thus becomes 0x00000000FFFFFFFF; widened directly, its sign would fill the upper 32 bits
    // too.
    TARN_RESULT result =
        service_call(env, SVC_OSTHREAD_CREATE, "qor_pt", static_cast<std::uint32_t>(s->stack_size),
                     static_cast<std::int32_t>(s->priority),
                     static_cast<std::uint64_t>(static_cast<std::uint32_t>(s->affinity)),
                     thread_body, static_cast<void*>(&start), &t.handle);
    if (TARN_FAILED(result)) {
        // No thread: nothing will complete the start, its error is the answer.
        t.handle = nullptr;
        return result;
    }
    // The thread needs the master lock for its set-up: the wait leaves it.
    unlocked(env, [&] { result = start.wait(); });
    // The thread reports a failed set-up before its clean-up, so it may still be running here. Its
    // end is awaited, with the lock left because the clean-up needs it, before the handle is
    // dropped.
    if (TARN_FAILED(result)) {
        unlocked(env, [&] { service_call(env, SVC_OSTHREAD_STOP, t.handle, kNoLimit); });
        t.handle = nullptr;
        return result;
    }
    entry->started = 1;
    return TARN_S_OK;
}

TARN_RESULT thread_stop(TARN_ENV* env, void* context, TARN_PROCESS_TASK* entry)
{
    ProcessTaskState* s = state_of(context);
    ProcessTaskThread& t = s->thread;
    // Only the attached entry of an existing thread can be stopped. Callers such as close_entry
    // ignore this error, as it tells them that there is nothing to wait for.
    if (t.handle == nullptr || entry == nullptr || t.attached != entry) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The flag is set before the event is raised. In the other order the thread could wake, still
    // read 0, run a cycle and return to its wait with no stop event left to wake it.
    std::atomic_ref<std::uint8_t>(t.stop).store(1, std::memory_order_release);
    // The event wakes the thread, which then ends.
    service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_CODE{kStoppedEvent}, 0u, 0u, 0u);
    TARN_THREAD* thread = t.handle;
    unlocked(env, [&] { service_call(env, SVC_OSTHREAD_STOP, thread, kNoLimit); });
    // The record is cleared only after the thread has ended, since run_cycle reads the attached
    // entry until then. The entry itself stays in the list and can be started again.
    t.handle = nullptr;
    t.attached = nullptr;
    return TARN_S_OK;
}

// Both the function and its argument are required, so a handler without data of its own still has
// to pass some non-null pointer. The entry gets no name; an earlier handler or library function on
// the thread is replaced and closed by thread_start.
TARN_RESULT set_handler(TARN_ENV* env, void*, TarnProcessTaskCycle cycle, void* user)
{
    if (cycle == nullptr || user == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_PROCESS_TASK* entry = nullptr;
    TARN_RESULT result = service_call(env, SVC_PROCESSTASK_OPEN_ENTRY, &entry);
    if (TARN_FAILED(result)) {
        return result;
    }
    entry->cycle = cycle;
    entry->user = user;
    result = service_call(env, SVC_PROCESSTASK_THREAD_START, entry);
    if (TARN_FAILED(result)) {
        // A handler that does not run is not kept as if it did.
        service_call(env, SVC_PROCESSTASK_CLOSE_ENTRY, entry);
    }
    return result;
}

TARN_RESULT reset_handler(TARN_ENV* env, void* context)
{
    ProcessTaskState* s = state_of(context);
    // This works on whatever entry is attached, so it also removes a library's per-cycle function,
    // not just a handler set by set_handler.
    TARN_PROCESS_TASK* entry = s->thread.attached;
    if (entry != nullptr) {
        thread_stop(env, context, entry);
        service_call(env, SVC_PROCESSTASK_CLOSE_ENTRY, entry);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    ProcessTaskState* s = state_of(context);
    // Entries already started are skipped, so a library announced by start_library while the
    // master was running does not hear kCodeStarted twice.
    for (TARN_PROCESS_TASK* e = s->entries; e != nullptr; e = e->next) {
        if (e->started != 0) {
            continue;
        }
        TARN_RESULT result = TARN_S_OK;
        if (e->control != nullptr) {
            result = control(env, s, e, kCodeStarted);
        }
        if (e->cycle != nullptr) {
            result = service_call(env, SVC_PROCESSTASK_THREAD_START, e);
        }
        // A failure leaves the flag at 0, which means that this entry gets no kCodeStopped and is
        // tried again at the next cyclic start. It does not hold up the other entries or the
        // master's start.
        e->started = TARN_SUCCEEDED(result) ? 1 : 0;
    }
    return TARN_S_OK;
}

// Entries are stopped but not closed: libraries stay loaded and functions stay known, so that the
// next on_cyclic_start can take them up again. Clearing started is what makes that hook see them.
TARN_RESULT on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    ProcessTaskState* s = state_of(context);
    for (TARN_PROCESS_TASK* e = s->entries; e != nullptr; e = e->next) {
        if (e->started == 0) {
            continue;
        }
        if (e->control != nullptr) {
            control(env, s, e, kCodeStopped);
        }
        if (e->cycle != nullptr) {
            thread_stop(env, context, e);
        }
        e->started = 0;
    }
    return TARN_S_OK;
}

TARN_RESULT on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    ProcessTaskState* s = state_of(context);
    // Closing stops a thread that still runs before its entry goes.
    while (s->entries != nullptr) {
        service_call(env, SVC_PROCESSTASK_CLOSE_ENTRY, s->entries);
    }
    return TARN_S_OK;
}

TARN_RESULT on_open(TARN_ENV* env, void* context)
{
    ProcessTaskState* s = state_of(context);
    s->env = env;
    TARN_HANDLE handle = 0;
    // The libraries deal with the master through its handle, not its environment, so the handle is
    // looked up once here. If none is found, the stored value stays as it was.
    if (TARN_SUCCEEDED(
            handle_find(library_root_env(), TARN_HANDLE_KIND_MASTER, env, env, &handle))) {
        s->master_handle = handle;
    }
    return TARN_S_OK;
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    ProcessTaskState* s = state_of(context);
    s->env = env;
    // The defaults are written before the variables are attached, so a setting that the
    // configuration does not name keeps them: no list, no remote folder, affinity 0, priority 5
    // and a stack size of 4096.
    s->list[0] = '\0';
    s->remote_folder[0] = '\0';
    s->affinity = 0;
    s->priority = 5;
    s->stack_size = 4096;
    // The fields themselves are handed over as storage, each with its size. The sizes must follow
    // the fields: the two texts give their array sizes, the numbers the 4 bytes of an int32.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "ProcessTaskList",
                        TARN_INI_TYPE_STRING, static_cast<void*>(s->list),
                        std::uint32_t{sizeof(s->list)});
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "processtask.affinity",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&s->affinity), 4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "processtask.priority",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&s->priority), 4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "processtask.stacksize",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&s->stack_size), 4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "processtask.remotefolder",
                        TARN_INI_TYPE_STRING, static_cast<void*>(s->remote_folder),
                        std::uint32_t{sizeof(s->remote_folder)});
    return TARN_S_OK;
}

void list_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%s", static_cast<const ProcessTaskState*>(owner)->list);
}
void affinity_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d", static_cast<const ProcessTaskState*>(owner)->affinity);
}
void priority_text(const void* owner, char* buffer, std::uint32_t size)
{
    // Priority and stack size are shown as unsigned numbers, the affinity above as a signed one. A
    // stored -1 reads "4294967295" here but "-1" there.
    std::snprintf(buffer, size, "%u",
                  static_cast<unsigned>(static_cast<const ProcessTaskState*>(owner)->priority));
}
void stack_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u",
                  static_cast<unsigned>(static_cast<const ProcessTaskState*>(owner)->stack_size));
}
void remote_folder_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%s", static_cast<const ProcessTaskState*>(owner)->remote_folder);
}

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"ProcessTaskList", "Process tasks list.", list_text},
    {"processtask.affinity", "Process Task thread affinity.", affinity_text},
    {"processtask.priority", "Process Task thread priority.", priority_text},
    {"processtask.stacksize", "Process Task thread stack size.", stack_text},
    {"processtask.remotefolder",
     "Folder of the process task libraries that remote clients may start.", remote_folder_text},
};

const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

void state_fini(TARN_ENV* env, void* state)
{
    ProcessTaskState* s = state_of(state);
    // Frees only memory: no callback is told and no library is unloaded. on_shutdown closes
    // entries in the full way, so this loop is for those that are still listed when the state
    // goes.
    while (s->entries != nullptr) {
        TARN_PROCESS_TASK* next = s->entries->next;
        env_free(env, s->entries->name);
        env_free(env, s->entries->user_text);
        env_free(env, s->entries);
        s->entries = next;
    }
}

constexpr TarnEventText kTexts[] = {
    {kStoppedEvent, "Old API style process task has been stopped."},
};

// ---------------------------------------------------------------------------------------------
// The remote request

// Whether a remote name names a library in the allowed folder: the path made absolute, its
// links resolved, must lie directly in the folder (resolved the same way). No folder, no name;
// a name without a slash, which the loader looks for along its search path, neither.
} // namespace

bool processtask_remote_name_allowed(const char* folder, const char* path)
{
    // A name without a slash is looked for along the loader's search path, not in the folder.
    if (folder[0] == '\0' || std::strchr(path, '/') == nullptr) {
        return false;
    }
    char resolved_folder[PATH_MAX];
    char resolved[PATH_MAX];
    // Both paths must exist to be resolved, so a missing folder or file is refused. Resolving
    // first means that the comparison below sees neither ".." nor links.
    if (::realpath(folder, resolved_folder) == nullptr || ::realpath(path, resolved) == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(resolved, '/');
    if (slash == nullptr) {
        return false;
    }
    // The length up to the last slash is compared as well as the text, so that only direct
    // children match. For the folder "/opt/pt", the file "/opt/pt/libx.so" has a parent of 7
    // characters and passes; "/opt/ptx/a.so" gives 8, "/opt/pt/sub/a.so" gives 11, and
    // "/opt/pt/../a.so" resolves to a parent of 4.
    const std::size_t parent = static_cast<std::size_t>(slash - resolved);
    return parent == std::strlen(resolved_folder) &&
           std::strncmp(resolved, resolved_folder, parent) == 0;
}

namespace {

TARN_RESULT remote_start_task(TARN_ENV* sys, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    ProcessTaskState* s = state_of(context);
    // The request arrives in the system environment, while the services it needs belong to the
    // master. Without a master environment in the state there is nothing to start the task in.
    if (s == nullptr || s->env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    std::uint32_t start = 0;
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    if (TARN_SUCCEEDED(result)) {
        // The message holds two values: the start flag at index 0 and the name at index 1.
        result = iodev_message_u32(&view, 0, &start);
    }
    if (TARN_SUCCEEDED(result)) {
        result = iodev_message_value(&view, 1, &bytes, &size);
    }
    std::string name;
    if (TARN_SUCCEEDED(result)) {
        // The name comes with a length and need not be terminated. It is cut at its first null
        // character, because the service called below takes a C string: the text checked and the
        // text started are then the same.
        name.assign(reinterpret_cast<const char*>(bytes), size);
        if (const std::size_t end = name.find('\0'); end != std::string::npos) {
            name.resize(end);
        }
        // The same split as a local name: the library path is what the folder must hold.
        constexpr char kPrefix[] = "file://";
        std::string path = name;
        if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0) {
            const std::size_t slash = name.find('/', sizeof(kPrefix) - 1);
            if (slash != std::string::npos) {
                path = name.substr(slash + 1);
            }
        }
        // What is checked is the file the load opens: "x.dll" opens "libx.so" beside it.
        char file[PATH_MAX];
        // Only a start is checked against the folder, since a stop loads nothing and can only name
        // an entry that exists. The mapped name is used for the check alone; the service gets the
        // name as it was sent.
        if (start != 0 && (TARN_FAILED(service_call(s->env, SVC_DYNLIB_MAP_FILE_NAME, path.c_str(),
                                                    file, sizeof(file))) ||
                           !processtask_remote_name_allowed(s->remote_folder, file))) {
            result = TARN_E_INVALID_ARGUMENTS;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        // The guard holds the master's lock for the service call, which changes the entries and
        // expects it. It ends with this block, before the reply is written.
        const TarnObjectLockGuard lock(library_root_env(), s->env);
        result = service_call(s->env, SVC_PROCESSTASK_START_TASK, static_cast<std::uint8_t>(start),
                              name.c_str());
    }
    // Parse errors, refused names and the service's own result are all sent back in the reply,
    // with no further data.
    return iodev_reply_u32(sys, header, result, nullptr, 0);
}

// The environment kind decides where each piece lives: the state and the local services belong to
// the master, the remote request to the system environment. The services call one another through
// this table, so a service taken out here also breaks the functions above that call it.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<ProcessTaskState>(TARN_ENV_KIND_MASTER, nullptr, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_OPEN, on_open>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, on_cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, on_cyclic_start>(TARN_ENV_KIND_MASTER, 159),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PROCESSTASK_START_TASK, start_task>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PROCESSTASK_GET_LIST, get_list>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PROCESSTASK_OPEN_ENTRY, open_entry>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PROCESSTASK_CLOSE_ENTRY, close_entry>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PROCESSTASK_SET_HANDLER, set_handler>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PROCESSTASK_RESET_HANDLER, reset_handler>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PROCESSTASK_THREAD_START, thread_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PROCESSTASK_THREAD_STOP, thread_stop>(TARN_ENV_KIND_MASTER),
    registrar_remote<SVC_PROCESSTASK_REMOTE_START_TASK, remote_start_task>(TARN_ENV_KIND_SYS),
};

} // namespace

TARN_RESULT processtask_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_PROCESSTASK, kRegistrations,
                                  std::size(kRegistrations));
}
