// The configuration load of the cyclic model: the laid-out frames become images in the process
// image (the generated region's blocks, the "Task." variables, the area clients, the templates and
// the frame-image variables), and the release that takes them down again. The services that work
// on the images stand here too.
//
// The load is a step job behind the configurator's request. The process image finishes its block
// and client work before it returns, so only the variables' job can make the load wait. A failed
// step ends the load with its error after its event; what it had made is taken down by the
// release that comes before the next configuration is read.
#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "pktdrv/pktdrv.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate.h"
#include "process/vars/pivars_services.h"
#include "process/watchdog/watchdog_services.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_datatype.h"

#include <cstdio>
#include <cstring>

namespace {

using tarn::base::store_u16;
using tarn::base::store_u32;

// Sizes on the wire, in bytes. The frame-image variables further down spell the same sizes in
// bits: 128 for the frame header's 16 bytes and 80 for the 10-byte datagram header. The overhead
// is that header plus the 2-byte working counter, 12 bytes in all. Both spellings have to change
// together.
constexpr std::uint32_t FRAME_HEADER_SIZE = tarn::base::FRAME_HEADER_SIZE;
constexpr std::uint32_t DATAGRAM_HEADER_SIZE = tarn::base::DATAGRAM_HEADER_SIZE;
constexpr std::uint32_t DATAGRAM_OVERHEAD = tarn::base::DATAGRAM_OVERHEAD;

// Indexed by kPiupdateInputs and kPiupdateOutputs, so the order of the entries has to follow the
// values of those two constants.
constexpr std::uint32_t kAreaFlags[] = {TARN_PI_AREA_INPUTS, TARN_PI_AREA_OUTPUTS};
constexpr std::uint32_t kAreas[] = {kPiupdateInputs, kPiupdateOutputs};
// Writers of default data (watchdogs) and of the accepted working counters, over the data.
constexpr std::uint32_t kDefaultsPriority = 71;
// The EtherCAT command LRW, which writes and reads in one datagram. It is no pure write, yet it
// carries outputs, so piupdate_write_frame_outputs has to name it separately.
constexpr std::uint8_t kLrw = 12;

// Given both to the start of the load job and to its continuation, so that a resumed load runs
// under the same description as one that waits for the first time.
const TARN_TASK_DESC kContinueDesc = {TARN_EXECUTOR_ANY, 0x4000, 0,
                                      SVC_PIUPDATE_JOB_CONTINUE_LOAD.id};
const TARN_TASK_DESC kReleaseDesc = {TARN_EXECUTOR_ANY, 0x2000, 0, SVC_PIUPDATE_JOB_RELEASE.id};
// Pinned to the RT executor. The task's argument is the request that the load waits on, not the
// state.
const TARN_TASK_DESC kApplyDefaultsDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                           SVC_PIUPDATE_JOB_APPLY_DEFAULTS.id};
// The watchdogs of the cycle's commands: only their resets re-arm them, and they raise no event.
constexpr std::uint32_t kCommandWatchdogFlags =
    TARN_WATCHDOG_FLAG_NO_EXCHANGE_REARM | TARN_WATCHDOG_FLAG_NO_EVENT;
const TARN_TASK_DESC kRefreshDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_PIUPDATE_JOB_REFRESH_COMMAND.id};
const TARN_TASK_DESC kFreeRecordDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_PIUPDATE_JOB_FREE_RECORD.id};

// The services and the job steps get the module's state as an untyped context. This is the one
// place that casts it back.
PiupdateState* state_of(void* context)
{
    return static_cast<PiupdateState*>(context);
}

// Parameters that the caller leaves out go out as zero, so an event always has three of them.
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// Every command of the model in list order, with its task and frame.
template <typename Visit> void for_each_command(PiupdateState* state, Visit visit)
{
    // The order of this walk decides which slot of the working counter limits a command gets in
    // step_images. The next pointer is read after the visit, so a visitor must not free the
    // command it is given.
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                visit(*c, *f, *k);
            }
        }
    }
}

// A step's operation: an error ends the load, a request makes it wait.
TarnStep go_on(TARN_STEP_JOB* job, TARN_ASYNC_REQUEST** sub, TARN_RESULT result, TarnStep next)
{
    // A failure is kept in the job's result, and the empty step tells the job that nothing
    // follows.
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    // A pending result counts as a success, so it gets past the check above. The job then waits
    // for the request before it runs the next step. With any other success the next step follows
    // without a wait.
    if (result == TARN_S_PENDING && *sub != nullptr) {
        TARN_ASYNC_REQUEST* const awaited = *sub;
        *sub = nullptr;
        // The slot was emptied first: the steps share load.sub, and a request left there would be
        // taken for the next operation's own.
        stepjob_await(job, awaited);
    }
    return next;
}

// ---------------------------------------------------------------------------------------------
// Area clients

struct Piece {
    // One stretch of bits that a client maps. It says where the stretch lies in the process image,
    // how long it is and where it lands in the client's buffer. All three are bits, so callers
    // multiply their byte offsets by 8.
    std::uint32_t image_bit;
    std::uint32_t bits;
    std::uint32_t buffer_bit;
};

// A client of its own layout (custom mapping), made at once: the process image finishes the
// mapping before it returns. Pieces of no bits are left out.
TARN_RESULT make_client(TARN_ENV* env, std::uint32_t flags, std::uint32_t priority, bool passive,
                        const Piece* pieces, std::size_t count, TARN_PI_AREA_CLIENT** client)
{
    // The client is built in a local and handed out only when it is complete. After a failure the
    // caller's pointer is unchanged, so the release never meets a half-mapped client.
    TARN_PI_AREA_CLIENT* made = nullptr;
    TARN_RESULT result = service_call(env, SVC_PI_AREA_CLIENT_CREATE_PRIO, &made,
                                      flags | TARN_PI_CLIENT_CUSTOM, priority);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The first mapping that fails ends the loop, and its result is the one returned.
    for (std::size_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        // A command without data yields a data piece of length zero, so callers can list their
        // pieces without checking for it.
        if (pieces[i].bits != 0) {
            result = service_call(env, SVC_PI_AREA_CLIENT_MAP_CUSTOM, made, pieces[i].image_bit,
                                  pieces[i].bits, pieces[i].buffer_bit,
                                  static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                  static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
    }
    // The client is made passive only after all its pieces are mapped.
    if (TARN_SUCCEEDED(result) && passive) {
        result = service_call(env, SVC_PI_AREA_CLIENT_SET_PASSIVE, made, 1u);
    }
    if (TARN_FAILED(result)) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, made, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        return result;
    }
    *client = made;
    return TARN_S_OK;
}

// Takes the pointer by reference and clears it, so a second release, or one after a load that
// stopped halfway, passes over it.
void destroy_client(TARN_ENV* env, TARN_PI_AREA_CLIENT*& client)
{
    if (client != nullptr) {
        service_call(env, SVC_PI_AREA_CLIENT_DESTROY, client,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        client = nullptr;
    }
}

// Makes a reader and a writer over the same 16 header bytes of the output area. write_templates
// needs the writer. If the writer cannot be made, the reader stays in the frame until
// piupdate_release destroys it.
TARN_RESULT make_frame_header_clients(TARN_ENV* env, TARN_CYCLIC& c, TARN_CYCLIC_FRAME& f)
{
    const Piece header = {8 * f.header[kPiupdateOutputs], 8 * FRAME_HEADER_SIZE, 0};
    TARN_RESULT result = make_client(env, TARN_PI_CLIENT_READER | TARN_PI_AREA_OUTPUTS,
                                     TARN_PI_DEFAULT_PRIORITY, false, &header, 1, &f.header_reader);
    if (TARN_FAILED(result)) {
        // The last parameter tells which of the two clients failed, since both raise the same
        // event.
        raise(env, TARN_EVT_PIUPDATE_HEADER_CLIENTS, c.number, f.number, TARN_PI_CLIENT_READER);
        return result;
    }
    result = make_client(env, TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS,
                         TARN_PI_DEFAULT_PRIORITY, false, &header, 1, &f.header_writer);
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_PIUPDATE_HEADER_CLIENTS, c.number, f.number, TARN_PI_CLIENT_WRITER);
    }
    return result;
}

