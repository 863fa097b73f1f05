// Test stand-ins for the XML parser module's tests and benchmark: a root and a master environment
// set up through the registrar with the module installed, the event handler's two slots declared
// (nothing serves them but what a test hooks), and a recorder that writes every element event as
// one line of a transcript.
#pragma once

#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "master/xml/xml.h"
#include "master/xml/xml_parser.h"
#include "runtime/events/eventhandler.h"

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Declares the event handler's slots the XML module needs, as module 6 does; serves none of them.
inline TARN_RESULT xml_test_eventhandler_slots(TARN_ENV* env, void*)
{
    TARN_RESULT result = registrar_record_declare(
        env, 0x06, TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER, SVC_EVENTHANDLER_FORMAT_MESSAGE);
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_declare(env, 0x06, TARN_ENV_KIND_MASTER, SVC_EVENTHANDLER_RAISE);
    }
    return result;
}

class XmlHarness {
public:
    XmlHarness() = default;
    XmlHarness(const XmlHarness&) = delete;
    XmlHarness& operator=(const XmlHarness&) = delete;
    ~XmlHarness() { stop(); }

    // Root and one master environment with the module installed.
    TARN_RESULT start()
    {
        static constexpr TARN_MODULE_LIST_ENTRY entries[] = {
            {0x25, "registrar", registrar_module_entry},
            {0x06, "event handler slots", xml_test_eventhandler_slots},
            {0x14, "XML parser", xml_module_entry},
        };
        TARN_RESULT result = harness.start(entries, std::size(entries));
        if (TARN_SUCCEEDED(result)) {
            result = harness.create_master(&master);
        }
        return result;
    }

    // A parser still open is destroyed first: its level arrays and Expat's memory live in the
    // global pool, not in the master environment's heap.
    void stop()
    {
        if (master != nullptr && parser() != nullptr) {
            destroy();
        }
        if (master != nullptr) {
            harness.destroy_master(master);
            master = nullptr;
        }
        harness.stop();
    }

    // Records every event raised in the master environment.
    TARN_RESULT record_raised_events()
    {
        return env_register_handler(master, SVC_EVENTHANDLER_RAISE, record_raise, this,
                                    TARN_PRIORITY_NORMAL);
    }

    TARN_RESULT create() { return service_call_upward(master, SVC_XML_PARSER_CREATE, 0); }
    TARN_RESULT destroy() { return service_call_upward(master, SVC_XML_PARSER_DESTROY); }
    TARN_RESULT parse(std::string_view data, bool final = false)
    {
        return service_call_upward(master, SVC_XML_PARSE, data.data(),
                                   static_cast<std::uint32_t>(data.size()),
                                   static_cast<std::uint8_t>(final ? 1 : 0));
    }

    TARN_XML_PARSER* parser() const
    {
        TARN_XML_PARSER* record = nullptr;
        service_call(master, SVC_XML_GET_PARSER, &record);
        return record;
    }

    RegistrarHarness harness;
    TARN_ENV* master = nullptr;
    std::vector<TARN_EVENT> raised;

private:
    static TARN_RESULT record_raise(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                                    std::uint32_t p2, std::uint32_t p3)
    {
        static_cast<XmlHarness*>(context)->raised.push_back(TARN_EVENT{code, p1, p2, p3});
        return TARN_S_OK;
    }
};

// The current text as a C++ string, through SVC_XML_GET_STRING.
inline std::string xml_current_text(TARN_ENV* env)
{
    std::uint32_t size = 0;
    service_call_upward(env, SVC_XML_GET_STRING, nullptr, &size);
    std::string text(size, '\0');
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_STRING, text.data(), &size))) {
        return "<GET_STRING failed>";
    }
    text.resize(size - 1);
    return text;
}

