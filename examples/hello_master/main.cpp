// hello_master: the smallest program around the master library.
//
// It starts the library with an INI file, creates the first master the file lists, prints what
// the library and the master report about themselves, connects the master to an adapter (the
// embedded simulated segment examples/segments/basic.xml unless --adapter names another, for
// example a Linux interface), loads the segment's ENI, runs cyclic operation for a few seconds with
// the slaves in OP, shows process data moving (outputs written, the inputs wired to them and a
// counting channel read back, frames per second), prints the master's status, its cycles and the
// frames it sent and got answered, stops, frees the master and stops the library.
// The library registers every master with the resource manager that the file's
// "ResourceManager.Location" names, so tarn-resmgr must listen there:
//
//     tarn-resmgr --listen 127.0.0.1:5200 &
//     hello_master my.ini
//
// It uses nothing but the public headers and libtarncore.so. Built inside the source tree it has
// one more option, --in-process-resmgr: it then runs the stand-in resource manager itself on a
// free port, starts the library with a copy of the INI file that names that port (in a temporary
// folder, removed at the end), and prints what the resource manager saw.
#include "tarn/tarn.h"

#ifdef TARN_EXAMPLE_IN_PROCESS_RESMGR
#include "examples/hello_master/in_process_resmgr.h"
#endif

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: hello_master [--in-process-resmgr] [--adapter name] [--eni file] [--seconds n]\n"
    "                    [--cycle-us n] [ini-file]\n"
    "       hello_master --help\n";

// An example file: beside the installed program, in <prefix>/share/tarn/examples when the program
// runs from <prefix>/bin, else where this build's source tree holds it.
std::string example_file(const char* installed, const char* in_source_tree)
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        std::string path(self, static_cast<std::size_t>(length));
        path = path.substr(0, path.rfind('/') + 1) + "../share/tarn/examples/" + installed;
        struct stat info {};
        if (stat(path.c_str(), &info) == 0) {
            char resolved[PATH_MAX];
            return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
        }
    }
    return in_source_tree;
}

// What the run does with the master once it is created.
struct RunOptions {
    std::string adapter = "sim:" + example_file("segments/basic.xml", TARN_EXAMPLE_SEGMENT);
    std::string eni = example_file("eni/basic.xml", TARN_EXAMPLE_ENI);
    unsigned seconds = 2;
    unsigned cycle_us = 1000;
};
RunOptions g_options;
const std::string g_default_ini = example_file("hello_master.ini", TARN_EXAMPLE_INI);

void print_help()
{
    std::fputs(kUsage, stdout);
    std::printf(
        "\nStarts the master library with the INI file (default %s), creates the first master\n"
        "it lists, prints what the library and the master report, connects it to the adapter,\n"
        "loads the ENI, runs cyclic operation with the slaves in OP, shows process data moving,\n"
        "prints the master's status, cycles and frames, stops and frees the master again.\n"
        "The resource manager that the file's ResourceManager.Location names must be running\n"
        "(tarn-resmgr --listen <address:port>).\n\n"
        "  --in-process-resmgr  run the resource manager in this program on a free port%s\n"
        "  --adapter name       the adapter to connect to: sim:<segment file> (default %s),\n"
        "                       or a Linux interface such as eth0 (needs CAP_NET_RAW)\n"
        "  --eni file           the ENI to load (default %s)\n"
        "  --seconds n          how long cyclic operation runs (default 2)\n"
        "  --cycle-us n         its cycle time in microseconds (default 1000)\n"
        "  --help               this text\n",
        g_default_ini.c_str(),
#ifdef TARN_EXAMPLE_IN_PROCESS_RESMGR
        ""
#else
        " (not in this build)"
#endif
        ,
        g_options.adapter.c_str(), g_options.eni.c_str());
}