// Makes up to four clients for a command: a reader and a writer of its output header and counter,
// a passive writer of its input data, and a writer of its counter limits. Each one is made only if
// those before it succeeded. Clients made before a failure stay in the command for the release.
TARN_RESULT make_command_clients(TARN_ENV* env, TARN_CYCLIC& c, TARN_CYCLIC_FRAME& f,
                                 TARN_CYCLIC_COMMAND& k)
{
    // The two header pieces leave out the data between them. With the header at output byte 100
    // and 8 data bytes, the counter is at byte 118. The pieces are then bits 800 to 879 and 944 to
    // 959, and they land side by side in a 12-byte buffer. Writing a header through this client
    // therefore never touches the outputs.
    const TARN_CYCLIC_PLACE& out = k.place[kPiupdateOutputs];
    const TARN_CYCLIC_PLACE& in = k.place[kPiupdateInputs];
    // The output datagram header in bytes 0-9 and its working counter in bytes 10-11.
    const Piece header[] = {{8 * out.header, 8 * DATAGRAM_HEADER_SIZE, 0},
                            {8 * out.wkc, 16, 8 * DATAGRAM_HEADER_SIZE}};
    const Piece data = {8 * in.data, 8 * k.data_length, 0};
    // The 32 bits hold the lowest accepted counter in the first word and the highest in the
    // second. The offset comes from step_images, which has to set it before this method runs.
    const Piece range = {k.range_bit_offset, 32, 0};
    TARN_RESULT result = make_client(env, TARN_PI_CLIENT_READER | TARN_PI_AREA_OUTPUTS,
                                     TARN_PI_DEFAULT_PRIORITY, false, header, 2, &k.header_reader);
    if (TARN_SUCCEEDED(result)) {
        result = make_client(env, TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS,
                             TARN_PI_DEFAULT_PRIORITY, false, header, 2, &k.header_writer);
    }
    // A pure write brings back no input data: only a reading command stands for its inputs.
    if (TARN_SUCCEEDED(result) && !piupdate_pure_write(k.cmd)) {
        // For a pure write input_data stays null, and step_watchdogs takes that as the sign to
        // make no watchdog for the command.
        result = make_client(env, TARN_PI_CLIENT_WRITER | TARN_PI_AREA_INPUTS, kDefaultsPriority,
                             true, &data, 1, &k.input_data);
    }
    if (TARN_SUCCEEDED(result)) {
        result = make_client(env, TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS, kDefaultsPriority,
                             false, &range, 1, &k.range_writer);
    }
    // One check serves all four clients, so the event names the command but not the client that
    // failed.
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_PIUPDATE_COMMAND_CLIENTS, c.number, f.number, k.number);
    }
    return result;
}

