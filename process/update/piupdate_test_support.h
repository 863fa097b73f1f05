// Test stand-ins for the process-image update: the process-image modules' harness with the update
// module installed, the task nodes its cyclic tasks get (a master without executors has none),
// ENI documents of a few cyclic tasks written from a short description, and reads of the areas.
#pragma once

#include "master/xml/xml.h"
#include "process/update/piupdate.h"
#include "process/vars/pivars_test_support.h"
#include "runtime/tasks/taskqueue_services.h"
#include "runtime/tasks/tasks_services.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

inline constexpr TARN_MODULE_LIST_ENTRY kPiupdateModules[] = {
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
    {TARN_MODULE_PIUPDATE, "process-image update", piupdate_module_entry},
};

// Task nodes made and freed by the test: each cyclic task's node is a block of the test's own.
class TestTaskNodes {
public:
    void install(TARN_ENV* master)
    {
        env_implement(master, SVC_TASK_CREATE, create, this);
        env_implement(master, SVC_TASK_FREE_NODE, free, this);
    }
    std::size_t live() const { return live_.size(); }
    ~TestTaskNodes()
    {
        for (void* node : live_) {
            ::operator delete(node);
        }
    }

private:
    static TARN_RESULT create(TARN_ENV*, void* context, const TARN_TASK_DESC*, std::uintptr_t,
                              TARN_TASK_NODE** node, TARN_EXECUTOR_MASK)
    {
        auto* self = static_cast<TestTaskNodes*>(context);
        void* made = ::operator new(16);
        self->live_.insert(made);
        *node = static_cast<TARN_TASK_NODE*>(made);
        return TARN_S_OK;
    }
    static TARN_RESULT free(TARN_ENV*, void* context, TARN_TASK_NODE* node)
    {
        auto* self = static_cast<TestTaskNodes*>(context);
        if (self->live_.erase(node) == 0) {
            return TARN_E_BAD_OBJECT;
        }
        ::operator delete(node);
        return TARN_S_OK;
    }
    std::set<void*> live_;
};

// One command of a document; offsets left out when not given.
struct EniCommand {
    std::uint8_t cmd;
    std::uint32_t length;
    std::optional<std::uint32_t> input_offs;
    std::optional<std::uint32_t> output_offs;
    std::string extra = {}; // further elements, as they stand in the ENI
};

struct EniFrame {
    std::vector<EniCommand> commands;
    std::string comment = {};
};

struct EniCyclic {
    std::vector<EniFrame> frames;
    std::uint32_t cycle_time_us = 1000;
    std::string extra = {}; // Priority, TaskId, CycleShiftTime ...
};

// A document of the tasks with process-image areas of the given sizes.
inline std::string eni_document(const std::vector<EniCyclic>& cyclics,
                                std::uint32_t inputs_size = 2048, std::uint32_t outputs_size = 2048,
                                const std::string& master = {})
{
    std::string text = "<EtherCATConfig><Config>";
    if (!master.empty()) {
        text += "<Master>" + master + "</Master>";
    }
    for (const EniCyclic& c : cyclics) {
        text +=
            "<Cyclic>" + c.extra + "<CycleTime>" + std::to_string(c.cycle_time_us) + "</CycleTime>";
        for (const EniFrame& f : c.frames) {
            text += "<Frame>";
            if (!f.comment.empty()) {
                text += "<Comment>" + f.comment + "</Comment>";
            }
            for (const EniCommand& k : f.commands) {
                text += "<Cmd><State>SAFEOP</State><State>OP</State><Cmd>" + std::to_string(k.cmd) +
                        "</Cmd><Addr>65536</Addr><DataLength>" + std::to_string(k.length) +
                        "</DataLength><Cnt>1</Cnt>";
                if (k.input_offs) {
                    text += "<InputOffs>" + std::to_string(*k.input_offs) + "</InputOffs>";
                }
                if (k.output_offs) {
                    text += "<OutputOffs>" + std::to_string(*k.output_offs) + "</OutputOffs>";
                }
                text += k.extra + "</Cmd>";
            }
            text += "</Frame>";
        }
        text += "</Cyclic>";
    }
    text += "<ProcessImage><Inputs><ByteSize>" + std::to_string(inputs_size) +
            "</ByteSize></Inputs><Outputs><ByteSize>" + std::to_string(outputs_size) +
            "</ByteSize></Outputs></ProcessImage></Config></EtherCATConfig>";
    return text;
}