inline std::string xml_escape(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (u < 0x20 || u == 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", u);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

template <typename T> std::string xml_getter_field(const char* name, TARN_RESULT result, T value)
{
    char field[64];
    if (TARN_FAILED(result)) {
        std::snprintf(field, sizeof field, " %s=!%04" PRIX32, name, result);
    } else if constexpr (std::is_signed_v<T>) {
        std::snprintf(field, sizeof field, " %s=%lld", name, static_cast<long long>(value));
    } else {
        std::snprintf(field, sizeof field, " %s=%llu", name,
                      static_cast<unsigned long long>(value));
    }
    return field;
}

// What every getter reads from the current text, as one line fragment.
inline std::string xml_getter_summary(TARN_ENV* env)
{
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    std::uint16_t u16 = 0;
    std::int16_t i16 = 0;
    std::uint8_t u8 = 0;
    std::uint8_t boolean = 0;
    // Each getter runs before its value is formatted.
    const TARN_RESULT r_u32 = service_call_upward(env, SVC_XML_GET_UINT32, &u32);
    const TARN_RESULT r_i32 = service_call_upward(env, SVC_XML_GET_INT32, &i32);
    const TARN_RESULT r_u16 = service_call_upward(env, SVC_XML_GET_UINT16, &u16);
    const TARN_RESULT r_i16 = service_call_upward(env, SVC_XML_GET_INT16, &i16);
    const TARN_RESULT r_u8 = service_call_upward(env, SVC_XML_GET_UINT8, &u8);
    const TARN_RESULT r_bool = service_call_upward(env, SVC_XML_GET_BOOL, &boolean);
    std::string out;
    out += xml_getter_field("u32", r_u32, u32);
    out += xml_getter_field("i32", r_i32, i32);
    out += xml_getter_field("u16", r_u16, u16);
    out += xml_getter_field("i16", r_i16, i16);
    out += xml_getter_field("u8", r_u8, u8);
    out += xml_getter_field("bool", r_bool, boolean);
    std::uint8_t bytes[64];
    std::uint32_t size = sizeof bytes;
    const TARN_RESULT hex = service_call_upward(env, SVC_XML_GET_HEX_DATA, bytes, &size);
    if (TARN_FAILED(hex)) {
        char field[32];
        std::snprintf(field, sizeof field, " hex=!%04" PRIX32, hex);
        out += field;
    } else {
        out += " hex=";
        for (std::uint32_t i = 0; i < size; ++i) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
            out += pair;
        }
    }
    return out;
}

// Writes each element event as a line: "start PATH", "text PATH "VALUE" GETTERS", "end PATH".
// Hooked on the three events (broadcast mode) or installed as the private handlers; both give the
// same lines for the same document.
class XmlTranscript {
public:
    TARN_RESULT hook(TARN_ENV* env)
    {
        TARN_RESULT result = env_register_handler(env, SVC_XML_EVT_ELEMENT_START, on_start, this,
                                                  TARN_PRIORITY_NORMAL);
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(env, SVC_XML_EVT_ELEMENT_TEXT, on_text, this,
                                          TARN_PRIORITY_NORMAL);
        }
        if (TARN_SUCCEEDED(result)) {
            result = env_register_handler(env, SVC_XML_EVT_ELEMENT_END, on_end, this,
                                          TARN_PRIORITY_NORMAL);
        }
        return result;
    }

    void unhook(TARN_ENV* env)
    {
        env_unregister_handler(env, SVC_XML_EVT_ELEMENT_START, on_start, this);
        env_unregister_handler(env, SVC_XML_EVT_ELEMENT_TEXT, on_text, this);
        env_unregister_handler(env, SVC_XML_EVT_ELEMENT_END, on_end, this);
    }

    // Private mode on the environment's parser, with the recorder as its three handlers.
    TARN_RESULT use_private(TARN_ENV* env)
    {
        TARN_RESULT result = service_call(env, SVC_XML_USE_PRIVATE_HANDLERS);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_XML_SET_START_HANDLER, private_start, this);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_XML_SET_TEXT_HANDLER, private_text, this);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_XML_SET_END_HANDLER, private_end, this);
        }
        return result;
    }

    std::string lines;
    // Private mode: paths handed to the handlers that differ from the parser's own path.
    int path_mismatches = 0;

private:
    static std::string path_of(TARN_ENV* env)
    {
        TARN_XML_PARSER* parser = nullptr;
        service_call(env, SVC_XML_GET_PARSER, &parser);
        return parser == nullptr ? std::string("<no parser>")
                                 : std::string(parser->path.data, parser->path.length);
    }

    void add(const char* kind, TARN_ENV* env, const std::string& path)
    {
        lines += kind;
        lines += ' ';
        lines += path;
        if (kind[0] == 't') {
            lines += " \"" + xml_escape(xml_current_text(env)) + "\"";
            lines += xml_getter_summary(env);
        }
        lines += '\n';
    }

    void add_private(const char* kind, TARN_ENV* env, const char* path, std::uint32_t length)
    {
        const std::string given(path, length);
        if (given != path_of(env)) {
            ++path_mismatches;
        }
        add(kind, env, given);
    }

    static TARN_RESULT on_start(TARN_ENV* env, void* context)
    {
        static_cast<XmlTranscript*>(context)->add("start", env, path_of(env));
        return TARN_S_OK;
    }
    static TARN_RESULT on_text(TARN_ENV* env, void* context)
    {
        static_cast<XmlTranscript*>(context)->add("text", env, path_of(env));
        return TARN_S_OK;
    }
    static TARN_RESULT on_end(TARN_ENV* env, void* context)
    {
        static_cast<XmlTranscript*>(context)->add("end", env, path_of(env));
        return TARN_S_OK;
    }
    static TARN_RESULT private_start(TARN_ENV* env, void* context, const char* path,
                                     std::uint32_t length)
    {
        static_cast<XmlTranscript*>(context)->add_private("start", env, path, length);
        return TARN_S_OK;
    }
    static TARN_RESULT private_text(TARN_ENV* env, void* context, const char* path,
                                    std::uint32_t length)
    {
        static_cast<XmlTranscript*>(context)->add_private("text", env, path, length);
        return TARN_S_OK;
    }
    static TARN_RESULT private_end(TARN_ENV* env, void* context, const char* path,
                                   std::uint32_t length)
    {
        static_cast<XmlTranscript*>(context)->add_private("end", env, path, length);
        return TARN_S_OK;
    }
};