// The whole frame in one client of each kind: in the generated layout the frame's pieces
// gathered from the region and the data's places, else the frame's run of the area.
TARN_RESULT make_frame_client(TARN_ENV* env, const PiupdateState& state, const TARN_CYCLIC_FRAME& f,
                              std::uint32_t area, std::uint32_t flags, std::uint32_t priority,
                              bool passive, TARN_PI_AREA_CLIENT** client)
{
    // Without a generated region the frame lies in the area as it does on the wire, so one piece
    // from its header over its full size covers it.
    if (state.generated == 0) {
        const Piece whole = {8 * f.header[area], 8 * f.size, 0};
        return make_client(env, flags, priority, passive, &whole, 1, client);
    }
    // One piece for the frame header and three for each command: header, data and counter. The
    // array is sized from command_count but filled by walking the list, so the two have to agree.
    const std::size_t count = 1 + 3 * std::size_t{f.command_count};
    auto* pieces = static_cast<Piece*>(env_alloc(env, count * sizeof(Piece)));
    if (pieces == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    pieces[0] = {8 * f.header[area], 8 * FRAME_HEADER_SIZE, 0};
    std::size_t n = 1;
    // Position is the running byte offset in the wire frame. With two commands of 8 and 4 data
    // bytes, the first has its header at 16, data at 26 and counter at 34. The second starts at
    // 36, with data at 46 and counter at 50, and position ends at 52. Seven pieces are filled.
    std::uint32_t position = FRAME_HEADER_SIZE;
    for (const TARN_CYCLIC_COMMAND* k = f.commands; k != nullptr; k = k->next) {
        const TARN_CYCLIC_PLACE& p = k->place[area];
        // The image side comes from the place that the layout gave each part, the buffer side from
        // the wire position. Only here do scattered parts of the region become one frame in the
        // buffer.
        pieces[n++] = {8 * p.header, 8 * DATAGRAM_HEADER_SIZE, 8 * position};
        pieces[n++] = {8 * p.data, 8 * k->data_length, 8 * (position + DATAGRAM_HEADER_SIZE)};
        pieces[n++] = {8 * p.wkc, 16, 8 * (position + DATAGRAM_HEADER_SIZE + k->data_length)};
        position += DATAGRAM_OVERHEAD + k->data_length;
    }
    const TARN_RESULT result = make_client(env, flags, priority, passive, pieces, n, client);
    // The mappings took the numbers of each piece as arguments, so the array is not needed after
    // the call, whether it succeeded or not.
    env_free(env, pieces);
    return result;
}

// Makes the three clients that see the frame as a whole: a writer that puts a received frame into
// the inputs, a reader that gathers the frame to send, and a passive writer over the outputs. The
// last one serves the frame's watchdog and also piupdate_write_frame_outputs.
TARN_RESULT make_frame_clients(TARN_ENV* env, const PiupdateState& state, TARN_CYCLIC& c,
                               TARN_CYCLIC_FRAME& f)
{
    TARN_RESULT result = make_frame_client(env, state, f, kPiupdateInputs,
                                           TARN_PI_CLIENT_WRITER | TARN_PI_AREA_INPUTS,
                                           TARN_PI_DEFAULT_PRIORITY, false, &f.frame_input);
    if (TARN_SUCCEEDED(result)) {
        result = make_frame_client(env, state, f, kPiupdateOutputs,
                                   TARN_PI_CLIENT_READER | TARN_PI_AREA_OUTPUTS,
                                   TARN_PI_DEFAULT_PRIORITY, false, &f.frame_output);
    }
    if (TARN_SUCCEEDED(result)) {
        result = make_frame_client(env, state, f, kPiupdateOutputs,
                                   TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS, kDefaultsPriority,
                                   true, &f.frame_watchdog);
    }
    // Running out of memory for the piece array arrives here as well and raises the same event as
    // a client that could not be made.
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_PIUPDATE_FRAME_CLIENTS, c.number, f.number);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The "Task." variables: one item list for the variables' job, in one block of words.

class SpecWords {
public:
    // Only borrows the block. The load state owns it, because the variables' job still reads the
    // words after this object is gone.
    explicit SpecWords(TARN_PI_VARIABLE_SPEC* words) : words_(words) {}
    // An item is two words, a tag and its value. Where the value is a pointer, only the address is
    // stored, so its target has to live until the variables' job is done.
    const TARN_PI_VARIABLE_SPEC* item(std::uint32_t tag, std::uintptr_t value)
    {
        TARN_PI_VARIABLE_SPEC* at = take(2);
        at[0] = tag;
        at[1] = value;
        return at;
    }
    // A list of the items, ended by a null word.
    template <std::size_t N>
    const TARN_PI_VARIABLE_SPEC* list(std::uint32_t tag, const TARN_PI_VARIABLE_SPEC* (&items)[N],
                                      std::size_t count)
    {
        // The two extra words are the tag in front and the null word at the end. A list of 10
        // items takes 12 words.
        TARN_PI_VARIABLE_SPEC* at = take(static_cast<std::uint32_t>(count) + 2);
        at[0] = tag | TARN_PI_SPEC_LIST;
        for (std::size_t i = 0; i < count; ++i) {
            // The list holds the addresses of its items, not copies, so the block must not move
            // once words have been taken from it.
            at[1 + i] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(items[i]);
        }
        at[1 + count] = 0;
        return at;
    }
    // The top list: its words are filled by the caller.
    TARN_PI_VARIABLE_SPEC* reserve(std::uint32_t count) { return take(count); }

private:
    // The block is sized for every entry (kEntryWords each): taking never runs past it.
    TARN_PI_VARIABLE_SPEC* take(std::uint32_t count)
    {
        // Words are handed out one after the other and never given back, so addresses already
        // given out stay good. There is no bounds check, so a larger entry needs a larger
        // kEntryWords.
        TARN_PI_VARIABLE_SPEC* at = words_ + used_;
        used_ += count;
        return at;
    }
    TARN_PI_VARIABLE_SPEC* words_;
    std::uint32_t used_ = 0;
};

// Words of one variable entry and its items, at most.
constexpr std::uint32_t kEntryWords = 40;

// What one variable needs before it becomes spec words. The pointers for the value and the offset
// go into the spec as they are, so they may not point at locals of the builder.
struct Variable {
    const char* head; // "Task." or the whole name
    bool numbered;    // "Task." n tail
    const char* tail;
    std::uint8_t direction;
    TARN_DATA_TYPE type;
    std::uint32_t bits;
    const void* value; // default value, or null
    std::uint32_t event;
    std::uint32_t* offset; // receives the bit offset
    std::uint32_t number;
};

// Turns one variable into a list of tagged items and returns the list's address for the top list.
// A numbered name is passed in three parts: "Task.", 3 and ".CycleTime" stand for
// "Task.3.CycleTime".
const TARN_PI_VARIABLE_SPEC* entry(SpecWords& words, const Variable& v)
{
    // At most 10 of the 12 places are used: three for the name, four fixed properties, the default
    // value, the event and the offset. That makes 20 words of items and 12 of list, 32 in all,
    // within the 40 of kEntryWords. A new item has to fit both limits.
    const TARN_PI_VARIABLE_SPEC* items[12];
    std::size_t n = 0;
    items[n++] = words.item(TARN_PI_SPEC_TAG_NAME_TEXT, reinterpret_cast<std::uintptr_t>(v.head));
    if (v.numbered) {
        items[n++] = words.item(TARN_PI_SPEC_TAG_NAME_NUMBER, v.number);
        items[n++] =
            words.item(TARN_PI_SPEC_TAG_NAME_TEXT, reinterpret_cast<std::uintptr_t>(v.tail));
    }
    items[n++] = words.item(TARN_PI_SPEC_TAG_BIT_SIZE, v.bits);
    items[n++] = words.item(TARN_PI_SPEC_TAG_STORAGE, v.direction);
    items[n++] = words.item(TARN_PI_SPEC_TAG_DATA_TYPE, v.type);
    items[n++] = words.item(TARN_PI_SPEC_TAG_CREATE_MISSING, 0);
    // Variables without a default, such as ".Control", get no such item at all rather than one
    // with a null pointer.
    if (v.value != nullptr) {
        items[n++] =
            words.item(TARN_PI_SPEC_TAG_DEFAULT_VALUE, reinterpret_cast<std::uintptr_t>(v.value));
    }
    items[n++] = words.item(TARN_PI_SPEC_TAG_FAIL_EVENT, v.event);
    // The bit offset is written through this pointer when the variable has its place. Later steps
    // read it from there.
    items[n++] =
        words.item(TARN_PI_SPEC_TAG_OFFSET_OUT, reinterpret_cast<std::uintptr_t>(v.offset));
    return words.list(TARN_PI_SPEC_TAG_VARIABLE, items, n);
}

// Builds "Task.Count", each task's "CycleTime", "CycleShiftTime" and "Control", and
// "CyclicTasks.MinMaxCnt.All" (one 32-bit pair of accepted working counters per command).
TARN_RESULT build_task_variables(TARN_ENV* env, PiupdateState* state)
{
    PiupdateLoad& load = state->load;
    // The two are "Task.Count" and the variable of all counter limits. The three are the variables
    // of each task.
    const std::uint32_t entries = 2 + 3 * state->cyclic_count;
    // Room for the entries, for the top list and a few spare words. Two tasks give 8 entries and 8
    // * 40 + 8 + 4 = 332 words, of which the top list takes 10.
    load.spec_words = entries * kEntryWords + entries + 4;
    load.spec = static_cast<TARN_PI_VARIABLE_SPEC*>(
        env_alloc_zeroed(env, load.spec_words * sizeof(TARN_PI_VARIABLE_SPEC)));
    // Two values for each task, cycle time and shift time. They live beside the spec because the
    // spec points to them as default values.
    load.times = static_cast<std::uint64_t*>(
        env_alloc_zeroed(env, (2 * std::size_t{state->cyclic_count} + 1) * sizeof(std::uint64_t)));
    // Whichever block was obtained stays in the load state, and piupdate_release frees it.
    if (load.spec == nullptr || load.times == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    SpecWords words(load.spec);
    // The top list has to be taken first. It then lies at the start of the block, and load.spec,
    // which step_task_variables passes on, is its address.
    TARN_PI_VARIABLE_SPEC* top = words.reserve(entries + 2);
    top[0] = TARN_PI_SPEC_TAG_SPEC | TARN_PI_SPEC_LIST;
    std::uint32_t n = 1;
    load.task_count = state->cyclic_count;
    // For these variables nobody needs the offset, so they share one place for it. It belongs to
    // the load state because it may be written after this method has returned.
    std::uint32_t* const ignored_offset = &load.scratch_offset;
    top[n++] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(
        entry(words, {"Task.Count", false, nullptr, TARN_PI_VARIABLE_INPUT, TARN_DATA_TYPE_UDINT,
                      32, &load.task_count, TARN_EVT_PIUPDATE_TASK_COUNT, ignored_offset, 0}));
    std::uint32_t i = 0;
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next, ++i) {
        // Copied into 64-bit slots, since the variables are declared as ULINT and their default is
        // read through a pointer. Task i uses slots 2i and 2i + 1.
        load.times[2 * i] = c->cycle_time;
        load.times[2 * i + 1] = c->shift_time;
        top[n++] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(entry(
            words, {"Task.", true, ".CycleTime", TARN_PI_VARIABLE_INPUT, TARN_DATA_TYPE_ULINT, 64,
                    &load.times[2 * i], TARN_EVT_PIUPDATE_TASK_CYCLE, ignored_offset, c->number}));
        top[n++] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(
            entry(words, {"Task.", true, ".CycleShiftTime", TARN_PI_VARIABLE_INPUT,
                          TARN_DATA_TYPE_ULINT, 64, &load.times[2 * i + 1],
                          TARN_EVT_PIUPDATE_TASK_SHIFT, ignored_offset, c->number}));
        // The only variable of a task whose offset is kept, and an output, unlike the two times.
        top[n++] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(
            entry(words, {"Task.", true, ".Control", TARN_PI_VARIABLE_OUTPUT, TARN_DATA_TYPE_UDINT,
                          32, nullptr, TARN_EVT_PIUPDATE_CONTROL_VARIABLE, &c->control_bit_offset,
                          c->number}));
    }
    // Without commands the variable would have no bits, so it is left out. With 5 commands it has
    // 160 bits.
    if (state->command_total != 0) {
        top[n++] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(
            entry(words, {"CyclicTasks.MinMaxCnt.All", false, nullptr, TARN_PI_VARIABLE_OUTPUT,
                          TARN_DATA_TYPE_WKC_LIMITS, 32 * state->command_total, nullptr,
                          TARN_EVT_PIUPDATE_CONTROL_VARIABLE, &state->minmax_bit_offset, 0}));
    }
    // Ends the list after the entries really made. When the variable of the limits was left out,
    // this is one word earlier than the reserved space allows.
    top[n] = 0;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Templates: every datagram starts as a no-operation of its length.

// Writes the template of every frame; the result of the last write counts.
TARN_RESULT write_templates(TARN_ENV* env, PiupdateState* state)
{
    // Goes through the clients made earlier in step_images. The services are named from the
    // client's side of the copy: READ_ATTACHED takes the bytes from the buffer into the image.
    TARN_RESULT last = TARN_S_OK;
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            // The length field counts what follows the header, so a frame of 52 bytes gets 36.
            std::uint8_t header[FRAME_HEADER_SIZE] = {};
            tarn::base::write_frame_header(header,
                                           static_cast<std::uint16_t>(f->size - FRAME_HEADER_SIZE));
            last = service_call(env, SVC_PI_READ_ATTACHED, f->header_writer,
                                static_cast<void*>(header));
            // Cleared together with the templates: a datagram that is a no-operation may not be
            // counted as enabled.
            f->enabled_count = 0;
            if (TARN_FAILED(last)) {
                raise(env, TARN_EVT_PIUPDATE_TEMPLATE, c->number, f->number, 0xFFFFFFFFu);
                return last;
            }
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                // Command code 0 is the EtherCAT no-operation. The address, the length and the
                // mark that another datagram follows are already the final ones, so the frame is
                // well formed before any command is switched on. The working counter starts at
                // zero, and the data bytes are not written here.
                std::uint8_t datagram[DATAGRAM_OVERHEAD] = {};
                tarn::base::write_datagram_header(datagram, 0, k->address,
                                                  static_cast<std::uint16_t>(k->data_length),
                                                  k->next != nullptr);
                last = service_call(env, SVC_PI_READ_ATTACHED, k->header_writer,
                                    static_cast<void*>(datagram));
                k->enabled = 0;
                if (TARN_FAILED(last)) {
                    raise(env, TARN_EVT_PIUPDATE_TEMPLATE, c->number, f->number, k->number);
                    break;
                }
            }
        }
        if (TARN_FAILED(last)) {
            break;
        }
    }
    return last;
}