std::string result_text(TARN_RESULT result)
{
    char text[256] = {};
    std::uint32_t length = 0;
    TarnGetErrorMessage(result, text, sizeof(text) - 1, &length);
    char code[16];
    std::snprintf(code, sizeof(code), "0x%04" PRIX32, result);
    return std::string(code) + " " + text;
}

const char* state_name(std::uint8_t state)
{
    switch (state) {
    case 1:
        return "INIT";
    case 2:
        return "PRE-OP";
    case 3:
        return "BOOT";
    case 4:
        return "SAFE-OP";
    case 8:
        return "OP";
    default:
        return "none";
    }
}

// The diagnostic word of a slave that is not where the master was asked to take it, and the init
// command that failed last for it.
void print_diagnostics(TARN_HANDLE master, std::uint16_t index)
{
    TARN_SLAVE_DIAGNOSTICS record{};
    if (TarnGetDiagnostics(master, nullptr, 1, &index, &record) != TARN_S_OK) {
        return;
    }
    std::printf("    diagnostic word 0x%08X", record.diagnostics);
    std::uint16_t type = 0;
    std::uint16_t command = 0;
    std::uint16_t error = 0;
    std::uint16_t transition = 0;
    if (TarnGetFailedSlaveInitCmd(master, index, 0, &type, &command, &error, &transition) ==
            TARN_S_OK &&
        type != 0) {
        std::printf(", last failed init command: %s %u, error type %u, transition 0x%04X",
                    type == 1 ? "register command" : "mailbox command", unsigned{command},
                    unsigned{error}, unsigned{transition});
    }
    std::printf("\n");
}

// The master's state and each configured slave's, as the last pass left them.
void print_states(TARN_HANDLE master)
{
    std::uint8_t state = 0;
    if (TarnGetMasterState(master, &state) != TARN_S_OK) {
        return;
    }
    std::printf("master state: %s\n", state_name(state));
    std::uint8_t requested = 0;
    TarnGetMasterReqState(master, &requested);
    std::uint16_t count = 0;
    TarnGetSlaveCount(master, &count);
    for (std::uint16_t i = 0; i < count; ++i) {
        char name[256] = {};
        std::uint32_t length = sizeof(name);
        TarnGetSlaveNameByConfigurationIndex(master, i, name, &length);
        std::uint8_t slave = 0;
        TarnGetSlaveState(master, i, &slave);
        std::printf("  slave %u %s: %s\n", unsigned{i}, name, state_name(slave));
        if (slave != requested) {
            print_diagnostics(master, i);
        }
    }
}

int fail(const char* what, TARN_RESULT result)
{
    std::fprintf(stderr, "hello_master: %s failed: %s\n", what, result_text(result).c_str());
    return 1;
}

// The frames of the frame logger's records, read until none is left: those handed to an adapter
// and those answered.
void count_frames(TARN_HANDLE master, std::uint64_t* sent, std::uint64_t* answered)
{
    TARN_FRAMELOG_RECORD records[32];
    for (;;) {
        std::uint32_t count = 0;
        if (TarnGetLastFrames(master, 32, &count, records) != TARN_S_OK || count == 0) {
            return;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            *sent += records[i].time_transmit != 0 ? 1 : 0;
            *answered += records[i].time_received != 0 && records[i].receive_result == 0 ? 1 : 0;
        }
    }
}

