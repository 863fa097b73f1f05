// The statistics module (module 0x23). See statistics.h.
//
// The master environment builds a configuration's records (the cyclic records, the blocks of the
// variables, the area clients, the trigger on Control and the events client) at the load and
// hands them to RT with one task; from then on only RT touches them, until the unload takes them
// back with another task, after the events client has left, and frees them.
#include "diagnostics/statistics/statistics.h"

#include "base/byteorder.h"
#include "core/ini/ini_services.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/systime/systime_services.h"
#include "pktdrv/pktdrv.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_count.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_datatype.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_statistics.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Measures cyclic-task timing, send and receive errors and adapter traffic, and publishes them as
// process-image variables. Events and frame hooks update counters on RT; a one-second timer task
// writes them into one inputs block, from which stats_get reads them back. Control in the outputs
// area switches the two parts, and its trigger runs a task that clears the counts and echoes the
// word in Status. The master and RT share one StatsState: the master prepares fields or records
// first and then posts a task that makes RT take them over. Start, load, cyclic start, unload and
// shutdown rely on that order.
constexpr std::uint32_t kCollectRt = 1;
constexpr std::uint32_t kCollectDriver = 2;
// The two parts are bits of one word that serves as Control, as Status and as the RT flags. Bit 0
// and bit 1 are also registered as the variables CollectRt and CollectDriver, so these values and
// the bit offsets in make_variables have to change together.
constexpr std::uint32_t kParts = kCollectRt | kCollectDriver;
constexpr std::uint64_t kSecond = 1000000000;
// Serves as a deadline that does not come: the timer is created with it and is set back to it when
// collecting stops.
constexpr std::uint64_t kNever = ~std::uint64_t{0};
// Keeps the low 27 bits of an event code, so that codes differing in the top five bits compare
// equal. For example 0x48160002 becomes 0x00160002.
constexpr std::uint32_t kEventMask = 0x7FFFFFF;
// A cyclic task's index travels in eight bits of the event code, so 256 is the highest number of
// tasks that can be told apart.
constexpr std::uint32_t kMaxCyclics = 256;
// The most adapter slots a master counts.
constexpr std::uint32_t kMaxCards = 64;
// Bounds each of the two waits of a reset, counted in sleeps of one millisecond.
constexpr std::uint32_t kResetWaitMs = 2000;

constexpr TARN_EVENT_CODE kEventStartFailed = 0x10230005;
constexpr TARN_EVENT_CODE kEventStopFailed = 0x10230006;
constexpr TARN_EVENT_CODE kEventSubscribeFailed = 0x10230007;
constexpr TARN_EVENT_CODE kEventListenerFailed = 0x10230003;
constexpr TARN_EVENT_CODE kEventVariableFailed = 0x10230034;
// The index of the cyclic task is OR-ed into bits 8 to 15 when this is raised, so task 2 reports
// 0x20160201.
constexpr TARN_EVENT_CODE kEventSyncWindow = 0x20160001;

// These five codes are the bases for cyclic task 0; a real event carries the task's index in bits
// 8 to 15. The three after them belong to the frame scheduler and are compared without taking an
// index out.
constexpr TARN_EVENT_CODE kCodeStart = 0x48160002;
constexpr TARN_EVENT_CODE kCodeDone = 0x48160003;
constexpr TARN_EVENT_CODE kCodeSendFailed = 0x1016000E;
constexpr TARN_EVENT_CODE kCodeReceiveFailed = 0x10160012;
constexpr TARN_EVENT_CODE kCodeWrongWkc = 0x10160015;
constexpr TARN_EVENT_CODE kCodeParse = 0x1003000A;
constexpr TARN_EVENT_CODE kCodeSend = 0x10030011;
constexpr TARN_EVENT_CODE kCodeReceive = 0x10030012;

// Formats the one entry of kTexts that has a function in place of a format string. The failed
// result is in p1, because raise() is called with it as its first parameter.
int write_variable_failed(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Statistics: init 'Statistics.Cyclic.All' variable failed : "
                         "0x%04X",
                         static_cast<unsigned>(event.p1));
}

constexpr TarnEventText kTexts[] = {
    {kEventListenerFailed, "Create statistics control bits listener failed with error 0x%04X"},
    {0x10230004, "Destroy statistics control bits listener failed with error 0x%04X"},
    {kEventStartFailed, "Start collecting statistics failed with error 0x%04X"},
    {kEventStopFailed, "Stop collecting statistics failed with error 0x%04X"},
    {kEventSubscribeFailed, "Stop collecting statistics failed with error 0x%04X"},
    {kEventVariableFailed, nullptr, write_variable_failed},
};

// One cyclic task's record.
struct StatsCyclic {
    // Equal to the record's position in the array, which is also the index that count() takes out
    // of an event code.
    std::uint32_t index;
    std::uint64_t completion; // of the last update; 0 none since the last start
    TARN_STATISTICS_TIMING timing;
    std::uint32_t send_errors;
    // The three error counts hold what was counted since the last clear and go up by the number of
    // events a delivery stands for, which can be more than one.
    std::uint32_t receive_errors;
    std::uint32_t wrong_wkc;
    // RT checks against this value while the master prepares window_next; stats_task_cyclic_start
    // copies it over. The split lets the master write new settings without changing a check that
    // is running. cycle_time and cycle_next work the same way.
    std::uint64_t window;      // ns; 0 no check
    std::uint64_t window_next; // the master's value for the next cyclic start
    std::uint64_t cycle_time;  // ns
    std::uint64_t cycle_next;  // the master's value for the next cyclic start
    std::uint64_t expected;    // the next start
    // Counts on from the allocation of the record: clear() leaves it alone. It is sent as the
    // first parameter of the sync-window event.
    std::uint32_t starts;
};

struct StatsState;

// A delivery node's buffer: the event handler writes the event in front.
struct DeliveryBuffer {
    // Has to stay the first member, since the raising side writes the event at the start of the
    // buffer that the node's argument points to.
    TARN_EVENT event;
    // The way back to the module's state: the delivery task receives the buffer's address as its
    // argument, not the state's.
    StatsState* state;
};
static_assert(offsetof(DeliveryBuffer, event) == 0, "raising writes the event first");

// What a configuration load makes; owned by the master until RT takes it, and after RT gave it
// back.
struct StatsConfig {
    // The array is shared after the load: RT copies this struct, not the records, so both copies
    // point to the same memory until the unload.
    StatsCyclic* cyclics;
    std::uint32_t cyclic_count;
    // Holds the image of the inputs block as it is to be published: the head, then one part per
    // cyclic task, then one part per adapter slot. RT fills it in publish(); stats_get reads the
    // process image instead.
    std::uint8_t* block; // the inputs block's bytes
    std::uint32_t block_bytes;
    std::uint32_t block_offset;   // byte offset in the inputs area
    std::uint32_t control_offset; // byte offset of Control in the outputs area
    TARN_PI_AREA_CLIENT* writer;  // inputs block
    TARN_PI_AREA_CLIENT* control; // reader of Control
    TARN_PI_TRIGGER* trigger;
    // Runs stats_task_control when the trigger fires. After the hand-over RT frees it, in
    // stats_task_go_dead, so the master just forgets its pointer.
    TARN_TASK_NODE* trigger_node;
};

// One object per master environment, used from two sides. The fields outside rt are written by the
// master's hooks or by the unload and shutdown steps, those inside rt by RT tasks, apart from the
// unload's path where no task can be posted to RT. Nothing here is locked: a posted task or a
// completed request marks the point where the other side may go on.
struct StatsState {
    TARN_ENV* master;
    // Settings.
    std::uint8_t collect;
    // Overwritten by collect at the start unless collect still has its default of 255.
    std::uint8_t collect_rt;
    std::uint8_t collect_driver;
    std::uint32_t max_cards;
    std::uint32_t eh_capacity;
    char sync_window[64];
    // The settings folded into flag bits at the start. RT begins with them, and every
    // configuration load writes them into Control again.
    std::uint32_t initial_flags;
    // Made at the start: the adapter slots, handed to RT by its start task.
    TARN_STATISTICS_ADAPTER* adapters_made;
    // The number of usable adapter slots, fixed at the start. It sizes the block, so it must not
    // change while a configuration is loaded.
    std::uint32_t cards;
    // The master's cycle time in microseconds, taken at the last cyclic start; stats_get subtracts
    // it from the measured average.
    std::uint32_t master_cycle_us_next;
    // The master's side of a configuration.
    StatsConfig config;
    // Set once the variables of a load exist, and cleared when the unload has freed them. It makes
    // a second load and an unload without a load do nothing.
    std::uint8_t loaded;
    // The client of the cycle's events, the master's whole life; its nodes' buffers.
    TARN_EVENT_CLIENT* client;
    // One buffer per delivery node, used again for each new node. They are freed with the state
    // and not at the shutdown, because a queued delivery may still read its buffer.
    DeliveryBuffer* buffers;
    std::uint32_t buffer_count;
    // The request that the caller of the unload waits for; the last unload step completes it.
    // shutdown_request has the same role for the shutdown.
    TARN_ASYNC_REQUEST* unload_request;
    TARN_ASYNC_REQUEST* waiting; // what the unload's next stage waits for
    TARN_SYNC_QUEUE* shutdown_queue;
    // Filled in before the stop task is posted and still set when RT completes it.
    // stats_task_shutdown_end empties it and fires its completion, which releases it.
    TARN_ASYNC_REQUEST* stopped; // completed by RT once its timer and deliveries are done
    // Tells stats_task_unload_step where to go on: 0 nothing done, 1 the trigger is gone, 2 RT has
    // been asked to let go.
    std::uint32_t unload_stage;
    TARN_SYNC_QUEUE* unload_queue;
    TARN_ASYNC_REQUEST* shutdown_request;
    // RT's own.
    struct {
        // The last Control word taken over, published as Status. The bits outside kParts are kept
        // and echoed but switch nothing.
        std::uint32_t flags;
        TARN_STATISTICS_ADAPTER* adapters;
        TARN_STATISTICS_RATES rates;
        std::uint32_t send_errors;
        std::uint32_t recv_errors;
        std::uint32_t parse_errors;
        StatsConfig config; // zeroed while no configuration is live
        TARN_SYSTIME_TIMER* timer;
        TARN_TASK_NODE* node;
        std::uint8_t closing; // the shutdown has begun: deliveries hand no node back
    } rt;
};