// ---------------------------------------------------------------------------------------------
// The frame-image variables

struct ImageVariable {
    // The first %u is the task and the second the frame. Formats of commands have a third one,
    // which makes names such as "Task.1.Input.Frame.2.Cmd.3.Data".
    const char* format; // over task, frame (and command)
    std::uint8_t direction;
    TARN_DATA_TYPE type;
    std::uint32_t bits;
    std::uint32_t bit_offset;
};

TARN_RESULT add_variable(TARN_ENV* env, const ImageVariable& v, std::uint32_t task,
                         std::uint32_t frame, std::uint32_t command)
{
    // A command without data simply has no "Data" variable, and that is no error.
    if (v.bits == 0) {
        return TARN_S_OK;
    }
    char name[TARN_PI_VARIABLE_NAME_MAX + 1];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The command number is passed for frame headers too, where the format has no place for it;
    // snprintf ignores surplus arguments. A name that is too long is cut to the buffer.
    std::snprintf(name, sizeof(name), v.format, static_cast<unsigned>(task),
                  static_cast<unsigned>(frame), static_cast<unsigned>(command));
#pragma GCC diagnostic pop
    return service_call(env, SVC_PIVARS_ADD, static_cast<const char*>(name), v.direction, v.type,
                        v.bits, v.bit_offset);
}