// One register of the slave at a bus position, read with a master command; false without answer.
bool read_register(TARN_HANDLE master, std::uint16_t position, std::uint16_t offset,
                   std::uint16_t& value)
{
    TARN_HANDLE command = 0;
    const std::uint32_t address =
        std::uint32_t{offset} << 16 | static_cast<std::uint16_t>(0x10000u - position);
    if (TarnMasterCommandCreate(master, address, 1 /* APRD */, 2, TARN_MCMD_FLAG_RECEIVE_BUFFER,
                                &command) != TARN_S_OK) {
        return false;
    }
    std::uint8_t data[2] = {};
    std::uint8_t wkc[2] = {};
    std::uint32_t length = sizeof(data);
    std::uint32_t wkc_length = sizeof(wkc);
    TARN_RESULT result = TARN_E_GENERAL;
    const bool answered =
        TarnMasterCommandsSend(master, &command, 1) == TARN_S_OK &&
        TarnMasterCommandGetResult(master, command, &result) == TARN_S_OK && result == TARN_S_OK &&
        TarnMasterCommandGetData(master, command, data, &length,
                                 TARN_MCMD_RECEIVED | TARN_MCMD_DATA) == TARN_S_OK &&
        TarnMasterCommandGetData(master, command, wkc, &wkc_length,
                                 TARN_MCMD_RECEIVED | TARN_MCMD_WKC) == TARN_S_OK &&
        wkc[0] == 1;
    TarnMasterCommandDestroy(master, command);
    value = static_cast<std::uint16_t>(data[0] | data[1] << 8);
    return answered;
}

// The number of slaves that answer a broadcast read (its working counter).
std::uint16_t count_slaves(TARN_HANDLE master)
{
    TARN_HANDLE command = 0;
    if (TarnMasterCommandCreate(master, 0, 7 /* BRD */, 1, TARN_MCMD_FLAG_RECEIVE_BUFFER,
                                &command) != TARN_S_OK) {
        return 0;
    }
    std::uint8_t wkc[2] = {};
    std::uint32_t length = sizeof(wkc);
    TARN_RESULT result = TARN_E_GENERAL;
    const bool answered = TarnMasterCommandsSend(master, &command, 1) == TARN_S_OK &&
                          TarnMasterCommandGetResult(master, command, &result) == TARN_S_OK &&
                          result == TARN_S_OK &&
                          TarnMasterCommandGetData(master, command, wkc, &length,
                                                   TARN_MCMD_RECEIVED | TARN_MCMD_WKC) == TARN_S_OK;
    TarnMasterCommandDestroy(master, command);
    return answered ? static_cast<std::uint16_t>(wkc[0] | wkc[1] << 8) : 0;
}

const char* state_name(std::uint16_t al_status)
{
    switch (al_status & 0x0F) {
    case 1:
        return "INIT";
    case 2:
        return "PREOP";
    case 3:
        return "BOOT";
    case 4:
        return "SAFEOP";
    case 8:
        return "OP";
    default:
        return "?";
    }
}