TARN_RESULT stats_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
void stats_state_fini(TARN_ENV* env, void* state);
TARN_RESULT stats_on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT stats_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT stats_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT stats_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT stats_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT stats_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT stats_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
TARN_RESULT stats_on_send(TARN_ENV* env, void* context, std::uint32_t adapter,
                          TARN_FRAME_BUFFER* chain);
TARN_RESULT stats_on_received(TARN_ENV* env, void* context, std::uint32_t adapter,
                              TARN_FRAME_BUFFER* chain);
TARN_RESULT stats_get(TARN_ENV* env, void* context, TARN_STATISTICS* record);
TARN_RESULT stats_reset(TARN_ENV* env, void* context);
TARN_RESULT stats_task_rt_start(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_stop_timer(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_timer_stopped(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_go_dead(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_go_live_rt(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_shutdown(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_shutdown_end(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_shutdown_final(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_cyclic_start(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_cyclic_stop(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_clear(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_periodic(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_control(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_on_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);
TARN_RESULT stats_task_unload_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument);

// The kinds match the executors in the task descriptions below: a task for TARN_EXECUTOR_RT is
// implemented in the RT environment, one for TARN_EXECUTOR_ANY in all kinds, since it may run in
// any of them. A new task needs both entries to agree.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<StatsState>(TARN_ENV_KIND_MASTER, stats_state_init, stats_state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, stats_on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, stats_on_start_step>(TARN_ENV_KIND_MASTER),
    // Behind the process-image update's load, whose cyclic tasks it counts.
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, stats_on_config_load>(TARN_ENV_KIND_MASTER, 120),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, stats_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_START, stats_on_cyclic_start>(TARN_ENV_KIND_MASTER, 159),
    registrar_hook<SVC_MASTER_EVT_CYCLIC_STOP, stats_on_cyclic_stop>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, stats_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_NETDRV_SEND, stats_on_send>(TARN_ENV_KIND_RT, 159),
    registrar_hook<SVC_NETDRV_FRAME_RECEIVED, stats_on_received>(TARN_ENV_KIND_RT, 159),
    registrar_implement<SVC_STATISTICS_GET, stats_get>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_STATISTICS_RESET, stats_reset>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_STATISTICS_RT_START, stats_task_rt_start>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_STOP_TIMER, stats_task_stop_timer>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_TIMER_STOPPED, stats_task_timer_stopped>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_GO_LIVE_RT, stats_task_go_live_rt>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_SHUTDOWN_STEP, stats_task_shutdown>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_STATISTICS_SHUTDOWN_END, stats_task_shutdown_end>(TARN_ENV_KIND_ALL),
    registrar_implement<SVC_STATISTICS_SHUTDOWN_FINAL, stats_task_shutdown_final>(
        TARN_ENV_KIND_ALL),
    registrar_implement<SVC_STATISTICS_GO_DEAD, stats_task_go_dead>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_CYCLIC_START_RT, stats_task_cyclic_start>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_CYCLIC_STOP_RT, stats_task_cyclic_stop>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_CLEAR, stats_task_clear>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_PERIODIC, stats_task_periodic>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_ON_CONTROL_CHANGED, stats_task_control>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_ON_EVENT, stats_task_on_event>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_STATISTICS_UNLOAD_STEP, stats_task_unload_step>(TARN_ENV_KIND_ALL),
};

constexpr TARN_TASK_DESC kRtStartDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_STATISTICS_RT_START.id};
constexpr TARN_TASK_DESC kStopTimerDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_STATISTICS_STOP_TIMER.id};
constexpr TARN_TASK_DESC kTimerStoppedDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                              SVC_STATISTICS_TIMER_STOPPED.id};
constexpr TARN_TASK_DESC kGoLiveRtDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_STATISTICS_GO_LIVE_RT.id};
constexpr TARN_TASK_DESC kShutdownDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_STATISTICS_SHUTDOWN_STEP.id};
constexpr TARN_TASK_DESC kShutdownEndDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                             SVC_STATISTICS_SHUTDOWN_END.id};
constexpr TARN_TASK_DESC kShutdownFinalDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                               SVC_STATISTICS_SHUTDOWN_FINAL.id};
constexpr TARN_TASK_DESC kGoDeadDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_STATISTICS_GO_DEAD.id};
constexpr TARN_TASK_DESC kCyclicStartDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                             SVC_STATISTICS_CYCLIC_START_RT.id};
constexpr TARN_TASK_DESC kCyclicStopDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_STATISTICS_CYCLIC_STOP_RT.id};
// One persistent node serves all expiries of the timer, so it is not used up by a run and has to
// be freed by hand in stats_task_timer_stopped. A run that is still queued is not queued a second
// time.
constexpr TARN_TASK_DESC kPeriodicDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL,
                                          TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                          SVC_STATISTICS_PERIODIC.id};
// Persistent, because the trigger posts the same node for each change of Control; it is freed when
// the configuration is given up.
constexpr TARN_TASK_DESC kControlDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL,
                                         TARN_TASK_PERSISTENT,
                                         SVC_STATISTICS_ON_CONTROL_CHANGED.id};
// Without the persistent flag, so a node is spent by one delivery. stats_task_on_event makes a new
// one on the same buffer each time.
constexpr TARN_TASK_DESC kEventDesc = {TARN_EXECUTOR_RT, 0x4100, 0, SVC_STATISTICS_ON_EVENT.id};
constexpr TARN_TASK_DESC kUnloadDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_STATISTICS_UNLOAD_STEP.id};

StatsState* state_of(void* context)
{
    return static_cast<StatsState*>(context);
}

StatsState* state_of(std::uintptr_t argument)
{
    return reinterpret_cast<StatsState*>(argument);
}

std::uintptr_t argument_of(StatsState* state)
{
    return reinterpret_cast<std::uintptr_t>(state);
}

void raise(TARN_ENV* env, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// The clock for the cyclic timing. Its readings are compared with one another and not with
// local_time(), which serves the rates.
std::uint64_t monotonic_ns()
{
    return TarnTimerTicksToNs(TarnTimerGetRawTicks());
}

// The filter of step 4.1: the moving average, the maximum and the minimum of one measure.
void filter(std::uint64_t value, std::uint64_t* state, std::uint64_t* average,
            std::uint64_t* minimum, std::uint64_t* maximum)
{
    // The state holds the average times 1024, and 0 stands for no value yet. The first value fills
    // it, so the average starts there and need not climb from zero. Later values weigh 1/1024:
    // after 1000 the state is 1024000, a value of 2024 makes it 1024000 - 1000 + 2024 = 1025024,
    // and the average becomes 1001.
    if (*state == 0) {
        *state = value << 10;
        *average = value;
    } else {
        *state = *state - (*state >> 10) + value;
        *average = *state >> 10;
    }
    if (value > *maximum) {
        *maximum = value;
    }
    // Zero means that no minimum has been recorded, as the records start and are cleared to zero;
    // without this test the minimum would stay at 0.
    if (*minimum == 0 || value < *minimum) {
        *minimum = value;
    }
}

} // namespace

// Called once per cyclic start with the time of that start and the response time of the cycle
// before. The period needs an earlier start, so the first call after a clear only records
// last_start. A response of 0 means not measured and leaves the response values as they are.
void statistics_timing_update(TARN_STATISTICS_TIMING* t, std::uint64_t now, std::uint64_t response)
{
    if (t->last_start != 0) {
        filter(now - t->last_start, &t->period_state, &t->period_average, &t->period_minimum,
               &t->period_maximum);
    }
    t->last_start = now;
    if (response != 0) {
        filter(response, &t->response_state, &t->response_average, &t->response_minimum,
               &t->response_maximum);
    }
}

// Turns running totals into rates per second over the time since the last refresh. With 500 more
// packets after 2 seconds, 500 * 1000000000 / 2000000000 gives 250 frames per second. The bus load
// is formed the same way from the sent bytes of the adapters together.
void statistics_refresh_rates(TARN_STATISTICS_RATES* rates, TARN_STATISTICS_ADAPTER* adapters,
                              std::uint32_t count, std::uint64_t now)
{
    // A first refresh takes the counts as they stand as its base, so that the first rates cover
    // only what was sent between two refreshes.
    const bool first = rates->last_refresh == 0;
    // On a first refresh this is the whole clock value and means nothing; the tests on first keep
    // it out of the rates. The tests on dt avoid a division by zero when two refreshes read the
    // same time.
    const std::uint64_t dt = now - rates->last_refresh;
    std::uint32_t total = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
        TARN_STATISTICS_ADAPTER& a = adapters[n];
        total += a.tx_bytes;
        if (!first && dt != 0) {
            // The subtraction is unsigned, so the difference stays right when the 32-bit counter
            // wraps once between two refreshes. The widening to 64 bits before the multiplication
            // keeps the product from overflowing.
            const std::uint32_t sent = a.tx_packets - a.tx_packets_at_refresh;
            a.frames_per_second = static_cast<std::uint16_t>(std::uint64_t{sent} * kSecond / dt);
        }
        a.tx_packets_at_refresh = a.tx_packets;
    }
    if (!first && dt != 0) {
        const std::uint32_t bytes = total - rates->previous_total;
        rates->bus_load = static_cast<std::uint32_t>(std::uint64_t{bytes} * kSecond / dt);
    }
    // The bases are renewed on the first refresh too, which is what makes the second one the first
    // to give a rate.
    rates->previous_total = total;
    rates->last_refresh = now;
}