// Gives names to places that already exist in the image. Nothing is allocated, so the layout and
// the offsets of the limits have to be final. The first variable that cannot be added ends the
// walk with its error.
TARN_RESULT add_frame_variables(TARN_ENV* env, PiupdateState* state)
{
    constexpr auto kIn = TARN_PI_VARIABLE_INPUT;
    constexpr auto kOut = TARN_PI_VARIABLE_OUTPUT;
    constexpr TARN_DATA_TYPE kImage = TARN_DATA_TYPE_FRAME_IMAGE;
    constexpr TARN_DATA_TYPE kWord = TARN_DATA_TYPE_WORD;
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            // Both heads cover the 16-byte frame header, once in each area.
            const ImageVariable heads[] = {
                {"Task.%u.Input.Frame.%u.Head", kIn, kImage, 128, 8 * f->header[kPiupdateInputs]},
                {"Task.%u.Output.Frame.%u.Head", kOut, kImage, 128,
                 8 * f->header[kPiupdateOutputs]},
            };
            for (const ImageVariable& v : heads) {
                const TARN_RESULT result = add_variable(env, v, c->number, f->number, 0);
                if (TARN_FAILED(result)) {
                    return result;
                }
            }
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                const TARN_CYCLIC_PLACE& in = k->place[kPiupdateInputs];
                const TARN_CYCLIC_PLACE& out = k->place[kPiupdateOutputs];
                const std::uint32_t bits = 8 * k->data_length;
                // The last two entries name the halves of the command's 32-bit pair, which also
                // lies inside "CyclicTasks.MinMaxCnt.All". The same bits can thus be reached under
                // two names.
                const ImageVariable fields[] = {
                    {"Task.%u.Input.Frame.%u.Cmd.%u.Head", kIn, kImage, 80, 8 * in.header},
                    {"Task.%u.Input.Frame.%u.Cmd.%u.Data", kIn, kImage, bits, 8 * in.data},
                    {"Task.%u.Input.Frame.%u.Cmd.%u.Wcnt", kIn, kWord, 16, 8 * in.wkc},
                    {"Task.%u.Output.Frame.%u.Cmd.%u.Head", kOut, kImage, 80, 8 * out.header},
                    {"Task.%u.Output.Frame.%u.Cmd.%u.Data", kOut, kImage, bits, 8 * out.data},
                    {"Task.%u.Output.Frame.%u.Cmd.%u.Wcnt", kOut, kWord, 16, 8 * out.wkc},
                    {"Task.%u.Output.Frame.%u.Cmd.%u.WcntMin", kOut, kWord, 16,
                     k->range_bit_offset},
                    {"Task.%u.Output.Frame.%u.Cmd.%u.WcntMax", kOut, kWord, 16,
                     k->range_bit_offset + 16},
                };
                for (const ImageVariable& v : fields) {
                    const TARN_RESULT result =
                        add_variable(env, v, c->number, f->number, k->number);
                    if (TARN_FAILED(result)) {
                        return result;
                    }
                }
            }
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The steps

TarnStep step_outputs_region(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_task_variables(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_images(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_watchdogs(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep step_defaults_applied(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// Shared by the two region steps. It asks for the block at its fixed offset and names the step
// that follows.
TarnStep reserve_region(TARN_ENV* env, TARN_STEP_JOB* job, PiupdateState* state, std::uint32_t area,
                        TarnStep next)
{
    const std::uint32_t size = state->region_size[area];
    // An area the generated layout does not use needs no block. Its region_offset is left alone,
    // and the release looks at that value.
    if (size == 0) {
        return next;
    }
    const TARN_RESULT result =
        service_call(env, SVC_PI_BLOCK_ALLOC, kAreaFlags[area], TARN_PIUPDATE_REGION_OFFSET, size,
                     static_cast<std::uint32_t*>(nullptr), job->queue, &state->load.sub);
    // Raised by the job should the reservation fail, now or when its request completes.
    job->event = TARN_EVT_PIUPDATE_ALLOCATION;
    job->event_parameters[0] = size;
    // Holds the error when the call itself fails. Zero means that the call went through and a
    // later failure came from its request.
    job->event_parameters[1] = TARN_FAILED(result) ? result : 0u;
    // Set even while the request is still pending, because piupdate_release frees a block only
    // where this offset is not zero.
    if (TARN_SUCCEEDED(result)) {
        state->region_offset[area] = TARN_PIUPDATE_REGION_OFFSET;
    }
    return go_on(job, &state->load.sub, result, next);
}

// First step of the load. The chain goes on with the outputs' region, the task variables, the
// images and the watchdogs, and ends once the defaults have been applied.
TarnStep step_inputs_region(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    PiupdateState* state = state_of(context);
    // The job ends here with success, so a load without a configuration is no error.
    if (state->checked == 0 || state->cyclics == nullptr) {
        return {}; // nothing was read: nothing to make
    }
    return reserve_region(env, job, state, kPiupdateInputs, {step_outputs_region});
}

TarnStep step_outputs_region(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    return reserve_region(env, job, state_of(context), kPiupdateOutputs, {step_task_variables});
}

// The spec and the times have to outlive this step, because the variables' job may still be
// reading them while the load waits. The next step frees them.
TarnStep step_task_variables(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    PiupdateState* state = state_of(context);
    TARN_RESULT result = build_task_variables(env, state);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PIVARS_CREATE_FROM_SPEC, state->load.spec, job->queue,
                              &state->load.sub);
    }
    return go_on(job, &state->load.sub, result, {step_images});
}

// The images of the frames: the clients, the templates written through them and their variables.
TarnStep step_images(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    PiupdateState* state = state_of(context);
    PiupdateLoad& load = state->load;
    // The variables' job is done by now, and this is the first moment its spec may go. If that job
    // failed, this step is not reached and piupdate_release frees both blocks.
    env_free(env, load.spec);
    env_free(env, load.times);
    load.spec = nullptr;
    load.times = nullptr;
    // Slots are numbered across all tasks and frames. With the variable at bit 4096, the third
    // command gets 4096 + 2 * 32 = 4160. This has to come before the clients and the variables
    // that use the offset.
    std::uint32_t slot = 0;
    for_each_command(state, [&](TARN_CYCLIC&, TARN_CYCLIC_FRAME&, TARN_CYCLIC_COMMAND& k) {
        k.range_bit_offset = state->minmax_bit_offset + 32 * slot++;
    });
    // From here on each stage runs only if those before it succeeded, and the first error is the
    // one reported at the end.
    TARN_RESULT result = TARN_S_OK;
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr && TARN_SUCCEEDED(result); c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr && TARN_SUCCEEDED(result);
             f = f->next) {
            result = make_frame_header_clients(env, *c, *f);
        }
    }
    // The walk over the commands cannot be stopped, so after a failure the remaining visits do
    // nothing.
    for_each_command(state, [&](TARN_CYCLIC& c, TARN_CYCLIC_FRAME& f, TARN_CYCLIC_COMMAND& k) {
        if (TARN_SUCCEEDED(result)) {
            result = make_command_clients(env, c, f, k);
        }
    });
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr && TARN_SUCCEEDED(result); c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr && TARN_SUCCEEDED(result);
             f = f->next) {
            result = make_frame_clients(env, *state, *c, *f);
        }
    }
    // Needs the header writers made above, and has to be finished before any range may switch a
    // command on, or the template would overwrite an enabled command.
    if (TARN_SUCCEEDED(result)) {
        result = write_templates(env, state);
    }
    if (TARN_SUCCEEDED(result)) {
        // The templates stand: ranges may switch commands again.
        piupdate_resume_ranges(state);
        result = add_frame_variables(env, state);
    }
    if (TARN_SUCCEEDED(result)) {
        result = piupdate_make_lists(env, state);
    }
    if (TARN_SUCCEEDED(result)) {
        result = piupdate_cycle_pools(env, state);
    }
    // Nothing is undone here. The clients stay in the model, where the next release finds them.
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    // Until cyclic operation starts, every task runs at the cycle of a loaded master.
    state->master_cycle_time = TARN_PIUPDATE_LOADED_CYCLE_TIME;
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        c->effective_cycle_time = state->master_cycle_time;
    }
    // Set before the watchdogs are attached, so the flag says that the images stand, not that the
    // whole load has ended. piupdate_release clears it.
    state->loaded = 1;
    return {step_watchdogs};
}