std::uint32_t le32(const std::uint8_t* at)
{
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

// What the bus scan found, once cyclic operation runs: every slave on the bus with its position,
// station address, the identity in its SII, the state it reports and the configured slave of the
// ENI it was matched to; then the configured slaves that are not on the bus.
void print_bus(TARN_HANDLE master)
{
    std::uint16_t configured = 0;
    TarnGetSlaveCount(master, &configured);
    // The first scans of auto-recovery place the configured slaves.
    std::uint16_t active = 0;
    for (int i = 0; i < 40 && (active == 0 || active < configured); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TarnGetActiveSlaveCount(master, &active);
    }
    std::vector<std::uint16_t> indexes(configured);
    std::vector<std::uint16_t> positions(configured, 0xFFFF);
    for (std::uint16_t i = 0; i < configured; ++i) {
        indexes[i] = i;
    }
    if (configured != 0) {
        TarnGetSlaveActivePosIndex(master, configured, indexes.data(), positions.data());
    }
    const auto name_of = [&](std::uint16_t index) {
        char name[256] = {};
        std::uint32_t length = sizeof(name);
        TarnGetSlaveNameByConfigurationIndex(master, index, name, &length);
        return std::string(name);
    };
    const std::uint16_t on_bus = count_slaves(master);
    std::printf("bus: %u slaves, %u of %u configured slaves found\n", on_bus, active, configured);
    std::printf("  pos station vendor     product    revision   serial     state  ENI\n");
    for (std::uint16_t p = 0; p < on_bus; ++p) {
        std::uint16_t station = 0;
        std::uint16_t al = 0;
        read_register(master, p, 0x0010, station);
        const bool state_read = read_register(master, p, 0x0130, al);
        std::uint8_t sii[16] = {};
        const bool identity = TarnReadEEPROMByPosIndex(master, 1, &p, 16, 16, sii) == TARN_S_OK;
        std::string match = "unknown: matches no configured slave";
        for (std::uint16_t i = 0; i < configured; ++i) {
            if (positions[i] == p) {
                match = "matches " + name_of(i);
            }
        }
        char line[256];
        std::snprintf(line, sizeof(line),
                      "  %3u %7u 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32 " 0x%08" PRIX32
                      " %-6s %s",
                      p, station, identity ? le32(sii) : 0u, identity ? le32(sii + 4) : 0u,
                      identity ? le32(sii + 8) : 0u, identity ? le32(sii + 12) : 0u,
                      state_read ? state_name(al) : "?", match.c_str());
        std::printf("%s%s\n", line, (al & 0x10) != 0 ? " (error indicated)" : "");
    }
    for (std::uint16_t i = 0; i < configured; ++i) {
        if (positions[i] == 0xFFFF) {
            std::uint16_t address = 0;
            TarnGetSlaveFixAddress(master, i, &address);
            std::printf("  missing: %s (station address %u) is not on the bus\n",
                        name_of(i).c_str(), address);
        }
    }
}

// The master's reports of slaves that refuse a state (TARN_EVENT_SLAVE_REFUSED_STATE), delivered
// on a sync queue of the program's own and printed with their texts as print() finds them: the
// slave, the state change and its AL status code with what the code means.
class RefusalPrinter {
public:
    explicit RefusalPrinter(TARN_HANDLE master) : master_(master)
    {
        if (TarnSyncQueueCreate(256, &queue_) != TARN_S_OK) {
            queue_ = 0;
            return;
        }
        if (TarnMasterEventHandlerCreate(master, queue_, &handler_) != TARN_S_OK) {
            handler_ = 0;
            return;
        }
        // Every bit of the code counts; the severity bits of both must meet.
        if (TarnMasterEventHandlerAddFilter(handler_, TARN_EVENT_SLAVE_REFUSED_STATE,
                                            0x07FFFFFFu) != TARN_S_OK ||
            TARN_FAILED(TarnMasterEventHandlerAttach(handler_))) {
            TarnMasterEventHandlerDestroy(handler_);
            handler_ = 0;
        }
    }
    RefusalPrinter(const RefusalPrinter&) = delete;
    RefusalPrinter& operator=(const RefusalPrinter&) = delete;
    ~RefusalPrinter()
    {
        if (handler_ != 0 && TarnMasterEventHandlerDetach(handler_) == TARN_S_PENDING) {
            // The detach ends when the queue has run it.
            for (int i = 0; i < 50 && state() != kIdle; ++i) {
                std::uintptr_t word = 0;
                TarnSyncQueueWait(queue_, 100, &word);
            }
        }
        if (handler_ != 0) {
            TarnMasterEventHandlerDestroy(handler_);
        }
        if (queue_ != 0) {
            TarnSyncQueueDestroy(queue_);
        }
    }

    // Runs what the queue holds: each delivered event is one report.
    void print()
    {
        std::uintptr_t word = 0;
        while (handler_ != 0 && TarnSyncQueueWait(queue_, 0, &word) == TARN_S_STATE_CHANGED) {
            TARN_EVENT event{};
            char text[512] = {};
            std::uint32_t length = 0;
            if ((state() & kDelivered) != 0 &&
                TarnMasterEventHandlerGetLastEvent(handler_, &event) == TARN_S_OK &&
                event.code == TARN_EVENT_SLAVE_REFUSED_STATE &&
                TarnMasterEventGetEventDescription(master_, &event, text, sizeof(text) - 1,
                                                   &length) == TARN_S_OK) {
                std::printf("master reports: %s\n", text);
            }
        }
    }

private:
    static constexpr std::uint32_t kIdle = 8;
    static constexpr std::uint32_t kDelivered = 0x10;
    std::uint32_t state()
    {
        std::uint32_t word = 0;
        TARN_RESULT result = 0;
        TarnMasterEventHandlerGetStatus(handler_, &word, &result);
        return word;
    }
    TARN_HANDLE master_ = 0;
    TARN_HANDLE queue_ = 0;
    TARN_HANDLE handler_ = 0;
};

// The process data the example shows while the slaves are in OP: a walking bit written to the
// eight output channels of "do", the eight input channels of "di" (the segment wires them to the
// outputs of "do") and channel 1 of "ai" (a counter on the segment) read back, every 250 ms, with
// the frames sent and answered per second since the row before. A variable that the ENI does not
// name shows as "-".
class ProcessData {
public:
    explicit ProcessData(TARN_HANDLE master)
        : master_(master), outputs_(find(master, "do (TN-DO2108).Outputs.Output 1")),
          inputs_(find(master, "di (TN-DI2008).Inputs.Input 1")),
          counter_(find(master, "ai (TN-AI3004).AI Ch.1.Value"))
    {
    }

    // Every 50 ms, with the frames counted so far.
    void tick(std::uint64_t sent, std::uint64_t answered)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!in_op_) {
            std::uint8_t state = 0;
            if (TarnGetMasterState(master_, &state) != TARN_S_OK || state != 8) {
                return;
            }
            in_op_ = true;
            std::printf("process data in OP, every 250 ms: the outputs of do written, the inputs "
                        "of di (wired\n"
                        "to them) and channel 1 of ai (a counter) read back, the frames sent and "
                        "answered per second\n"
                        "  do outputs  di inputs  ai ch.1  frames sent/s  answered/s\n");
            write_next();
            mark(now, sent, answered);
            return;
        }
        if (++ticks_ < 5) {
            return;
        }
        const double seconds = std::chrono::duration<double>(now - marked_).count();
        std::printf("  %-10s  %-9s  %7s  %13.0f  %10.0f\n", hex(outputs_, written_).c_str(),
                    hex(inputs_, read(inputs_)).c_str(), signed_text(counter_).c_str(),
                    static_cast<double>(sent - sent_) / seconds,
                    static_cast<double>(answered - answered_) / seconds);
        write_next();
        mark(now, sent, answered);
    }

    void finish(unsigned seconds) const
    {
        if (!in_op_) {
            std::printf("process data: the master did not reach OP in %u s\n", seconds);
        }
    }