// Reads the allowed deviation in one of two forms and returns nanoseconds. With a percent sign it
// is a share of the cycle time: "50%" of 1000000 ns gives 500000. Without one it is a number of
// microseconds: "20" gives 20000. A null or empty text gives 0, which switches the check off.
std::uint64_t statistics_sync_window(const char* text, std::uint64_t cycle_time_ns)
{
    // A private copy, because the percent sign is cut off in place and the caller's text is used
    // again for the next cyclic task.
    char copy[64] = {};
    std::snprintf(copy, sizeof(copy), "%s", text != nullptr ? text : "");
    char* percent = std::strchr(copy, '%');
    if (percent != nullptr) {
        *percent = '\0';
    }
    const int value = std::atoi(copy);
    if (percent != nullptr) {
        return cycle_time_ns * static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)) / 100;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint32_t>(value) * 1000u);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT stats_state_init(TARN_ENV* env, TARN_ENV_KIND_MASK, void* state)
{
    StatsState* self = state_of(state);
    self->master = env;
    // 255 marks the common switch as not set; stats_on_start_step then keeps the two separate
    // flags. These defaults have to stand before the parameters are read, which may replace them.
    self->collect = 255;
    self->collect_rt = 1;
    self->collect_driver = 1;
    self->max_cards = 10;
    self->eh_capacity = 128;
    return TARN_S_OK;
}

// Frees the two memory blocks and zeroes the struct. The clients, the trigger and its node must be
// gone already, because their pointers are lost here.
void free_config(TARN_ENV* env, StatsConfig* config)
{
    env_free(env, config->cyclics);
    env_free(env, config->block);
    *config = {};
}

// The last place where the delivery buffers and adapter slots are freed. RT holds plain pointers
// to both, so no RT task of this module may run any more.
void stats_state_fini(TARN_ENV* env, void* state)
{
    StatsState* self = state_of(state);
    free_config(env, &self->config);
    env_free(env, self->buffers);
    self->buffers = nullptr;
    env_free(env, self->adapters_made);
    self->adapters_made = nullptr;
}

TARN_RESULT stats_on_read_parameters(TARN_ENV* env, void* context)
{
    StatsState* self = state_of(context);
    // Each key is passed with the address of a field in the state and the field's size in bytes.
    // Type, field and size describe the same storage and have to be changed together.
    const auto attach = [&](const char* key, TARN_INI_TYPE type, void* storage,
                            std::uint32_t size) {
        service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr), key,
                            type, storage, size);
    };
    attach("tarnstatistics.collect", TARN_INI_TYPE_BYTE, &self->collect, 1);
    attach("tarnstatistics.collect_rt", TARN_INI_TYPE_FLAG, &self->collect_rt, 1);
    attach("tarnstatistics.collect_driver", TARN_INI_TYPE_FLAG, &self->collect_driver, 1);
    attach("tarnstatistics.max_cards_count", TARN_INI_TYPE_INT32, &self->max_cards, 4);
    attach("tarnstatistics.syncwindow", TARN_INI_TYPE_STRING, self->sync_window,
           sizeof(self->sync_window));
    attach("tarnstatistics.eh_capacity", TARN_INI_TYPE_INT32, &self->eh_capacity, 4);
    return TARN_S_OK;
}

TARN_RESULT make_events_client(TARN_ENV* env, StatsState* self);

// The collection flags, the adapter slots, and on RT the 1-second task with its timer (disarmed).
TARN_RESULT stats_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request)
{
    StatsState* self = state_of(context);
    // The adapter array doubles as the sign that the start has run; the shutdown, load and cyclic
    // hooks test the same pointer and do nothing without it.
    if (self->adapters_made != nullptr) {
        return TARN_S_OK;
    }
    // A collect value other than 255 overrides both separate flags: 0 turns both parts off, 1
    // turns both on.
    if (self->collect != 255) {
        self->collect_rt = self->collect != 0 ? 1 : 0;
        self->collect_driver = self->collect_rt;
    }
    self->initial_flags = (self->collect_rt != 0 ? kCollectRt : 0u) |
                          (self->collect_driver != 0 ? kCollectDriver : 0u);
    // Slots beyond what a master can have adapters for would only cost memory.
    self->cards = self->max_cards < kMaxCards ? self->max_cards : kMaxCards;
    // One element more than the slots in use, so that a setting of 0 cards still asks for a
    // non-empty array and the pointer can serve as the start's marker.
    self->adapters_made = static_cast<TARN_STATISTICS_ADAPTER*>(
        env_alloc_zeroed(env, sizeof(TARN_STATISTICS_ADAPTER) * (self->cards + 1)));
    if (self->adapters_made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result =
        service_call(env, SVC_TASK_POST, &kRtStartDesc, argument_of(self), TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The events client: attached once, through the start's queue.
    result = make_events_client(env, self);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The caller's request goes in and may come back as another one. It is handed back just when
    // the attach is still pending; a caller without a request slot gets the result but nothing to
    // wait for.
    TARN_ASYNC_REQUEST* link = request != nullptr ? *request : nullptr;
    result = service_call(env, SVC_EVENTHANDLER_ATTACH_ASYNC, &self->client, queue, &link);
    if (TARN_FAILED(result)) {
        raise(env, kEventSubscribeFailed, result);
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, self->client);
        self->client = nullptr;
        return result;
    }
    if (result == TARN_S_PENDING && request != nullptr) {
        *request = link;
    }
    return result;
}

// The first task on RT: it takes over the slots and flags that the master prepared before posting
// it, then makes the node of the one-second task and the timer that posts it.
TARN_RESULT stats_task_rt_start(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    self->rt.adapters = self->adapters_made;
    self->rt.flags = self->initial_flags;
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE, &kPeriodicDesc, argument, &node, TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SYSTIME_TIMER* timer = nullptr;
    // Created with the deadline kNever and a period of 0, so nothing runs until arm() sets a real
    // deadline.
    result = service_call(env, SVC_SYSTIME_TIMER_START, node, kNever, std::uint64_t{0}, &timer);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_TASK_FREE_NODE, node);
        return result;
    }
    // Stored after both calls have succeeded. On a failure timer and node stay null, and arm() and
    // the shutdown tasks then pass over them.
    self->rt.node = node;
    self->rt.timer = timer;
    return TARN_S_OK;
}

// The shutdown stops the timer on RT; a second task behind every run of the timer's node that
// was queued before frees the node and ends the shutdown.
// The task behind what the caller's request waits for; a caller without a request slot waits
// for nothing.
TARN_RESULT run_behind(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request,
                       const TARN_TASK_DESC* task, StatsState* self, TARN_ASYNC_REQUEST** child)
{
    // The task is given the state as its argument, and child receives the request which that chain
    // of steps has to complete in the end. If it were not completed, the caller would go on
    // waiting.
    TARN_ASYNC_REQUEST* link = request != nullptr ? *request : nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, &link, task, argument_of(self), child);
    if (TARN_SUCCEEDED(result) && request != nullptr) {
        *request = link;
    }
    return result;
}

TARN_RESULT stats_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request)
{
    StatsState* self = state_of(context);
    if (self->adapters_made == nullptr) {
        return TARN_S_OK;
    }
    // Kept for the later steps, which get just the state as their argument but need the queue to
    // make their own requests.
    self->shutdown_queue = queue;
    return run_behind(env, queue, request, &kShutdownDesc, self, &self->shutdown_request);
}

void complete(TARN_ENV* env, TARN_ASYNC_REQUEST** request, TARN_RESULT result);

// On the teardown's queue: the timer is RT's.
TARN_RESULT make_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue, const TARN_TASK_DESC* task,
                         std::uintptr_t argument, TARN_ASYNC_REQUEST** made);

void complete(TARN_ENV* env, TARN_ASYNC_REQUEST** request, TARN_RESULT result)
{
    // The slot is emptied before the request is completed, so code that runs because of the
    // completion finds it empty, and a second call for the same slot does nothing.
    TARN_ASYNC_REQUEST* r = *request;
    *request = nullptr;
    if (r != nullptr) {
        asyncreq_complete(env, r, result);
    }
}

// On the teardown's queue: RT stops its timer and its deliveries first, then the client goes.
TARN_RESULT stats_task_shutdown(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    // Makes a request whose completion runs stats_task_shutdown_end, then asks RT to stop. RT
    // completes it from stats_task_timer_stopped, so the client is taken down after RT has set its
    // closing flag. The request has to be stored before the post, as RT may read it at once.
    if (TARN_SUCCEEDED(
            make_request(env, self->shutdown_queue, &kShutdownEndDesc, argument, &self->stopped))) {
        if (TARN_SUCCEEDED(
                service_call(env, SVC_TASK_POST, &kStopTimerDesc, argument, TARN_EXECUTOR_RT))) {
            return TARN_S_OK;
        }
        // The stop task was not posted, so nobody will complete this request; it is taken out of
        // the state and released here.
        TARN_ASYNC_REQUEST* unused = self->stopped;
        self->stopped = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, unused);
    }
    // No RT runs any more, or no request for its answer: the end at once.
    return stats_task_shutdown_end(TARN_S_OK, env, nullptr, argument);
}

