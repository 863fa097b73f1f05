// Fuzzer of the readers of an ENI's Cyclic section (the cyclic model and the watchdogs' defaults):
// the bytes choose a sequence of the section's elements with their values (well-formed or not),
// the document is read in portions, checked, laid out and loaded, every model service is asked
// about every task, frame and command, and the configuration is released. No reader may touch
// what it does not own, and the release must leave neither a task nor a task node behind.
#include "process/update/piupdate_test_support.h"
#include "process/watchdog/watchdog.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const TARN_MODULE_LIST_ENTRY kModules[] = {
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
    {TARN_MODULE_PIUPDATE, "process-image update", piupdate_module_entry},
    {TARN_MODULE_WATCHDOG, "watchdog", watchdog_module_entry},
};

// The elements the bytes choose from; "%" takes the next byte as a number, "#" as hex bytes.
constexpr const char* kTokens[] = {
    "<Cyclic>",
    "</Cyclic>",
    "<Frame>",
    "</Frame>",
    "<Cmd>",
    "</Cmd>",
    "<Cmd>%</Cmd>",
    "<DataLength>%</DataLength>",
    "<InputOffs>%</InputOffs>",
    "<OutputOffs>%</OutputOffs>",
    "<Data>#</Data>",
    "<InputDefaultData>#</InputDefaultData>",
    "<InputDefaultDataMask>#</InputDefaultDataMask>",
    "<OutputDefaultData>#</OutputDefaultData>",
    "<OutputDefaultDataMask>#</OutputDefaultDataMask>",
    "<CycleTime>%</CycleTime>",
    "<CycleShiftTime>%</CycleShiftTime>",
    "<Priority>%</Priority>",
    "<TaskId>T%</TaskId>",
    "<State>OP</State>",
    "<State>X</State>",
    "<Comment>c</Comment>",
    "<OwnerPhysAddr>%</OwnerPhysAddr>",
    "<Cnt>%</Cnt>",
    "<MaxErrors>%</MaxErrors>",
    "<Adp>%</Adp>",
    "<Ado>%</Ado>",
    "<Addr>%</Addr>",
};

std::string document(const std::uint8_t* data, std::size_t size)
{
    std::string text = "<EtherCATConfig><Config><Master><SeparateIOUpdate>";
    text += (data[0] & 1) != 0 ? "true" : "false";
    text += "</SeparateIOUpdate></Master>";
    for (std::size_t i = 1; i < size; ++i) {
        const char* token = kTokens[data[i] % std::size(kTokens)];
        for (const char* c = token; *c != '\0'; ++c) {
            const std::uint8_t value = i + 1 < size ? data[i + 1] : 0;
            if (*c == '%') {
                // Small numbers mostly, now and then one past a frame's reach.
                text += std::to_string((value & 0x80) != 0 ? value * 16u : value);
                ++i;
            } else if (*c == '#') {
                static constexpr char kHex[] = "0123456789ABCDEF";
                for (std::uint8_t n = 0; n < (value & 7); ++n) {
                    text += kHex[(value + n) & 15];
                    text += kHex[n];
                }
                ++i;
            } else {
                text += *c;
            }
        }
    }
    text += "<ProcessImage><Inputs><ByteSize>2048</ByteSize></Inputs><Outputs><ByteSize>2048"
            "</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";
    return text;
}

// Every model service once over every task, frame and command (and one past each end).
void ask_everything(TARN_ENV* master)
{
    std::uint32_t tasks = 0;
    service_call(master, SVC_PIUPDATE_GET_CYCLIC_COUNT, &tasks);
    for (std::uint32_t c = 0; c <= tasks; ++c) {
        char text[64];
        std::uint32_t length = 0;
        std::uint64_t time = 0;
        service_call(master, SVC_PIUPDATE_GET_TASK_ID, c, text, 64u, &length);
        service_call(master, SVC_PIUPDATE_GET_CYCLE_TIME, c, &time);
        std::uint32_t frames = 0;
        service_call(master, SVC_PIUPDATE_GET_FRAME_COUNT, c, &frames);
        for (std::uint32_t f = 0; f <= frames; ++f) {
            std::uint32_t commands = 0;
            std::uint32_t size = 0;
            service_call(master, SVC_PIUPDATE_GET_COMMAND_COUNT, c, f, &commands);
            service_call(master, SVC_PIUPDATE_GET_FRAME_SIZE, c, f, &size);
            service_call(master, SVC_PIUPDATE_GET_FRAME_COMMENT, c, f, text, 64u, &length);
            for (std::uint32_t k = 0; k <= commands; ++k) {
                std::uint32_t value = 0;
                std::uint16_t owners[4];
                std::uint32_t count = 4;
                service_call(master, SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, c, f, k, &value);
                service_call(master, SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, c, f, k, &value);
                service_call(master, SVC_PIUPDATE_GET_COMMAND_OWNERS, c, f, k, owners, &count);
                service_call(master, SVC_PIUPDATE_GET_COMMAND_COMMENT, c, f, k, text, 64u, &length);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    static PiupdateHarness* harness = [] {
        auto* made = new PiupdateHarness;
        if (made->start(kModules, std::size(kModules)) != TARN_S_OK) {
            std::abort();
        }
        return made;
    }();
    harness->pi.parse(harness->master, document(data, size), data[0] >> 1);
    if (TARN_SUCCEEDED(harness->pi.config_load(harness->master))) {
        ask_everything(harness->master);
    }
    harness->unload();
    std::uint32_t tasks = 1;
    service_call(harness->master, SVC_PIUPDATE_GET_CYCLIC_COUNT, &tasks);
    if (tasks != 0 || harness->nodes.live() != 0) {
        std::abort(); // the release leaves no task behind
    }
    harness->pi.clear_events();
    return 0;
}