private:
    // A variable's bit offset and size; size 0 when the ENI has no variable of that name.
    struct Place {
        std::uint16_t offset = 0;
        std::uint16_t bits = 0;
    };

    static Place find(TARN_HANDLE master, const char* name)
    {
        TARN_PI_VARIABLE_INFO info{};
        if (TarnMasterPiGetVariable(master, name, &info) != TARN_S_OK) {
            return {};
        }
        // A channel's run of eight bits starts at the first one; a word is read whole.
        return {info.bit_offset, info.bit_size == 1 ? std::uint16_t{8} : info.bit_size};
    }

    std::uint32_t read(const Place& place) const
    {
        std::uint32_t value = 0;
        if (place.bits == 0 ||
            TarnGetInputVariable(master_, place.bits, place.offset, &value) != TARN_S_OK) {
            return 0;
        }
        return value;
    }

    static std::string hex(const Place& place, std::uint32_t value)
    {
        char text[16] = "-";
        if (place.bits != 0) {
            std::snprintf(text, sizeof(text), "0x%02" PRIX32, value);
        }
        return text;
    }

    std::string signed_text(const Place& place) const
    {
        if (place.bits != 16) {
            return "-";
        }
        return std::to_string(static_cast<std::int16_t>(read(place)));
    }

    void write_next()
    {
        written_ = written_ == 0 || written_ == 0x80 ? 0x01 : written_ << 1;
        if (outputs_.bits != 0) {
            TarnSetOutputVariable(master_, outputs_.bits, outputs_.offset, written_);
        }
    }

    void mark(std::chrono::steady_clock::time_point now, std::uint64_t sent, std::uint64_t answered)
    {
        ticks_ = 0;
        marked_ = now;
        sent_ = sent;
        answered_ = answered;
    }

    TARN_HANDLE master_;
    Place outputs_;
    Place inputs_;
    Place counter_;
    bool in_op_ = false;
    unsigned ticks_ = 0;
    std::uint32_t written_ = 0;
    std::chrono::steady_clock::time_point marked_;
    std::uint64_t sent_ = 0;
    std::uint64_t answered_ = 0;
};