TARN_RESULT stats_task_shutdown_end(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    // Null when this step is called directly; otherwise it is the request RT completed, and firing
    // its completion releases it through release_on_fire.
    TARN_ASYNC_REQUEST* stopped = self->stopped;
    self->stopped = nullptr;
    if (stopped != nullptr) {
        asyncreq_fire_completion(env, stopped);
    }
    if (self->client != nullptr) {
        TARN_ASYNC_REQUEST* detached = nullptr;
        const TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_DETACH_ASYNC, &self->client,
                                                self->shutdown_queue, &detached);
        // If the detach is still under way, the last step is hung behind it, because the client
        // must not be destroyed while it is attached. In the other cases the last step follows
        // directly.
        if (result == TARN_S_PENDING && detached != nullptr) {
            if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, detached,
                                            &kShutdownFinalDesc, argument))) {
                return TARN_S_OK;
            }
            service_call(env, SVC_ASYNCREQ_RELEASE, detached);
        }
    }
    return stats_task_shutdown_final(TARN_S_OK, env, nullptr, argument);
}

// The client is in no environment's list any more: it goes. The buffers of its nodes stay with
// the state until the master goes, after its executors, as deliveries may still wait on RT.
TARN_RESULT stats_task_shutdown_final(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    if (self->client != nullptr) {
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, self->client);
        self->client = nullptr;
    }
    complete(env, &self->shutdown_request, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT stats_task_stop_timer(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    // Set before anything else, so that a delivery still queued on RT returns early and does not
    // give a node back to a client that is about to go.
    self->rt.closing = 1;
    if (self->rt.timer != nullptr) {
        service_call(env, SVC_SYSTIME_TIMER_STOP, self->rt.timer,
                     static_cast<TARN_SYNC_QUEUE**>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        self->rt.timer = nullptr;
    }
    // The timer may have queued its node just before it was stopped. Freeing the node in a second
    // task of the same priority lets such a run finish first. If the post fails, the step is done
    // directly.
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kTimerStoppedDesc, argument, TARN_EXECUTOR_RT);
    if (TARN_FAILED(posted)) {
        return stats_task_timer_stopped(TARN_S_OK, env, nullptr, argument);
    }
    return TARN_S_OK;
}

TARN_RESULT stats_task_timer_stopped(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    if (self->rt.node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, self->rt.node);
        self->rt.node = nullptr;
    }
    // The request is completed but left in the state, since stats_task_shutdown_end still has to
    // fire its completion. Without such a request the caller's own one is completed here.
    if (self->stopped != nullptr) {
        asyncreq_complete(env, self->stopped, TARN_S_OK);
    } else {
        complete(env, &self->shutdown_request, TARN_S_OK);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Publication (RT)

void store_timing(std::uint8_t* at, const StatsCyclic& c)
{
    using tarn::base::store_u32;
    using tarn::base::store_u64;
    store_u64(at + 0, c.timing.period_minimum);
    store_u64(at + 8, c.timing.period_maximum);
    store_u64(at + 16, c.timing.period_average);
    store_u64(at + 24, c.timing.response_minimum);
    store_u64(at + 32, c.timing.response_maximum);
    store_u64(at + 40, c.timing.response_average);
    store_u32(at + 48, c.send_errors);
    store_u32(at + 52, c.receive_errors);
    store_u32(at + 56, c.wrong_wkc);
}

// The adapter parts follow the last cyclic part, so their place depends on the cyclic count of the
// configuration that is passed in. make_variables and stats_get compute the same position.
std::uint8_t* adapter_block(const StatsConfig& config, std::uint32_t n)
{
    return config.block + TARN_STATISTICS_HEAD_BYTES +
           config.cyclic_count * TARN_STATISTICS_CYCLIC_BYTES + n * TARN_STATISTICS_ADAPTER_BYTES;
}

// Writes the chosen parts into the block and then hands the whole block to the process image. A
// part that is left out keeps its last values there. Status is written each time, which is what
// switch_and_wait looks for.
void publish(TARN_ENV* env, StatsState* self, bool rt_part, bool driver_part)
{
    StatsConfig& config = self->rt.config;
    // RT's copy of the configuration is zeroed while none is live, so the timer may go on running
    // between an unload and the next load without touching freed memory.
    if (config.writer == nullptr) {
        return;
    }
    using tarn::base::store_u16;
    using tarn::base::store_u32;
    std::uint8_t* block = config.block;
    store_u32(block + 0, self->rt.flags);
    if (rt_part) {
        store_u32(block + 4, self->rt.send_errors);
        store_u32(block + 8, self->rt.recv_errors);
        store_u32(block + 12, self->rt.parse_errors);
        for (std::uint32_t c = 0; c < config.cyclic_count; ++c) {
            store_timing(block + TARN_STATISTICS_HEAD_BYTES + c * TARN_STATISTICS_CYCLIC_BYTES,
                         config.cyclics[c]);
        }
    }
    if (driver_part) {
        store_u32(block + 16, self->rt.rates.bus_load);
        for (std::uint32_t n = 0; n < self->cards; ++n) {
            const TARN_STATISTICS_ADAPTER& a = self->rt.adapters[n];
            // The fields are packed without gaps, a 16-bit value followed by 32-bit ones at byte
            // 2, 6, 10 and 14. They are not aligned, so they go through the store helpers and not
            // through a struct.
            std::uint8_t* at = adapter_block(config, n);
            store_u16(at + 0, a.frames_per_second);
            store_u32(at + 2, a.rx_packets);
            store_u32(at + 6, a.tx_packets);
            store_u32(at + 10, a.rx_bytes);
            store_u32(at + 14, a.tx_bytes);
        }
    }
    // With a writer client this call moves the bytes from the given buffer into the process image.
    service_call(env, SVC_PI_READ_ATTACHED, config.writer, static_cast<void*>(block));
}

std::uint64_t local_time(TARN_ENV* env)
{
    std::uint64_t now = 0;
    service_call(env, SVC_SYSTIME_GET_LOCAL_TIME, &now);
    return now;
}

// Runs once a second while the timer is armed. The rates are refreshed before the publication so
// that both belong to the same counts; with the driver part off they are left as they are.
TARN_RESULT stats_task_periodic(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    const bool driver = (self->rt.flags & kCollectDriver) != 0;
    if (driver) {
        statistics_refresh_rates(&self->rt.rates, self->rt.adapters, self->cards, local_time(env));
    }
    publish(env, self, (self->rt.flags & kCollectRt) != 0, driver);
    return TARN_S_OK;
}

// Zeroes the counts and timing of the chosen parts and publishes the result at once. The start
// count, the expected start and the window of a cyclic record are kept, as they steer the check
// and are not statistics.
void clear(TARN_ENV* env, StatsState* self, std::uint32_t parts)
{
    if ((parts & kCollectRt) != 0) {
        StatsConfig& config = self->rt.config;
        for (std::uint32_t c = 0; c < config.cyclic_count; ++c) {
            StatsCyclic& record = config.cyclics[c];
            record.timing = {};
            record.completion = 0;
            record.send_errors = 0;
            record.receive_errors = 0;
            record.wrong_wkc = 0;
        }
        self->rt.send_errors = 0;
        self->rt.recv_errors = 0;
        self->rt.parse_errors = 0;
    }
    if ((parts & kCollectDriver) != 0) {
        for (std::uint32_t n = 0; n < self->cards; ++n) {
            self->rt.adapters[n] = {};
        }
        // Zeroing last_refresh makes the next refresh count as a first one, so that no rate is
        // formed from counts before and after the clear.
        self->rt.rates = {};
    }
    // The refresh with the cleared time only records it: the rates start at the next one.
    statistics_refresh_rates(&self->rt.rates, self->rt.adapters, self->cards, 0);
    // Both parts are published whatever is switched on, so the zeros of a part that has just been
    // switched off become visible too.
    publish(env, self, true, true);
}

TARN_RESULT stats_task_clear(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    clear(env, state_of(argument), kParts);
    return TARN_S_OK;
}

// Starts or stops the one-second task by moving the timer's deadline; the timer itself lives from
// RT's start to the shutdown. Without a timer, as after a failed start or once the shutdown has
// begun, nothing happens. A failure is reported as an event, since the tasks calling this have no
// one to return it to.
void arm(TARN_ENV* env, StatsState* self, bool on)
{
    if (self->rt.timer == nullptr) {
        return;
    }
    const TARN_RESULT result = on ? service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE,
                                                 self->rt.timer, std::uint64_t{0}, kSecond)
                                  : service_call(env, SVC_SYSTIME_TIMER_SET_DEADLINE,
                                                 self->rt.timer, kNever, std::uint64_t{0});
    if (TARN_FAILED(result)) {
        raise(env, on ? kEventStartFailed : kEventStopFailed, result);
    }
}

TARN_RESULT stats_task_cyclic_start(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    StatsConfig& config = self->rt.config;
    for (std::uint32_t c = 0; c < config.cyclic_count; ++c) {
        StatsCyclic& record = config.cyclics[c];
        record.expected = kNever;
        // The master wrote the next values into the same record before it posted this task, so
        // they are complete when RT takes them over here.
        record.window = record.window_next;
        record.cycle_time = record.cycle_next;
    }
    // Clearing comes before arming, so the first timed refresh already works from cleared counts.
    // With both parts off neither is needed.
    if ((self->rt.flags & kParts) != 0) {
        clear(env, self, kParts);
        arm(env, self, true);
    }
    return TARN_S_OK;
}

TARN_RESULT stats_task_cyclic_stop(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    if ((self->rt.flags & kParts) != 0) {
        arm(env, self, false);
    }
    return TARN_S_OK;
}

// Control's word has been written: its two bits switch the parts.
TARN_RESULT stats_task_control(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    StatsConfig& config = self->rt.config;
    if (config.control == nullptr) {
        return TARN_S_OK;
    }
    std::uint8_t word[4] = {};
    // With a reader client this call fills the buffer from the process image. If it fails, the
    // flags stay as they were.
    if (TARN_FAILED(
            service_call(env, SVC_PI_WRITE_ATTACHED, config.control, static_cast<void*>(word)))) {
        return TARN_S_OK;
    }
    const std::uint32_t control = tarn::base::load_u32(word);
    const std::uint32_t old = self->rt.flags;
    // Changes outside the two part bits are ignored here, so Status follows such a change only
    // together with the next real switch.
    if (((old ^ control) & kParts) == 0) {
        return TARN_S_OK;
    }
    self->rt.flags = control;
    // The timer is touched just when collecting as a whole starts or ends. From 3 to 1 one part
    // still runs and the timer stays armed; from 1 to 0 it is disarmed.
    if (((old & kParts) != 0) != ((control & kParts) != 0)) {
        arm(env, self, (control & kParts) != 0);
    }
    clear(env, self, kParts); // publishes Status with the new flags
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Counting (RT)

std::uint32_t chain_length(const TARN_FRAME_BUFFER* chain, std::uint32_t* frames)
{
    std::uint32_t length = 0;
    *frames = 0;
    for (const TARN_FRAME_BUFFER* b = chain; b != nullptr; b = b->next) {
        length += b->length;
        if (b->attached != nullptr) {
            length += b->attached->length;
        }
        if ((b->flags & 0x02u) != 0) {
            ++*frames;
        }
    }
    return length;
}

// Finds the counters for an adapter, or null if it is not to be counted: the driver part is off,
// RT has not taken over the slots, the adapter has no channel, or its channel lies past the slots.
// Channel 10 with 10 slots is the first one left out.
TARN_STATISTICS_ADAPTER* slot_of(TARN_ENV* env, StatsState* self, std::uint32_t adapter)
{
    if ((self->rt.flags & kCollectDriver) == 0 || self->rt.adapters == nullptr) {
        return nullptr;
    }
    std::uint32_t channel = 0;
    if (TARN_FAILED(service_call(env, SVC_ROUTER_GET_CHANNEL_INDEX, adapter, &channel)) ||
        channel >= self->cards) {
        return nullptr;
    }
    return &self->rt.adapters[channel];
}

// Looks on while frames are sent. It returns success on every path, so the counting does not
// disturb the sending.
TARN_RESULT stats_on_send(TARN_ENV* env, void* context, std::uint32_t adapter,
                          TARN_FRAME_BUFFER* chain)
{
    StatsState* self = state_of(context);
    if (self == nullptr || chain == nullptr || (chain->flags & TARN_FRAME_FLAG_TX_STAMP) != 0) {
        return TARN_S_OK;
    }
    TARN_STATISTICS_ADAPTER* slot = slot_of(env, self, adapter);
    if (slot == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t frames = 0;
    const std::uint32_t length = chain_length(chain, &frames);
    // Ethernet pads a short frame to 60 bytes before its check sequence, so a chain of 42 bytes is
    // counted as 60.
    slot->tx_bytes += length < 60 ? 60 : length;
    slot->tx_packets += frames;
    return TARN_S_OK;
}

// The receiving counterpart of stats_on_send. The lengths are taken as they arrived, without a
// lower bound, and chains with one of the masked flags are left out.
TARN_RESULT stats_on_received(TARN_ENV* env, void* context, std::uint32_t adapter,
                              TARN_FRAME_BUFFER* chain)
{
    StatsState* self = state_of(context);
    if (self == nullptr || chain == nullptr || (chain->flags & (0xA8u | 0x200u)) != 0) {
        return TARN_S_OK;
    }
    TARN_STATISTICS_ADAPTER* slot = slot_of(env, self, adapter);
    if (slot == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t frames = 0;
    slot->rx_bytes += chain_length(chain, &frames);
    slot->rx_packets += frames;
    return TARN_S_OK;
}

// Applies one event to one cyclic record. The times are read when the event is handled on RT, not
// taken from the event itself, so delays in delivery are part of what is measured.
void count_cyclic(TARN_ENV* env, StatsState* self, StatsCyclic& c, TARN_EVENT_CODE base,
                  std::uint32_t times)
{
    if ((self->rt.flags & kCollectRt) == 0) {
        return;
    }
    if (base == kCodeStart) {
        const std::uint64_t now = monotonic_ns();
        if (c.window != 0 && c.expected != 0) {
            // The distance is taken in both directions because a start can come early or late.
            // With a start expected at 5000 and a window of 300, starts at 4600 and at 5400 are
            // both reported, one at 5200 is not.
            const std::uint64_t distance = now > c.expected ? now - c.expected : c.expected - now;
            if (distance > c.window) {
                raise(env, kEventSyncWindow | (c.index & 0xFFu) << 8, c.starts,
                      static_cast<std::uint32_t>(c.cycle_time), static_cast<std::uint32_t>(now));
            }
        }
        ++c.starts;
        // Counted from the actual start, so one late start moves the expectation for the next and
        // does not make all the following ones late.
        c.expected = now + c.cycle_time;
        // The response time of a cycle is known at the next start: with a start at 1000,
        // completion at 1400 and the next start at 2000, the response is 400 and the period 1000.
        // It has to be worked out before the timing update overwrites last_start.
        std::uint64_t response = 0;
        if (c.completion != 0) {
            // A completion older than the last start does not belong to that cycle. Subtracting
            // would wrap to a huge number, so both measures are skipped, and last_start at 0 makes
            // the update begin afresh.
            if (c.completion < c.timing.last_start) {
                c.timing.last_start = 0; // this period is not measured
            } else {
                response = c.completion - c.timing.last_start;
            }
        }
        statistics_timing_update(&c.timing, now, response);
        // Used up, so a cycle without a completion event does not count the old one again.
        c.completion = 0;
    } else if (base == kCodeDone) {
        // Just noted here; the next start turns it into a response time.
        c.completion = monotonic_ns();
    } else if (base == kCodeSendFailed) {
        c.send_errors += times;
    } else if (base == kCodeReceiveFailed) {
        c.receive_errors += times;
    } else if (base == kCodeWrongWkc) {
        c.wrong_wkc += times;
    }
}

// Finds out what an event code stands for and adds it up. Without cyclic records, as before a load
// or after RT let go of the configuration, events are dropped.
void count(TARN_ENV* env, StatsState* self, TARN_EVENT_CODE code, std::uint32_t times)
{
    StatsConfig& config = self->rt.config;
    const TARN_EVENT_CODE plain = code & 0x7FFFFFFu;
    if (config.cyclic_count == 0) {
        return;
    }
    // The scheduler's codes belong to no cyclic task, so they are settled before bits 8 to 15 are
    // read as an index.
    if (plain == (kCodeParse & kEventMask) || plain == (kCodeSend & kEventMask) ||
        plain == (kCodeReceive & kEventMask)) {
        if ((self->rt.flags & kCollectRt) == 0) {
            return;
        }
        if (plain == (kCodeParse & kEventMask)) {
            self->rt.parse_errors += times;
        } else if (plain == (kCodeSend & kEventMask)) {
            self->rt.send_errors += times;
        } else {
            self->rt.recv_errors += times;
        }
        return;
    }
    // Splits a code into the task and the kind of event: 0x48160302 is 0x00160302 without its top
    // bits, which gives index 3 and base 0x00160002, the cyclic start.
    const std::uint32_t index = (plain >> 8) & 0xFFu;
    const TARN_EVENT_CODE base = plain & ~0xFF00u;
    // The index comes from the event and may lie past the records that were made, so it is checked
    // before it selects one.
    if (index >= config.cyclic_count) {
        return;
    }
    for (TARN_EVENT_CODE known :
         {kCodeStart, kCodeDone, kCodeSendFailed, kCodeReceiveFailed, kCodeWrongWkc}) {
        if ((known & kEventMask) == base) {
            count_cyclic(env, self, config.cyclics[index], known, times);
            return;
        }
    }
}

TARN_RESULT stats_task_on_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* buffer = reinterpret_cast<DeliveryBuffer*>(argument);
    StatsState* self = buffer->state;
    // Copied out, because the buffer may receive the next event as soon as its node has been given
    // back to the client.
    const TARN_EVENT event = buffer->event;
    if (self->rt.closing != 0) {
        return TARN_S_OK; // the client is leaving: its nodes are not handed back
    }
    if ((event.code & kEventMask) == (TARN_EVENT_REPEATED & kEventMask)) {
        // Events of one cause raised once in an interval: the ones not raised, counted.
        count(env, self, event.p1, event.p2);
    } else {
        count(env, self, event.code, 1);
    }
    // The node that brought this event is spent, so a new one is made on the same buffer and given
    // to the client. This comes after the counting and keeps the number of deliveries that can
    // wait at the same time.
    TARN_TASK_NODE* node = nullptr;
    TARN_RESULT result = service_call(env, SVC_TASK_CREATE_LOCAL, &kEventDesc, argument, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, self->client, node);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_TASK_FREE_NODE, node);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Configuration load and unload (master), and the hand-over to RT

struct VariableLine {
    const char* suffix;
    TARN_DATA_TYPE type;
    std::uint32_t bits;
    std::uint32_t offset; // bits from the block's start
};

// The .All entry spans the whole record, and the entries after it divide the same 480 bits: the
// last one starts at 448 and is 32 long. The table has to match store_timing.
constexpr VariableLine kCyclicParts[] = {
    {".All", TARN_DATA_TYPE_UNKNOWN, 480, 0},
    {".Min", TARN_DATA_TYPE_ULINT, 64, 0},
    {".Max", TARN_DATA_TYPE_ULINT, 64, 64},
    {".Avg", TARN_DATA_TYPE_ULINT, 64, 128},
    {".ResponseMin", TARN_DATA_TYPE_ULINT, 64, 192},
    {".ResponseMax", TARN_DATA_TYPE_ULINT, 64, 256},
    {".ResponseAvg", TARN_DATA_TYPE_ULINT, 64, 320},
    {".SendErrors", TARN_DATA_TYPE_DWORD, 32, 384},
    {".ReceiveErrors", TARN_DATA_TYPE_DWORD, 32, 416},
    {".WrongWKC", TARN_DATA_TYPE_DWORD, 32, 448},
};

// The offsets match the bytes that publish() stores and stats_get reads, such as 16 bits and byte
// 2 for RxPackets.
constexpr VariableLine kAdapterParts[] = {
    {".All", TARN_DATA_TYPE_UNKNOWN, 352, 0},      {".FramesPerSecond", TARN_DATA_TYPE_WORD, 16, 0},
    {".RxPackets", TARN_DATA_TYPE_DWORD, 32, 16},  {".TxPackets", TARN_DATA_TYPE_DWORD, 32, 48},
    {".RxBytes", TARN_DATA_TYPE_DWORD, 32, 80},    {".TxBytes", TARN_DATA_TYPE_DWORD, 32, 112},
    {".RxErrors", TARN_DATA_TYPE_DWORD, 32, 144},  {".TxErrors", TARN_DATA_TYPE_DWORD, 32, 176},
    {".RxDropped", TARN_DATA_TYPE_DWORD, 32, 208}, {".TxDropped", TARN_DATA_TYPE_DWORD, 32, 240},
    {".Multicast", TARN_DATA_TYPE_DWORD, 32, 272}, {".Collisions", TARN_DATA_TYPE_DWORD, 32, 304},
};

// Here the suffix field holds the full name, since these variables exist once and are added
// without a prefix or number.
constexpr VariableLine kHead[] = {
    {"Statistics.Status", TARN_DATA_TYPE_DWORD, 32, 0},
    {"Statistics.SendErrors", TARN_DATA_TYPE_DWORD, 32, 32},
    {"Statistics.RecvErrors", TARN_DATA_TYPE_DWORD, 32, 64},
    {"Statistics.ParseErrors", TARN_DATA_TYPE_DWORD, 32, 96},
    {"Statistics.BusLoad", TARN_DATA_TYPE_DWORD, 32, 128},
    {"Statistics.CPUUsage", TARN_DATA_TYPE_DWORD, 32, 160},
};

// Registers one variable and reports a failure as an event, so a caller may ignore the result and
// carry on with the next.
TARN_RESULT add_variable(TARN_ENV* env, const char* name, std::uint8_t direction,
                         const VariableLine& line, std::uint32_t base_bits)
{
    const TARN_RESULT result = service_call(env, SVC_PIVARS_ADD, name, direction, line.type,
                                            line.bits, base_bits + line.offset);
    if (TARN_FAILED(result)) {
        raise(env, kEventVariableFailed, result);
    }
    return result;
}

template <std::size_t N>
TARN_RESULT add_indexed(TARN_ENV* env, const char* prefix, std::uint32_t n,
                        const VariableLine (&lines)[N], std::uint32_t base_bits)
{
    TARN_RESULT first = TARN_S_OK;
    for (const VariableLine& line : lines) {
        char name[96];
        // Builds names like Statistics.Cyclic.3.Min from the prefix, the number and the suffix.
        std::snprintf(name, sizeof(name), "%s%u%s", prefix, static_cast<unsigned>(n), line.suffix);
        const TARN_RESULT result = add_variable(env, name, TARN_PI_VARIABLE_INPUT, line, base_bits);
        // Keeps the first failure but goes on with the remaining lines, so one refused variable
        // does not hide the others.
        if (TARN_FAILED(result) && TARN_SUCCEEDED(first)) {
            first = result;
        }
    }
    return first;
}

// Creates an area client and maps it to a range given in bits. The caller gets either a mapped
// client or null with the error: one that could not be mapped is destroyed here.
TARN_RESULT make_client(TARN_ENV* env, std::uint32_t flags, std::uint32_t bit_offset,
                        std::uint32_t bits, TARN_SYNC_QUEUE* queue, TARN_PI_AREA_CLIENT** client)
{
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, client, flags);
    if (TARN_FAILED(result)) {
        *client = nullptr;
        return result;
    }
    result = service_call(env, SVC_PI_AREA_CLIENT_MAP, *client, bit_offset, bits, queue,
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_FAILED(result)) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, *client, queue,
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        *client = nullptr;
    }
    return result;
}

// Sets the pointer to null afterwards, so the clean-up paths can call it for clients that were not
// made or are gone already.
void destroy_client(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_PI_AREA_CLIENT** client)
{
    if (*client != nullptr) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, *client, queue,
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        *client = nullptr;
    }
}

