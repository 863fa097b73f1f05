// Test stand-ins for the process-image modules: a root and master environments set up through the
// registrar with the handle registry, the XML parser and the process-image modules installed, the
// master's life-cycle events declared (nothing raises them but the test), and a recorder of the
// events the modules raise.
#pragma once

#include "core/handles/handles.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "master/xml/xml.h"
#include "process/image/pi.h"
#include "process/vars/pivars.h"
#include "runtime/events/eventhandler.h"
#include "tarn/tarn_ini.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Declares the event handler's two slots, as module 6 does; serves neither.
inline TARN_RESULT pi_test_eventhandler_slots(TARN_ENV* env, void*)
{
    TARN_RESULT result = registrar_record_declare(
        env, 0x06, TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER, SVC_EVENTHANDLER_FORMAT_MESSAGE);
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_declare(env, 0x06, TARN_ENV_KIND_MASTER, SVC_EVENTHANDLER_RAISE);
    }
    return result;
}

// Both process-image modules, for PiHarness::start.
inline constexpr TARN_MODULE_LIST_ENTRY kPiModules[] = {
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
};

class PiHarness {
public:
    PiHarness() = default;
    PiHarness(const PiHarness&) = delete;
    PiHarness& operator=(const PiHarness&) = delete;
    ~PiHarness() { stop(); }

    // The entries of the modules under test follow the registrar, the event slots, the handle
    // registry and the XML parser.
    TARN_RESULT start(const TARN_MODULE_LIST_ENTRY* modules, std::size_t count)
    {
        entries_ = {
            {0x25, "registrar", registrar_module_entry},
            {0x06, "event handler slots", pi_test_eventhandler_slots},
            {TARN_MODULE_HANDLES, "handle registry", handles_module_entry},
            {TARN_MODULE_XML, "XML parser", xml_module_entry},
        };
        entries_.insert(entries_.end(), modules, modules + count);
        return harness.start(entries_.data(), entries_.size());
    }