// The watchdog of a command (or frame) made and attached through its client, one attachment per
// pass; false when there was nothing left to attach.
bool attach_next(TARN_ENV* env, TARN_STEP_JOB* job, PiupdateState* state, TARN_WATCHDOG** watchdog,
                 TARN_PI_AREA_CLIENT* client, std::uint32_t area, std::uint32_t cyclic)
{
    TARN_RESULT result = service_call(env, SVC_WATCHDOG_CREATE, kCommandWatchdogFlags,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), watchdog);
    // This is no failure of the load. The flag makes step_watchdogs leave the remaining commands
    // alone, and the job's result is not touched.
    if (result == TARN_E_NOT_IMPLEMENTED) {
        // A library without watchdogs: the commands have no defaults to fall back on.
        raise(env, TARN_EVT_PIUPDATE_NO_WATCHDOGS, 0);
        state->load.no_watchdogs = 1;
        *watchdog = nullptr;
        return false;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_WATCHDOG_SET_TIMEOUT, *watchdog, 0u);
    }
    if (TARN_SUCCEEDED(result)) {
        // With a queue the attachment may complete later and the job waits for it. Without one
        // there is nothing to wait on, so the blocking form is used.
        if (job->queue != nullptr) {
            result = service_call(env, SVC_WATCHDOG_ATTACH_AREA_CLIENT_ASYNC, *watchdog, client,
                                  area, job->queue, &state->load.sub);
        } else {
            result = service_call(env, SVC_WATCHDOG_ATTACH_AREA_CLIENT, *watchdog, client, area);
        }
    }
    // Returns true although it failed; the caller finds the error in the job's result.
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_PIUPDATE_WATCHDOG, cyclic, result);
        job->result = result;
        return true;
    }
    // Used only for its wait. The returned step is dropped because step_watchdogs names itself as
    // the next step.
    go_on(job, &state->load.sub, result, {step_watchdogs});
    return true;
}

// Runs once for each attachment and starts again at the first task every time. A watchdog pointer
// that is set marks what is already done, so no position has to be kept between passes. The pass
// that finds nothing more to attach goes on to the defaults.
TarnStep step_watchdogs(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    PiupdateState* state = state_of(context);
    if (state->load.no_watchdogs == 0) {
        for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
            for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
                // Counted anew for each frame: the frame gets a watchdog of its own only if at
                // least one of its commands is guarded.
                bool guarded = false;
                for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                    // Without data there is nothing to fall back on, and a pure write has no input
                    // client to attach to. A command whose cnt is zero is left out too.
                    if (k->has_data == 0 || k->cnt == 0 || k->input_data == nullptr) {
                        continue;
                    }
                    guarded = true;
                    if (k->watchdog == nullptr) {
                        attach_next(env, job, state, &k->watchdog, k->input_data,
                                    TARN_WATCHDOG_AREA_INPUTS, c->number);
                        // The result and the flag are looked at instead of the return value. An
                        // error ends the load as failed, while a library without watchdogs ends it
                        // as a success.
                        return TARN_FAILED(job->result) || state->load.no_watchdogs != 0
                                   ? TarnStep{}
                                   : TarnStep{step_watchdogs};
                    }
                }
                // Reached only when all guarded commands of this frame have their watchdogs,
                // because the loop above returns for each one still missing.
                if (guarded && f->watchdog == nullptr && f->frame_watchdog != nullptr) {
                    attach_next(env, job, state, &f->watchdog, f->frame_watchdog,
                                TARN_WATCHDOG_AREA_OUTPUTS, c->number);
                    return TARN_FAILED(job->result) ? TarnStep{} : TarnStep{step_watchdogs};
                }
            }
        }
    }
    // Every guarded command starts in its error state, its defaults in the image, until its first
    // right working counter; the load ends once they stand.
    bool guarded = false;
    // Looks at the watchdogs that exist, not at the conditions above, and stops at the first one
    // found.
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr && !guarded; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr && !guarded; f = f->next) {
            guarded = f->watchdog != nullptr;
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr && !guarded; k = k->next) {
                guarded = k->watchdog != nullptr;
            }
        }
    }
    // No defaults to apply, so no task is posted and the load ends here.
    if (!guarded) {
        return {};
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_SYNC_QUEUE* queue = job->queue;
    // The request is tied to the caller's queue when there is one. Otherwise it stands alone and
    // is waited for below.
    TARN_RESULT result = queue != nullptr
                             ? service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &request)
                             : service_call(env, SVC_ASYNCREQ_CREATE, &request);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_POST, &kApplyDefaultsDesc,
                              reinterpret_cast<std::uintptr_t>(request), TARN_EXECUTOR_RT);
        // No task will complete the request now, so it is released here and the load ends with the
        // error.
        if (TARN_FAILED(result)) {
            service_call(env, SVC_ASYNCREQ_RELEASE, request);
        }
    }
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    if (queue == nullptr) {
        // A caller without a queue waits here.
        result = service_call(env, SVC_ASYNCREQ_WAIT, request, 0xFFFFFFFFu);
        // After the wait the request has done its work. Its outcome becomes the result of the
        // load.
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
        job->result = result;
        return {};
    }
    stepjob_await(job, request);
    // Kept so that step_defaults_applied can release the request, since the local pointer is gone
    // when the job resumes.
    state->load.defaults = request;
    return {step_defaults_applied};
}