// The blocks, the variables, the writer and Control's reader; Control starts with the flags.
TARN_RESULT make_variables(TARN_ENV* env, StatsState* self, TARN_SYNC_QUEUE* queue)
{
    StatsConfig& config = self->config;
    config.block_bytes = TARN_STATISTICS_HEAD_BYTES +
                         config.cyclic_count * TARN_STATISTICS_CYCLIC_BYTES +
                         self->cards * TARN_STATISTICS_ADAPTER_BYTES;
    config.block = static_cast<std::uint8_t*>(env_alloc_zeroed(env, config.block_bytes));
    if (config.block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Reserves the range for the counters in the inputs area and four bytes for Control in the
    // outputs area. Both offsets come back in bytes, while variables and clients want bits, hence
    // the factor 8 below.
    TARN_RESULT result =
        service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_INPUTS, 0u, config.block_bytes,
                     &config.block_offset, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_OUTPUTS, 0u, 4u,
                         &config.control_offset, queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    if (TARN_FAILED(result)) {
        raise(env, kEventVariableFailed, result);
        return result;
    }
    const std::uint32_t base = config.block_offset * 8;
    const std::uint32_t control = config.control_offset * 8;
    // A variable that cannot be registered is reported and left out; the others still count.
    add_variable(env, "Statistics.Control", TARN_PI_VARIABLE_OUTPUT,
                 {"", TARN_DATA_TYPE_DWORD, 32, 0}, control);
    // The two flags lie on bit 0 and bit 1 of the same word as Control, so an application can
    // switch one part without writing the whole word.
    add_variable(env, "Statistics.CollectRt", TARN_PI_VARIABLE_OUTPUT,
                 {"", TARN_DATA_TYPE_BOOL, 1, 0}, control);
    add_variable(env, "Statistics.CollectDriver", TARN_PI_VARIABLE_OUTPUT,
                 {"", TARN_DATA_TYPE_BOOL, 1, 1}, control);
    for (const VariableLine& line : kHead) {
        add_variable(env, line.suffix, TARN_PI_VARIABLE_INPUT, line, base);
    }
    for (std::uint32_t c = 0; c < config.cyclic_count; ++c) {
        add_indexed(env, "Statistics.Cyclic.", c, kCyclicParts,
                    base + (TARN_STATISTICS_HEAD_BYTES + c * TARN_STATISTICS_CYCLIC_BYTES) * 8);
    }
    for (std::uint32_t n = 0; n < self->cards; ++n) {
        add_indexed(env, "Statistics.Adapter.", n, kAdapterParts,
                    base + (TARN_STATISTICS_HEAD_BYTES +
                            config.cyclic_count * TARN_STATISTICS_CYCLIC_BYTES +
                            n * TARN_STATISTICS_ADAPTER_BYTES) *
                               8);
    }
    result = make_client(env, TARN_PI_CLIENT_WRITER | TARN_PI_AREA_INPUTS, base,
                         config.block_bytes * 8, queue, &config.writer);
    if (TARN_SUCCEEDED(result)) {
        result = make_client(env, TARN_PI_CLIENT_READER | TARN_PI_AREA_OUTPUTS, control, 32, queue,
                             &config.control);
    }
    if (TARN_SUCCEEDED(result)) {
        // Control starts as the flags the settings give; Status echoes it from the first
        // publication on.
        TARN_PI_AREA_CLIENT* initial = nullptr;
        result = make_client(env, TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS, control, 32, queue,
                             &initial);
        if (TARN_SUCCEEDED(result)) {
            // A short-lived writer puts the flags into Control. This happens before the trigger
            // exists, so the module's own write does not count as a switch.
            std::uint8_t word[4];
            tarn::base::store_u32(word, self->initial_flags);
            result = service_call(env, SVC_PI_READ_ATTACHED, initial, static_cast<void*>(word));
            destroy_client(env, queue, &initial);
        }
        tarn::base::store_u32(config.block, self->initial_flags);
    }
    if (TARN_SUCCEEDED(result)) {
        // The node has to exist before the trigger that is to post it. Null is kept in the fields
        // on a failure, which drop_config relies on.
        result = service_call(env, SVC_TASK_CREATE, &kControlDesc, argument_of(self),
                              &config.trigger_node, TARN_EXECUTOR_RT);
        if (TARN_FAILED(result)) {
            config.trigger_node = nullptr;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_TRIGGER_CREATE, TARN_PI_AREA_OUTPUTS, control,
                              config.trigger_node, &config.trigger);
        if (TARN_FAILED(result)) {
            config.trigger = nullptr;
        }
    }
    if (TARN_FAILED(result)) {
        raise(env, kEventListenerFailed, result);
    }
    return result;
}

// One client for the events of every cyclic task (their index in bits 8 to 15 left out of the
// filters) and of the frame scheduler, delivered on RT, for the master's whole life.
TARN_RESULT make_events_client(TARN_ENV* env, StatsState* self)
{
    // At least one buffer is made even if the setting is 0, since without a delivery node no event
    // could arrive.
    self->buffer_count = self->eh_capacity != 0 ? self->eh_capacity : 1;
    self->buffers = static_cast<DeliveryBuffer*>(
        env_alloc_zeroed(env, sizeof(DeliveryBuffer) * self->buffer_count));
    if (self->buffers == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &self->client);
    if (TARN_FAILED(result)) {
        self->client = nullptr;
        return result;
    }
    // The results are chained: after the first failure the filters and nodes that follow are
    // skipped, and the clean-up at the end sees that first error.
    result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, self->client, self->buffer_count);
    const auto add = [&](TARN_EVENT_CODE code, std::uint32_t mask) {
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, self->client, code, mask);
        }
    };
    for (TARN_EVENT_CODE code :
         {kCodeStart, kCodeDone, kCodeSendFailed, kCodeReceiveFailed, kCodeWrongWkc}) {
        // The mask leaves bits 8 to 15 out, so one filter matches a code for each cyclic task:
        // 0x48160302 passes the filter for 0x48160002.
        add(code, kEventMask & ~0xFF00u);
    }
    for (TARN_EVENT_CODE code : {kCodeParse, kCodeSend, kCodeReceive}) {
        add(code, kEventMask);
    }
    // The counts carry the counted code's severity, whichever it is.
    add(TARN_EVENT_REPEATED | 0xF0000000u, kEventMask);
    for (std::uint32_t i = 0; i < self->buffer_count && TARN_SUCCEEDED(result); ++i) {
        self->buffers[i] = DeliveryBuffer{{}, self};
        TARN_TASK_NODE* node = nullptr;
        // The node's argument is the address of its own buffer, which ties the two together for
        // the event's delivery. Ownership passes to the client when the node is added; if that
        // fails, it is freed here.
        result = service_call(env, SVC_TASK_CREATE, &kEventDesc,
                              reinterpret_cast<std::uintptr_t>(&self->buffers[i]), &node,
                              TARN_EXECUTOR_RT);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, self->client, node);
            if (TARN_FAILED(result)) {
                service_call(env, SVC_TASK_FREE_NODE, node);
            }
        }
    }
    // The client is destroyed, but the buffers stay with the state and are freed in
    // stats_state_fini.
    if (TARN_FAILED(result)) {
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, self->client);
        self->client = nullptr;
        raise(env, kEventSubscribeFailed, result);
    }
    return result;
}