    // A master environment with the life-cycle events declared and the event recorder hooked.
    TARN_RESULT create_master(TARN_ENV** master)
    {
        TARN_RESULT result = env_create(harness.root, master);
        if (TARN_FAILED(result)) {
            return result;
        }
        for (TARN_SERVICE_ID id :
             {SVC_MASTER_EVT_ENV_DESTROYED.id, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id,
              SVC_MASTER_EVT_READ_PARAMETERS.id, SVC_MASTER_EVT_PARAMETERS_READ.id,
              SVC_MASTER_EVT_OPEN.id, SVC_MASTER_EVT_CONFIG_LOAD.id,
              SVC_MASTER_EVT_CONFIG_UNLOAD.id, SVC_MASTER_EVT_SHUTDOWN.id,
              SVC_MASTER_EVT_START_STEP.id, SVC_MASTER_EVT_CYCLIC_START.id,
              SVC_MASTER_EVT_CYCLIC_STOP.id}) {
            env_declare_service(*master, id);
        }
        result = service_broadcast(harness.root, SVC_CREATOR_ON_ENV_CREATED, *master);
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(*master, SVC_EVENTHANDLER_RAISE, record_raise, this,
                                          TARN_PRIORITY_NORMAL);
        }
        masters_.push_back(*master);
        return result;
    }

    // The master's section read from the keys in `ini` (as the INI module would attach them),
    // then its first start phase.
    TARN_RESULT open(TARN_ENV* master)
    {
        TARN_RESULT result = env_implement(master, SVC_INI_ATTACH_VARIABLE, attach, this);
        if (TARN_SUCCEEDED(result)) {
            result = service_broadcast(master, SVC_MASTER_EVT_READ_PARAMETERS);
        }
        env_undeclare_service(master, SVC_INI_ATTACH_VARIABLE.id);
        if (TARN_SUCCEEDED(result)) {
            result = service_broadcast(master, SVC_MASTER_EVT_PARAMETERS_READ);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_broadcast(master, SVC_MASTER_EVT_OPEN);
        }
        return result;
    }

    // The configuration load and unload events as the master raises them.
    TARN_RESULT config_load(TARN_ENV* master)
    {
        return service_broadcast(master, SVC_MASTER_EVT_CONFIG_LOAD,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    TARN_RESULT config_unload(TARN_ENV* master)
    {
        return service_broadcast(master, SVC_MASTER_EVT_CONFIG_UNLOAD,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }

    // Keys of the master's section that open() hands to the modules.
    std::map<std::string, std::string> ini;

    TARN_RESULT destroy_master(TARN_ENV* master)
    {
        std::erase(masters_, master);
        return harness_destroy_master(master);
    }

    void stop()
    {
        while (!masters_.empty()) {
            destroy_master(masters_.back());
        }
        harness.stop();
    }

    // Parses a document in the master environment in portions of the given size (0: at once).
    TARN_RESULT parse(TARN_ENV* master, std::string_view document, std::size_t portion = 0)
    {
        TARN_RESULT result = service_call_upward(master, SVC_XML_PARSER_CREATE, 0);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (portion == 0) {
            portion = document.size() + 1;
        }
        for (std::size_t at = 0; TARN_SUCCEEDED(result) && at <= document.size(); at += portion) {
            const std::string_view part = document.substr(at, portion);
            const bool final = at + portion > document.size();
            result = service_call_upward(master, SVC_XML_PARSE, part.data(),
                                         static_cast<std::uint32_t>(part.size()),
                                         static_cast<std::uint8_t>(final ? 1 : 0));
        }
        service_call_upward(master, SVC_XML_PARSER_DESTROY);
        return result;
    }

    std::vector<TARN_EVENT> events()
    {
        std::lock_guard lock(mutex_);
        return raised_;
    }
    std::vector<TARN_EVENT> events_with(std::uint32_t code)
    {
        std::vector<TARN_EVENT> out;
        for (const TARN_EVENT& e : events()) {
            if (e.code == code) {
                out.push_back(e);
            }
        }
        return out;
    }
    void clear_events()
    {
        std::lock_guard lock(mutex_);
        raised_.clear();
    }

    // The text the modules give an event.
    std::string text_of(const TARN_EVENT& event)
    {
        char buffer[512] = {};
        std::uint32_t length = 0;
        service_call_or_chain(harness.root, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, buffer,
                              static_cast<std::uint32_t>(sizeof(buffer) - 1), &length);
        return std::string(buffer, length);
    }

    RegistrarHarness harness;

private:
    static TARN_RESULT attach(TARN_ENV*, void* context, const char*, const char* key,
                              TARN_INI_TYPE type, void* storage, std::uint32_t size)
    {
        auto* self = static_cast<PiHarness*>(context);
        const auto found = self->ini.find(key);
        if (found == self->ini.end() || storage == nullptr || size == 0) {
            return TARN_S_OK;
        }
        const std::string& value = found->second;
        if (type == TARN_INI_TYPE_STRING) {
            const std::size_t count = value.size() < size - 1 ? value.size() : size - 1;
            std::memcpy(storage, value.data(), count);
            static_cast<char*>(storage)[count] = '\0';
        } else if (type == TARN_INI_TYPE_INT32 && size == 4) {
            const auto number = static_cast<std::uint32_t>(std::stoul(value, nullptr, 0));
            std::memcpy(storage, &number, 4);
        } else {
            *static_cast<std::uint8_t*>(storage) = std::stoul(value, nullptr, 0) != 0 ? 1 : 0;
        }
        return TARN_S_OK;
    }

    static TARN_RESULT record_raise(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                                    std::uint32_t p2, std::uint32_t p3)
    {
        auto* self = static_cast<PiHarness*>(context);
        std::lock_guard lock(self->mutex_);
        self->raised_.push_back(TARN_EVENT{code, p1, p2, p3});
        return TARN_S_OK;
    }

    std::vector<TARN_MODULE_LIST_ENTRY> entries_;
    std::vector<TARN_ENV*> masters_;
    std::mutex mutex_;
    std::vector<TARN_EVENT> raised_;
};

// Item lists in test-owned memory (no item carries the allocated bit, so no reader frees one).
class SpecBuilder {
public:
    using Word = TARN_PI_VARIABLE_SPEC;

    const Word* item(std::uint32_t tag, Word value) { return store({tag, value}); }
    // An item of several values.
    const Word* values(std::uint32_t tag, const std::vector<Word>& values)
    {
        std::vector<Word> words{tag};
        words.insert(words.end(), values.begin(), values.end());
        return store(std::move(words));
    }
    const Word* list(std::uint32_t tag, const std::vector<const Word*>& items)
    {
        std::vector<Word> words{tag | TARN_PI_SPEC_LIST};
        for (const Word* i : items) {
            words.push_back(reinterpret_cast<Word>(i));
        }
        words.push_back(0);
        return store(std::move(words));
    }
    const Word* text(const std::string& value)
    {
        texts_.push_back(value);
        return item(TARN_PI_SPEC_TAG_NAME_TEXT, reinterpret_cast<Word>(texts_.back().c_str()));
    }

private:
    const Word* store(std::vector<Word> words)
    {
        lists_.push_back(std::move(words));
        return lists_.back().data();
    }
    std::deque<std::vector<Word>> lists_;
    std::deque<std::string> texts_;
};