// Connects the master, loads the ENI, runs cyclic operation for the options' seconds and stops
// it again, printing what the master reports; 0, or 1 with the reason on standard error.
int run_cyclic(TARN_HANDLE master)
{
    const RunOptions& o = g_options;
    std::u16string adapter(o.adapter.begin(), o.adapter.end());
    TARN_RESULT result = TarnConnectMaster(master, 0, adapter.c_str(), nullptr, 0);
    if (TARN_FAILED(result)) {
        return fail(("TarnConnectMaster(\"" + o.adapter + "\")").c_str(), result);
    }
    std::printf("connected to %s\n", o.adapter.c_str());
    result = TarnLoadConfigFromFileA(master, o.eni.c_str());
    if (TARN_FAILED(result)) {
        TarnDisconnectMaster(master);
        return fail(("TarnLoadConfigFromFileA(\"" + o.eni + "\")").c_str(), result);
    }
    std::printf("loaded %s\n", o.eni.c_str());
    RefusalPrinter refusals(master);
    std::uint32_t log_id = 0;
    const bool logging = TarnEnableFrameLogger(master, 1, 0, 1024, &log_id) == TARN_S_OK;
    result = TarnStartCyclicOperation(master, o.cycle_us, 0, 0);
    if (TARN_FAILED(result)) {
        TarnDisconnectMaster(master);
        return fail("TarnStartCyclicOperation", result);
    }
    std::uint64_t begin = 0;
    std::uint16_t size = sizeof(begin);
    TarnGetMasterTime(master, &begin, &size);
    std::uint32_t status = 0;
    TARN_RESULT stored = 0;
    TarnMasterGetStatus(master, &status, &stored);
    std::printf("cyclic operation started at %u us, status 0x%08" PRIX32 "\n", o.cycle_us, status);
    print_bus(master);
    // The slaves go to OP while the cycles run, one state group per recovery pass.
    result = TarnRequestMasterState(master, 8);
    std::printf("requested OP: %s\n", result_text(result).c_str());
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    ProcessData data(master);
    for (unsigned i = 0; i < o.seconds * 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (logging) {
            count_frames(master, &sent, &answered);
        }
        data.tick(sent, answered);
        refusals.print();
    }
    data.finish(o.seconds);
    std::uint64_t end = 0;
    size = sizeof(end);
    TarnGetMasterTime(master, &end, &size);
    TarnMasterGetStatus(master, &status, &stored);
    print_states(master);
    // Back to INIT before the cycles stop, so that no slave is left running. A step that still
    // checks a refusing slave ends first, when its init command's Validate/Timeout has run out
    // (up to 10 s in our ENIs).
    if (TARN_SUCCEEDED(TarnRequestMasterState(master, 1))) {
        std::uint8_t state = 0;
        for (unsigned i = 0;
             i < 200 && TarnGetMasterState(master, &state) == TARN_S_OK && state != 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            refusals.print();
        }
        std::printf("master state after requesting INIT: %s\n", state_name(state));
    }
    refusals.print();
    result = TarnStopCyclicOperation(master);
    if (logging) {
        count_frames(master, &sent, &answered);
        TarnEnableFrameLogger(master, 0, 0, 0, &log_id);
    }
    // The master time moves on by the cycle time with every cycle.
    const std::uint64_t cycles = (end - begin) / (std::uint64_t{o.cycle_us} * 1000u);
    std::printf("after %u s: status 0x%08" PRIX32 ", %" PRIu64 " cycles, %" PRIu64
                " frames sent, %" PRIu64 " answered\n",
                o.seconds, status, cycles, sent, answered);
    if (TARN_FAILED(result)) {
        TarnDisconnectMaster(master);
        return fail("TarnStopCyclicOperation", result);
    }
    std::printf("cyclic operation stopped\n");
    result = TarnDisconnectMaster(master);
    if (TARN_FAILED(result)) {
        return fail("TarnDisconnectMaster", result);
    }
    std::printf("disconnected\n");
    return 0;
}