// What a failed load made goes again (nothing of it reached RT).
void drop_config(TARN_ENV* env, StatsState* self, TARN_SYNC_QUEUE* queue)
{
    StatsConfig& config = self->config;
    // The trigger goes before its node, as it still refers to it. The clients follow, then the
    // memory. As RT has no copy yet, the node can be freed from here.
    if (config.trigger != nullptr) {
        service_call(env, SVC_PI_TRIGGER_DESTROY, config.trigger, queue,
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    if (config.trigger_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, config.trigger_node);
    }
    destroy_client(env, queue, &config.writer);
    destroy_client(env, queue, &config.control);
    free_config(env, &config);
}

TARN_RESULT stats_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST**)
{
    StatsState* self = state_of(context);
    if (self->adapters_made == nullptr || self->loaded != 0) {
        return TARN_S_OK;
    }
    std::uint32_t count = 0;
    // A failing service counts as no cyclic tasks; the head and the adapters are still published
    // then.
    if (TARN_FAILED(service_call(env, SVC_PIUPDATE_GET_CYCLIC_COUNT, &count))) {
        count = 0;
    }
    StatsConfig& config = self->config;
    config.cyclic_count = count < kMaxCyclics ? count : kMaxCyclics;
    if (config.cyclic_count != 0) {
        config.cyclics = static_cast<StatsCyclic*>(
            env_alloc_zeroed(env, sizeof(StatsCyclic) * config.cyclic_count));
        if (config.cyclics == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        for (std::uint32_t c = 0; c < config.cyclic_count; ++c) {
            // The records come zeroed, so the index is the one field that needs a value now. The
            // window and cycle time follow at the cyclic start.
            config.cyclics[c].index = c;
        }
    }
    const TARN_RESULT result = make_variables(env, self, queue);
    if (result == TARN_E_NOT_IMPLEMENTED) {
        drop_config(env, self, queue); // a library without a process image: nothing to publish
        return TARN_S_OK;
    }
    if (TARN_FAILED(result)) {
        drop_config(env, self, queue);
        return result;
    }
    // RT takes the records with its next pass; until then nothing of them is published.
    self->loaded = 1;
    return service_call(env, SVC_TASK_POST, &kGoLiveRtDesc, argument_of(self), TARN_EXECUTOR_RT);
}

// RT copies the struct of pointers and from here on writes the records and the block. The
// publication at once makes Status and the values appear without waiting for the timer.
TARN_RESULT stats_task_go_live_rt(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    self->rt.config = self->config;
    publish(env, self, true, true);
    return TARN_S_OK;
}

// Releases a request from its own completion. The context is the request itself, so whoever fires
// the completion needs no further release.
TARN_RESULT release_on_fire(TARN_ENV* env, std::uintptr_t context)
{
    service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
    return TARN_S_OK;
}

// A request on the queue whose completion runs the task; released when its completion fires.
TARN_RESULT make_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue, const TARN_TASK_DESC* task,
                         std::uintptr_t argument, TARN_ASYNC_REQUEST** made)
{
    TARN_SYNC_QUEUE* on = queue;
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &on, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_ASYNCREQ_SET_COMPLETION, request, release_on_fire,
                          reinterpret_cast<std::uintptr_t>(request),
                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, task, argument);
    }
    // On a failure nothing has been handed out, so the request is released here and made keeps its
    // old value. On success the receiver has to see to it that it is completed and fired, or
    // release it.
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return result;
    }
    *made = request;
    return TARN_S_OK;
}