// Runs when the awaited request is complete. It gives up the load's hold on it and clears the
// pointer, so that the request is released just once.
TarnStep step_defaults_applied(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    PiupdateState* state = state_of(context);
    if (state->load.defaults != nullptr) {
        service_call(env, SVC_ASYNCREQ_RELEASE, state->load.defaults);
        state->load.defaults = nullptr;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The release: the watchdogs detached one at a time, then everything else at once.

TarnStep release_detach(TARN_ENV* env, TARN_STEP_JOB* job, void* context);
TarnStep release_rest(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// Returns true when a detachment was started and the walk has to come again, false when this
// watchdog needs nothing more.
bool detach_one(TARN_ENV* env, TARN_STEP_JOB* job, PiupdateState* state, TARN_WATCHDOG* watchdog)
{
    if (watchdog == nullptr) {
        return false;
    }
    std::uint32_t status = 0;
    std::uint32_t last = 0;
    // A watchdog already detaching or detached is passed over. That lets the repeated walk move on
    // to the next one and come to an end.
    if (TARN_FAILED(service_call(env, SVC_WATCHDOG_GET_STATUS, watchdog, &status, &last)) ||
        (status & (TARN_WATCHDOG_STATE_DETACHING | TARN_WATCHDOG_STATE_DETACHED)) != 0) {
        return false;
    }
    TARN_RESULT result = TARN_S_OK;
    if (job->queue != nullptr) {
        result =
            service_call(env, SVC_WATCHDOG_DETACH_ASYNC, watchdog, job->queue, &state->load.sub);
    } else {
        result = service_call(env, SVC_WATCHDOG_DETACH, watchdog);
    }
    // An error does not stop the release. The watchdog counts as dealt with for this pass, and
    // release_rest destroys it anyway.
    if (TARN_FAILED(result)) {
        return false;
    }
    // Only the wait matters here, as in attach_next: release_detach names itself as the following
    // step.
    go_on(job, &state->load.sub, result, {release_detach});
    return true;
}

// Walks from the first task on each pass and leaves after one detachment, so there is never more
// than one request in load.sub. A frame's own watchdog comes after those of its commands.
TarnStep release_detach(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    PiupdateState* state = state_of(context);
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                if (detach_one(env, job, state, k->watchdog)) {
                    return {release_detach};
                }
            }
            if (detach_one(env, job, state, f->watchdog)) {
                return {release_detach};
            }
        }
    }
    return {release_rest};
}

// The order matters. The watchdogs go before the clients they were attached to, and the model goes
// last, because piupdate_release still walks it to find the clients.
TarnStep release_rest(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    PiupdateState* state = state_of(context);
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                if (k->watchdog != nullptr) {
                    service_call(env, SVC_WATCHDOG_DESTROY, k->watchdog);
                    k->watchdog = nullptr;
                }
            }
            if (f->watchdog != nullptr) {
                service_call(env, SVC_WATCHDOG_DESTROY, f->watchdog);
                f->watchdog = nullptr;
            }
        }
    }
    piupdate_free_lists(env, state);
    piupdate_free_cycle_pools(env, state);
    piupdate_release(env, state);
    piupdate_free_model(env, state, true);
    // Both values belong to the configuration that is going. With the flag cleared, the next load
    // tries to create watchdogs again.
    state->cycle.commands_in_error = 0;
    state->load.no_watchdogs = 0;
    return {};
}

// Carries the arguments of a refresh from the calling task to the RT task. It lives on the heap
// because the caller may have returned before the RT task reads it.
struct RefreshRecord {
    std::uint32_t cyclic;
    std::uint32_t frame;
    std::uint32_t command;
    std::uint32_t address;
};

// The 12-byte output header and counter of a command, read, changed and written back.
template <typename Change>
TARN_RESULT change_header(TARN_ENV* env, void* context, std::uint32_t cyclic, std::uint32_t frame,
                          std::uint32_t command, Change change)
{
    // The command is looked up on each call, since a release takes the model away. Before the load
    // has made its clients, a known command is refused just like an unknown one.
    TARN_CYCLIC_COMMAND* k = piupdate_find_command(state_of(context), cyclic, frame, command);
    if (k == nullptr || k->header_reader == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t buffer[DATAGRAM_OVERHEAD] = {};
    // WRITE_ATTACHED copies from the image into the buffer, the opposite way to READ_ATTACHED
    // below. Fields that the change leaves alone go back with the values just read.
    TARN_RESULT result =
        service_call(env, SVC_PI_WRITE_ATTACHED, k->header_reader, static_cast<void*>(buffer));
    if (TARN_FAILED(result)) {
        return result;
    }
    change(buffer);
    return service_call(env, SVC_PI_READ_ATTACHED, k->header_writer, static_cast<void*>(buffer));
}

} // namespace

// Starts the step job. The state is passed twice: as the context of the steps, and as the argument
// with which piupdate_load_continue finds the job again.
TARN_RESULT piupdate_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request)
{
    PiupdateState* state = state_of(context);
    return stepjob_start_driven(env, &state->load.job, step_inputs_region, state, queue, request,
                                &kContinueDesc, reinterpret_cast<std::uintptr_t>(state));
}

// The context is not used; the state comes from the task's argument. The job keeps its own result,
// so the task itself always reports success.
TARN_RESULT piupdate_load_continue(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<PiupdateState*>(argument);
    stepjob_continue(env, &state->load.job, state, &kContinueDesc, argument);
    return TARN_S_OK;
}

// The ranges have to end before the first step runs, because the steps take away the clients and
// commands they work on. They stay refused until the next load has written its templates.
TARN_RESULT piupdate_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request)
{
    PiupdateState* state = state_of(context);
    // From here on ranges are refused, and the released configuration's ranges end.
    piupdate_release_ranges(env, state);
    return stepjob_start_driven(env, &state->release_job, release_detach, state, queue, request,
                                &kReleaseDesc, reinterpret_cast<std::uintptr_t>(state));
}

// Counterpart of piupdate_load_continue for the release, which has a job of its own in the state.
TARN_RESULT piupdate_release_continue(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<PiupdateState*>(argument);
    stepjob_continue(env, &state->release_job, state, &kReleaseDesc, argument);
    return TARN_S_OK;
}