// What to do about a library start that failed. The library's own lines (tarn: ...) above say
// what it met; the advice follows them. The program has read the INI file before (main), so a
// file that cannot be opened (0x8050) is the resource manager's connection refused: nobody
// listens there. After a failed start the parameter block still holds what the file said.
void advise_on_start_failure(TARN_RESULT result)
{
    const char* location = TarnGetINIParamsEx()->resource_manager_location;
    switch (result) {
    case TARN_E_FILE_OPEN:
        std::fprintf(stderr,
                     "hello_master: no resource manager listens at %s (ResourceManager.Location)\n"
                     "hello_master: start one there with: tarn-resmgr --listen %s\n",
                     location, location);
        return;
    case TARN_E_ABORTED:
    case TARN_E_CALL_TIMEOUT:
    case TARN_E_FRAME_INTERNAL_DATA:
        std::fprintf(stderr,
                     "hello_master: what listens at %s (ResourceManager.Location) does not answer "
                     "as a resource manager; the lines above say how it answered\n",
                     location);
        return;
    default:
        std::fprintf(stderr, "hello_master: the library's lines above (tarn: ...) say why\n");
        return;
    }
}

// Starts the library, creates, looks up, runs and frees the first master of the file, stops the
// library; 0, or 1 with the reason on standard error.
int run_master(const std::string& ini_path)
{
    TARN_RESULT result = TarnVoveInit(ini_path.c_str());
    if (TARN_FAILED(result)) {
        std::fprintf(stderr, "hello_master: TarnVoveInit(\"%s\") failed: %s\n", ini_path.c_str(),
                     result_text(result).c_str());
        advise_on_start_failure(result);
        return 1;
    }

    std::uint32_t version = 0;
    std::uint32_t build = 0;
    TarnGetMasterVersion(&version, &build);
    std::printf("master library version 0x%05" PRIX32 ", build 0x%08" PRIX32 "\n", version, build);

    std::uint32_t length = 0;
    TarnMasterGetInitString(nullptr, nullptr, &length);
    std::string path(length, '\0');
    TarnMasterGetInitString(nullptr, path.data(), &length);
    std::printf("INI file: %s\n", path.c_str());

    char location[260] = {};
    TarnMasterGetInitParameter(nullptr, nullptr, "ResourceManager.Location", TARN_INI_TYPE_STRING,
                               location, sizeof(location));
    std::printf("resource manager: %s\n", location);

    std::uint32_t count = 0;
    TarnMasterGetConfigurationsCount(&count);
    std::printf("configured masters: %" PRIu32 "\n", count);
    std::string name = "QORMaster";
    for (std::uint32_t i = 0; i < count; ++i) {
        char text[256] = {};
        std::uint32_t size = sizeof(text);
        if (TARN_SUCCEEDED(TarnMasterGetConfigurationName(i, text, &size))) {
            std::printf("  %" PRIu32 ": %s\n", i, text);
            if (i == 0) {
                name = text;
            }
        }
    }

    TARN_HANDLE master = 0;
    result = TarnCreateMasterEx(name.c_str(), &master);
    if (TARN_FAILED(result)) {
        TarnVoveDestroy();
        return fail(("TarnCreateMasterEx(\"" + name + "\")").c_str(), result);
    }
    std::printf("created master \"%s\", handle 0x%08" PRIX32 "\n", name.c_str(), master);

    TARN_HANDLE found = 0;
    result = TarnLookUpMasterHandleByConfigurationName(name.c_str(), &found);
    std::printf("look-up by configuration name: %s, handle 0x%08" PRIX32 "\n",
                result_text(result).c_str(), found);

    const int ran = run_cyclic(master);

    result = TarnFreeMaster(master);
    if (TARN_FAILED(result)) {
        TarnVoveDestroy();
        return fail("TarnFreeMaster", result);
    }
    std::printf("freed master \"%s\"\n", name.c_str());
    TarnVoveDestroy();
    return ran;
}

} // namespace