// The result of what a stage waited for; its completion fired, which releases it.
TARN_RESULT take_waiting(TARN_ENV* env, StatsState* self)
{
    TARN_ASYNC_REQUEST* request = self->waiting;
    if (request == nullptr) {
        return TARN_S_OK;
    }
    self->waiting = nullptr;
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(request, &result);
    asyncreq_fire_completion(env, request);
    return result;
}

// The unload: the events client leaves, RT lets go of the records, then the master frees them.
TARN_RESULT stats_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request)
{
    StatsState* self = state_of(context);
    if (self->loaded == 0) {
        return TARN_S_OK;
    }
    // The stage and the queue have to be set before the task is started, since it may run straight
    // away and reads both.
    self->unload_stage = 0;
    self->unload_queue = queue;
    return run_behind(env, queue, request, &kUnloadDesc, self, &self->unload_request);
}

// Runs twice in the usual case. The first pass destroys the trigger, posts stats_task_go_dead and
// returns at stage 2; RT then completes the waiting request, whose task is this one again. The
// second pass skips both stages, frees the clients and the memory and completes the caller's
// request.
TARN_RESULT stats_task_unload_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    StatsConfig& config = self->config;
    TARN_SYNC_QUEUE* queue = self->unload_queue;
    const TARN_RESULT waited = take_waiting(env, self);
    if (TARN_FAILED(waited)) {
        raise(env, 0x10230004, waited);
    }
    if (self->unload_stage == 0) {
        self->unload_stage = 1;
        // The trigger goes first, so that no switch is posted behind RT's hand-back.
        if (config.trigger != nullptr) {
            service_call(env, SVC_PI_TRIGGER_DESTROY, config.trigger, queue,
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            config.trigger = nullptr;
        }
    }
    if (self->unload_stage == 1) {
        self->unload_stage = 2;
        // Behind every delivery and switch already queued on RT.
        if (TARN_SUCCEEDED(make_request(env, queue, &kUnloadDesc, argument, &self->waiting))) {
            // The request is already stored in waiting when the task is posted, so RT finds it
            // however soon it runs.
            if (TARN_SUCCEEDED(
                    service_call(env, SVC_TASK_POST, &kGoDeadDesc, argument, TARN_EXECUTOR_RT))) {
                return TARN_S_OK;
            }
            TARN_ASYNC_REQUEST* unused = self->waiting;
            self->waiting = nullptr;
            service_call(env, SVC_ASYNCREQ_RELEASE, unused);
            // No RT runs any more: nothing of it can still touch the records.
            self->rt.config = {};
            if (config.trigger_node != nullptr) {
                service_call(env, SVC_TASK_FREE_NODE, config.trigger_node);
            }
        }
    }
    destroy_client(env, queue, &config.writer);
    destroy_client(env, queue, &config.control);
    config.trigger_node = nullptr; // freed where it runs
    free_config(env, &config);
    // Cleared after the memory is gone, which allows the next load to build a new configuration in
    // the same struct.
    self->loaded = 0;
    complete(env, &self->unload_request, TARN_S_OK);
    return TARN_S_OK;
}