// The harness with an opened master whose cyclic tasks get the test's task nodes.
class PiupdateHarness {
public:
    ~PiupdateHarness()
    {
        if (rt_ != nullptr) {
            pi.harness.destroy_executor(rt_);
        }
    }

    TARN_RESULT start(const TARN_MODULE_LIST_ENTRY* modules = kPiupdateModules,
                      std::size_t count = std::size(kPiupdateModules))
    {
        TARN_RESULT result = pi.start(modules, count);
        if (TARN_SUCCEEDED(result)) {
            result = pi.create_master(&master);
        }
        if (TARN_SUCCEEDED(result)) {
            nodes.install(master);
            result = pi.open(master);
        }
        return result;
    }

    // Parses the document and, when that succeeds, loads it.
    TARN_RESULT load(const std::string& document)
    {
        TARN_RESULT result = pi.parse(master, document);
        if (TARN_SUCCEEDED(result)) {
            result = pi.config_load(master);
        }
        return result;
    }
    TARN_RESULT unload() { return pi.config_unload(master); }

    // What reading the document ended with: the error of the reader that abandoned it (the XML
    // module's event tells it), else the parse's result.
    TARN_RESULT parse(const std::string& document)
    {
        pi.clear_events();
        const TARN_RESULT result = pi.parse(master, document);
        for (const TARN_EVENT& event : pi.events()) {
            if (event.code == TARN_EVENT_XML_PARSE_ERROR) {
                return static_cast<TARN_RESULT>(event.p1);
            }
        }
        return result;
    }

    // Bytes of an area as they stand in the image.
    std::vector<std::uint8_t> image(std::uint32_t area, std::uint32_t offset, std::uint32_t count)
    {
        std::vector<std::uint8_t> bytes(count, 0xEE);
        TARN_PI_AREA_CLIENT* reader = nullptr;
        if (TARN_SUCCEEDED(service_call(master, SVC_PI_AREA_CLIENT_CREATE, &reader,
                                        TARN_PI_CLIENT_READER | area)) &&
            TARN_SUCCEEDED(service_call(master, SVC_PI_AREA_CLIENT_MAP, reader, 8 * offset,
                                        8 * count, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                        static_cast<TARN_ASYNC_REQUEST**>(nullptr)))) {
            service_call(master, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(bytes.data()));
        }
        if (reader != nullptr) {
            service_call(master, SVC_PI_AREA_CLIENT_DESTROY, reader,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr),
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        return bytes;
    }

    // A variable's record; bit_size 0xFFFFFFFF when there is none.
    TARN_PI_VARIABLE_INFO_EX variable(const std::string& name)
    {
        TARN_PI_VARIABLE_INFO_EX info{};
        info.bit_size = 0xFFFFFFFFu;
        service_call(master, SVC_PIVARS_GET_VARIABLE_EX, name.c_str(), &info);
        return info;
    }

    // The value a model service gives for a command (0xFFFFFFFF when it fails).
    template <typename Descriptor>
    std::uint32_t of_command(Descriptor service, std::uint32_t cyclic, std::uint32_t frame,
                             std::uint32_t command)
    {
        std::uint32_t value = 0xFFFFFFFFu;
        service_call(master, service, cyclic, frame, command, &value);
        return value;
    }
    template <typename Descriptor>
    std::uint32_t of_frame(Descriptor service, std::uint32_t cyclic, std::uint32_t frame)
    {
        std::uint32_t value = 0xFFFFFFFFu;
        service_call(master, service, cyclic, frame, &value);
        return value;
    }

    // The master's RT executor environment, made on first use.
    TARN_ENV* rt()
    {
        if (rt_ == nullptr) {
            pi.harness.create_executor(master, TARN_EXECUTOR_RT, &rt_);
        }
        return rt_;
    }

    PiHarness pi;
    TestTaskNodes nodes;
    TARN_ENV* master = nullptr;

private:
    TARN_ENV* rt_ = nullptr;
};