int main(int argc, char** argv)
{
    bool in_process = false;
    std::string source = g_default_ini;
    int operands = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        }
        const bool has_value = i + 1 < argc;
        const bool takes_value =
            std::strcmp(argv[i], "--adapter") == 0 || std::strcmp(argv[i], "--eni") == 0 ||
            std::strcmp(argv[i], "--seconds") == 0 || std::strcmp(argv[i], "--cycle-us") == 0;
        if (takes_value && !has_value) {
            std::fprintf(stderr, "hello_master: %s needs a value\n%s", argv[i], kUsage);
            return 2;
        }
        if (std::strcmp(argv[i], "--in-process-resmgr") == 0) {
            in_process = true;
        } else if (std::strcmp(argv[i], "--adapter") == 0 && has_value) {
            g_options.adapter = argv[++i];
        } else if (std::strcmp(argv[i], "--eni") == 0 && has_value) {
            g_options.eni = argv[++i];
        } else if ((std::strcmp(argv[i], "--seconds") == 0 ||
                    std::strcmp(argv[i], "--cycle-us") == 0) &&
                   has_value) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(argv[i + 1], &end, 10);
            if (end == argv[i + 1] || *end != '\0' || value == 0 || value > 100000) {
                std::fprintf(stderr, "hello_master: %s needs a number from 1 to 100000\n%s",
                             argv[i], kUsage);
                return 2;
            }
            (std::strcmp(argv[i], "--seconds") == 0 ? g_options.seconds : g_options.cycle_us) =
                static_cast<unsigned>(value);
            ++i;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "hello_master: unknown option '%s'\n%s", argv[i], kUsage);
            return 2;
        } else if (++operands > 1) {
            std::fprintf(stderr, "hello_master: unexpected argument '%s'\n%s", argv[i], kUsage);
            return 2;
        } else {
            source = argv[i];
        }
    }
    // A folder opens as a file would, but reads as none.
    struct stat info {};
    std::FILE* file = std::fopen(source.c_str(), "rb");
    const int error = file == nullptr                                            ? errno
                      : fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR
                                                                                 : 0;
    if (file != nullptr) {
        std::fclose(file);
    }
    if (error != 0) {
        std::fprintf(stderr, "hello_master: cannot read %s: %s\n", source.c_str(),
                     std::strerror(error));
        return 1;
    }
    if (!in_process) {
        return run_master(source);
    }
#ifdef TARN_EXAMPLE_IN_PROCESS_RESMGR
    return run_with_in_process_resmgr(source, run_master);
#else
    std::fprintf(stderr, "hello_master: this build has no in-process resource manager; start "
                         "tarn-resmgr instead\n");
    return 2;
#endif
}