// RT gives the configuration back. With its copy zeroed, publish() finds no writer and count() no
// records, so the timer and the events client can live on. Completing the waiting request comes
// last, as the unload may free the memory as soon as it sees it.
TARN_RESULT stats_task_go_dead(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    StatsState* self = state_of(argument);
    if (self->rt.config.trigger_node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, self->rt.config.trigger_node);
    }
    self->rt.config = {};
    if (self->waiting != nullptr) {
        asyncreq_complete(env, self->waiting, TARN_S_OK);
    }
    return TARN_S_OK;
}

// Prepares the timing settings for a run on the master's side and lets RT take them over with one
// task. RT does not use the next-fields before that task, so they can be written here.
TARN_RESULT stats_on_cyclic_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                  TARN_ASYNC_REQUEST**)
{
    StatsState* self = state_of(context);
    if (self->adapters_made == nullptr) {
        return TARN_S_OK;
    }
    std::uint64_t cycle = 0;
    const TARN_RESULT result = service_call(env, SVC_MASTER_GET_CYCLE_TIME, &cycle);
    if (TARN_FAILED(result)) {
        return result;
    }
    self->master_cycle_us_next = static_cast<std::uint32_t>(cycle / 1000);
    for (std::uint32_t c = 0; c < self->config.cyclic_count; ++c) {
        StatsCyclic& record = self->config.cyclics[c];
        std::uint64_t time = 0;
        service_call(env, SVC_PIUPDATE_GET_CYCLE_TIME, c, &time);
        record.cycle_next = time;
        // Worked out per task, because a window given in percent depends on that task's own cycle
        // time.
        record.window_next = statistics_sync_window(self->sync_window, time);
    }
    return service_call(env, SVC_TASK_POST, &kCyclicStartDesc, argument_of(self), TARN_EXECUTOR_RT);
}

TARN_RESULT stats_on_cyclic_stop(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                 TARN_ASYNC_REQUEST**)
{
    StatsState* self = state_of(context);
    if (self->adapters_made == nullptr) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_TASK_POST, &kCyclicStopDesc, argument_of(self), TARN_EXECUTOR_RT);
}

// ---------------------------------------------------------------------------------------------
// The exports (master)

// A reader of a variable's range, read once.
TARN_RESULT read_range(TARN_ENV* env, std::uint32_t area, std::uint32_t bit_offset,
                       std::uint32_t bytes, std::uint8_t* out)
{
    TARN_PI_AREA_CLIENT* reader = nullptr;
    TARN_RESULT result =
        make_client(env, TARN_PI_CLIENT_READER | area, bit_offset, bytes * 8, nullptr, &reader);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(out));
        destroy_client(env, nullptr, &reader);
    }
    return result;
}

// Writes one 32-bit word into the outputs area. For Control this fires the trigger as a write by
// the application would.
TARN_RESULT write_word(TARN_ENV* env, std::uint32_t bit_offset, std::uint32_t value)
{
    TARN_PI_AREA_CLIENT* writer = nullptr;
    TARN_RESULT result = make_client(env, TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS, bit_offset,
                                     32, nullptr, &writer);
    if (TARN_SUCCEEDED(result)) {
        std::uint8_t word[4];
        tarn::base::store_u32(word, value);
        result = service_call(env, SVC_PI_READ_ATTACHED, writer, static_cast<void*>(word));
        destroy_client(env, nullptr, &writer);
    }
    return result;
}

TARN_RESULT stats_get(TARN_ENV* env, void* context, TARN_STATISTICS* record)
{
    StatsState* self = state_of(context);
    if (record == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Zeroed before the checks that follow, so a failing call leaves zeros and not old values. It
    // is also the base for the sums over the adapters.
    std::memset(record, 0, sizeof(*record));
    TARN_PI_VARIABLE_INFO_EX info{};
    for (const char* name :
         {"Statistics.Cyclic.0.All", "Statistics.SendErrors", "Statistics.RecvErrors",
          "Statistics.ParseErrors", "Statistics.BusLoad", "Statistics.Status"}) {
        // Just the existence of the variables matters here, the info is not used. A name that
        // cannot be found ends the call with the lookup's result.
        const TARN_RESULT found = service_call(env, SVC_PIVARS_GET_VARIABLE_EX, name, &info);
        if (TARN_FAILED(found)) {
            return found;
        }
    }
    const StatsConfig& config = self->config;
    if (config.block == nullptr) {
        return TARN_E_NOT_CONFIGURED;
    }
    // The values are read from the process image into a buffer of their own, because RT may be
    // writing config.block at the same moment.
    auto* bytes = static_cast<std::uint8_t*>(env_alloc_zeroed(env, config.block_bytes));
    if (bytes == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_RESULT result =
        read_range(env, TARN_PI_AREA_INPUTS, config.block_offset * 8, config.block_bytes, bytes);
    if (TARN_SUCCEEDED(result)) {
        using tarn::base::load_u16;
        using tarn::base::load_u32;
        using tarn::base::load_u64;
        const std::uint32_t status = load_u32(bytes + 0);
        record->SendErrors = load_u32(bytes + 4);
        record->RecvErrors = load_u32(bytes + 8);
        record->ParseErrors = load_u32(bytes + 12);
        record->BusLoad = load_u32(bytes + 16);
        record->CPUUsage = load_u32(bytes + 20);
        // The cycle values come from the first cyclic task and need the RT part to be on. They are
        // stored in nanoseconds and reported in microseconds: 1000500 becomes 1000. The deviation
        // may be negative: an average of 998 with a cycle time of 1000 gives -2.
        if ((status & kCollectRt) != 0 && config.cyclic_count != 0) {
            const std::uint8_t* c = bytes + TARN_STATISTICS_HEAD_BYTES;
            record->CycleMin = static_cast<std::uint32_t>(load_u64(c + 0) / 1000);
            record->CycleMax = static_cast<std::uint32_t>(load_u64(c + 8) / 1000);
            record->CycleAvg = static_cast<std::uint32_t>(load_u64(c + 16) / 1000);
            record->ResponseAvg = static_cast<std::uint32_t>(load_u64(c + 40) / 1000);
            record->WrongWKC = load_u32(c + 56);
            // The master's cycle time of the last cyclic start.
            record->CycleAvgDeviation =
                static_cast<std::int32_t>(record->CycleAvg - self->master_cycle_us_next);
        }
        // The record has one set of adapter fields, so the slots are added up; unused slots add
        // zero.
        for (std::uint32_t n = 0; n < self->cards; ++n) {
            const std::uint8_t* a = bytes + TARN_STATISTICS_HEAD_BYTES +
                                    config.cyclic_count * TARN_STATISTICS_CYCLIC_BYTES +
                                    n * TARN_STATISTICS_ADAPTER_BYTES;
            record->FramesPerSecond =
                static_cast<std::uint16_t>(record->FramesPerSecond + load_u16(a + 0));
            record->RxPackets += load_u32(a + 2);
            record->TxPackets += load_u32(a + 6);
            record->RxBytes += load_u32(a + 10);
            record->TxBytes += load_u32(a + 14);
            record->RxErrors += load_u32(a + 18);
            record->TxErrors += load_u32(a + 22);
            record->RxDropped += load_u32(a + 26);
            record->TxDropped += load_u32(a + 30);
            record->Multicast += load_u32(a + 34);
            record->Collisions += load_u32(a + 38);
        }
    }
    env_free(env, bytes);
    return result;
}

// Writes Control and waits, within the bound, until Status reads the same.
TARN_RESULT switch_and_wait(TARN_ENV* env, const TARN_PI_VARIABLE_INFO_EX& control,
                            const TARN_PI_VARIABLE_INFO_EX& status, std::uint32_t value)
{
    // The write fires the trigger, stats_task_control takes the word on RT, and its clear
    // publishes Status. The loop watches for that echo, so a success means that RT has applied the
    // switch.
    TARN_RESULT result = write_word(env, control.bit_offset, value);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t waited = 0;; ++waited) {
        std::uint8_t word[4] = {};
        result = read_range(env, TARN_PI_AREA_INPUTS, status.bit_offset, 4, word);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (tarn::base::load_u32(word) == value) {
            return TARN_S_OK;
        }
        // Tested after the read, so Status is looked at once more after the last sleep. The
        // calling thread is blocked for up to about two seconds.
        if (waited >= kResetWaitMs) {
            return TARN_E_CALL_TIMEOUT;
        }
        TarnSleepMs(1);
    }
}

TARN_RESULT stats_reset(TARN_ENV* env, void*)
{
    TARN_PI_VARIABLE_INFO_EX control{};
    TARN_PI_VARIABLE_INFO_EX status{};
    // Without the variables there is nothing to reset, which counts as success.
    if (TARN_FAILED(
            service_call(env, SVC_PIVARS_GET_VARIABLE_EX, "Statistics.Control", &control)) ||
        TARN_FAILED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX, "Statistics.Status", &status))) {
        return TARN_S_OK;
    }
    std::uint8_t word[4] = {};
    TARN_RESULT result = read_range(env, TARN_PI_AREA_OUTPUTS, control.bit_offset, 4, word);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t value = tarn::base::load_u32(word);
    // Switches the parts off and back on, as each switch makes RT clear the counts. A Control of 3
    // goes to 0 and then to 3 again, and bits outside the two parts are kept. Waiting in between
    // matters: RT reads the current word, and two quick writes could look like no change.
    result = switch_and_wait(env, control, status, value & ~kParts);
    if (TARN_SUCCEEDED(result)) {
        result = switch_and_wait(env, control, status, value);
    }
    return result;
}

} // namespace

// Hands the table to the registrar, through which the hooks, services and tasks above are reached.
TARN_RESULT statistics_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_STATISTICS, kRegistrations,
                                  std::size(kRegistrations));
}