// Can take down a load that stopped at any point: clients not yet made are null, and a region not
// reserved has offset zero. It leaves the model itself in place, which is freed separately after
// it.
void piupdate_release(TARN_ENV* env, PiupdateState* state)
{
    for (TARN_CYCLIC* c = state->cyclics; c != nullptr; c = c->next) {
        for (TARN_CYCLIC_FRAME* f = c->frames; f != nullptr; f = f->next) {
            destroy_client(env, f->header_writer);
            destroy_client(env, f->header_reader);
            destroy_client(env, f->frame_input);
            destroy_client(env, f->frame_output);
            destroy_client(env, f->frame_watchdog);
            for (TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
                destroy_client(env, k->header_writer);
                destroy_client(env, k->header_reader);
                destroy_client(env, k->input_data);
                destroy_client(env, k->range_writer);
            }
        }
    }
    // The blocks are freed only after the clients that map them are gone.
    for (std::uint32_t area : kAreas) {
        if (state->region_offset[area] != 0) {
            service_call(env, SVC_PI_BLOCK_FREE, kAreaFlags[area], state->region_offset[area],
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
            // Zero marks the region as not reserved, so a second release does not free it twice.
            state->region_offset[area] = 0;
        }
    }
    env_free(env, state->load.spec);
    env_free(env, state->load.times);
    state->load.spec = nullptr;
    state->load.times = nullptr;
    state->loaded = 0;
}

// ---------------------------------------------------------------------------------------------
// Services on the images

TARN_RESULT piupdate_refresh_command(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                     std::uint32_t frame, std::uint32_t command,
                                     std::uint32_t address)
{
    std::uint32_t priority = 0;
    if (TARN_FAILED(service_call(env, SVC_TASK_GET_BASE_PRIORITY, &priority))) {
        return TARN_S_OK;
    }
    // The top bit of the base priority selects the direct way. The task made below counts on this:
    // piupdate_refresh_job calls the same service again and has to end up here, or it would only
    // queue another task.
    if ((priority & 0x80000000u) != 0) {
        // Replaces the 4 address bytes. The command code, the length and the counter keep their
        // values, so an enabled command stays enabled.
        return change_header(env, context, cyclic, frame, command, [address](std::uint8_t* b) {
            store_u32(b + tarn::base::DATAGRAM_ADDRESS_OFFSET, address);
        });
    }
    auto* record = static_cast<RefreshRecord*>(env_alloc(env, sizeof(RefreshRecord)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *record = {cyclic, frame, command, address};
    const auto argument = reinterpret_cast<std::uintptr_t>(record);
    const TARN_RESULT result =
        service_call(env, SVC_TASK_CONTINUE, &kRefreshDesc, argument, TARN_EXECUTOR_RT);
    // No task was made, so nobody else knows the record and it can be freed at once.
    if (TARN_FAILED(result)) {
        env_free(env, record);
        return result;
    }
    // The RT task reads the record: once it is made, only the follow-up here may free it (a
    // follow-up that cannot be made leaves the record to the heap rather than to a race).
    return service_call(env, SVC_TASK_CONTINUE_LOCAL, &kFreeRecordDesc, argument);
}

// Goes through the service again, this time on the RT executor. It leaves the record alone,
// because the follow-up task frees it.
TARN_RESULT piupdate_refresh_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    const auto* record = reinterpret_cast<const RefreshRecord*>(argument);
    return service_call(env, SVC_PIUPDATE_REFRESH_COMMAND, record->cyclic, record->frame,
                        record->command, record->address);
}

// The argument is the RefreshRecord itself. It is only freed, never read.
TARN_RESULT piupdate_free_record_job(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    env_free(env, reinterpret_cast<void*>(argument));
    return TARN_S_OK;
}

// Writes bytes 10 and 11 of the 12-byte buffer, the working counter, and puts the 10 header bytes
// back as they were read.
TARN_RESULT piupdate_set_command_wkc(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                     std::uint32_t frame, std::uint32_t command,
                                     std::uint16_t counter)
{
    return change_header(env, context, cyclic, frame, command, [counter](std::uint8_t* b) {
        store_u16(b + DATAGRAM_HEADER_SIZE, counter);
    });
}

TARN_RESULT piupdate_set_command_prepare(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                         std::uint32_t frame, std::uint32_t command,
                                         TARN_COMMAND_CALLBACK callback, void* callback_context)
{
    TARN_CYCLIC_COMMAND* k = piupdate_find_command(state_of(context), cyclic, frame, command);
    // A command has its scheduler object only once the cyclic update has made it.
    if (k == nullptr || k->scheduler_command == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return service_call(env, SVC_SCHEDULER_COMMAND_SET_PREPARE, k->scheduler_command, callback,
                        callback_context);
}

// Puts a received frame into the input area through the frame's client. The bytes are in wire
// order starting with the frame header, and the buffer has to hold the whole frame, since no
// length is passed. The bytes are only read, although the pointer is not const.
TARN_RESULT piupdate_write_frame_image(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                       std::uint32_t frame, std::uint8_t* bytes)
{
    TARN_CYCLIC_FRAME* f = piupdate_find_frame(state_of(context), cyclic, frame);
    if (f == nullptr || f->frame_input == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (bytes == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return service_call(env, SVC_PI_READ_ATTACHED, f->frame_input, static_cast<void*>(bytes));
}

TARN_RESULT piupdate_write_frame_outputs(TARN_ENV* env, void* context, std::uint32_t cyclic,
                                         std::uint32_t frame, const std::uint8_t* bytes)
{
    TARN_CYCLIC_FRAME* f = piupdate_find_frame(state_of(context), cyclic, frame);
    // Both clients are needed: one gathers the current frame, the other writes it back.
    if (f == nullptr || f->frame_output == nullptr || f->frame_watchdog == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (bytes == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint8_t outputs[TARN_PKTDRV_BUFFER_CAPACITY];
    // Has to come before the image is read, because the client copies the whole frame into this
    // buffer.
    if (f->size > sizeof(outputs)) {
        return TARN_E_FRAME_SIZE;
    }
    // The frame as it would leave now, with the outputs of the given frame in place of its own:
    // the frame's writer of defaults puts it back, so that everything else keeps its value.
    TARN_RESULT result =
        service_call(env, SVC_PI_WRITE_ATTACHED, f->frame_output, static_cast<void*>(outputs));
    if (TARN_FAILED(result)) {
        return result;
    }
    // Stays false when no command of the frame carries outputs. The image is then left as it is,
    // and the call still succeeds.
    bool any = false;
    for (const TARN_CYCLIC_COMMAND* k = f->commands; k != nullptr; k = k->next) {
        // Datagrams that only read keep the bytes gathered from the image, whatever the given
        // frame holds in their place.
        const bool outputs_carried = piupdate_pure_write(k->cmd) || k->cmd == kLrw;
        // The first check keeps the subtraction below from wrapping. The second keeps the copy
        // inside the frame, since the data ends where the counter begins.
        if (!outputs_carried || k->wkc_position < k->data_length || k->wkc_position > f->size) {
            continue;
        }
        // The data lies directly before the counter. With the counter at 34 and 8 data bytes it
        // starts at 26, so bytes 26 to 33 are copied. The position is the same in both buffers, as
        // both are in wire order.
        const std::uint32_t data = k->wkc_position - k->data_length;
        std::memcpy(outputs + data, bytes + data, k->data_length);
        any = true;
    }
    if (!any) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_PI_READ_ATTACHED, f->frame_watchdog, static_cast<void*>(outputs));
}
