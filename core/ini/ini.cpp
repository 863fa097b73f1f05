// The INI module (module 2): a load during which every module attaches its keys, and one-off
// reads of single keys of the library's INI file.
#include "core/ini/ini.h"

#include "core/ini/ini_parser.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/registrar/registrar.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT ini_load(TARN_ENV* env, void* context, const char* source, const char* default_section);
TARN_RESULT ini_lookup(TARN_ENV* env, void* context, void* reserved, const char* section,
                       const char* key, TARN_INI_TYPE type, void* storage, std::uint32_t size);
TARN_RESULT ini_attach_variable(TARN_ENV* env, void* context, const char* section, const char* key,
                                TARN_INI_TYPE type, void* storage, std::uint32_t size);

// What the module records: its events and services, in the root and in every master
// environment. SVC_INI_ATTACH_VARIABLE is not recorded: each load declares it for its own time,
// with the load as handler context.
constexpr TARN_ENV_KIND_MASK kIniEnvironments = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_declare<SVC_INI_ON_ATTACH>(kIniEnvironments),
    registrar_declare<SVC_INI_ON_PARSED>(kIniEnvironments),
    registrar_implement<SVC_INI_LOAD, ini_load>(kIniEnvironments),
    registrar_implement<SVC_INI_LOOKUP, ini_lookup>(kIniEnvironments),
};

constexpr char kMasterSection[] = "QORMaster";
constexpr std::size_t kLookupSectionCapacity = 260;

std::atomic<TarnIniPathSource> g_path_source{nullptr};

// What SVC_INI_ATTACH_VARIABLE needs during one load.
struct IniLoad {
    TARN_INI_PARSER* parser;
    const char* default_section;
};

TARN_RESULT ini_attach_variable(TARN_ENV*, void* context, const char* section, const char* key,
                                TARN_INI_TYPE type, void* storage, std::uint32_t size)
{
    const auto* load = static_cast<const IniLoad*>(context);
    return TarnIniParserExAttachLookUpVariable(load->parser,
                                               section != nullptr ? section : load->default_section,
                                               key, type, storage, size);
}

TARN_RESULT ini_load(TARN_ENV* env, void*, const char* source, const char* default_section)
{
    if (default_section == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    IniLoad load{ini_parser_new(), default_section};
    if (load.parser == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result = env_declare_service(env, SVC_INI_ATTACH_VARIABLE.id);
    if (TARN_FAILED(result)) {
        TarnIniParserExDestroy(load.parser);
        return result;
    }
    result = env_register_handler(env, SVC_INI_ATTACH_VARIABLE, ini_attach_variable, &load,
                                  TARN_PRIORITY_NORMAL);
    if (TARN_FAILED(result)) {
        env_undeclare_service(env, SVC_INI_ATTACH_VARIABLE.id);
        TarnIniParserExDestroy(load.parser);
        return result;
    }

    result = service_broadcast(env, SVC_INI_ON_ATTACH);
    if (!TARN_FAILED(result)) {
        result = ini_select_source(source != nullptr ? source : "", load.parser);
        if (!TARN_FAILED(result)) {
            result = service_broadcast(env, SVC_INI_ON_PARSED);
        }
    }
    // A master's section is read once every module of the master has attached its keys: what is
    // left of the file is read by nothing (the library's own sections were read at its start).
    if (!TARN_FAILED(result) && source != nullptr && env->parent != nullptr) {
        ini_report_unread_keys(source, default_section, load.parser);
    } else if (!TARN_FAILED(result) && source != nullptr) {
        // The library's keys are known now, before anything they set is used: a slip in one of
        // them (the resource manager's location) is said before what it leads to.
        ini_report_misspelled_library_keys(source, load.parser);
    }

    env_unregister_handler(env, SVC_INI_ATTACH_VARIABLE, ini_attach_variable, &load);
    env_undeclare_service(env, SVC_INI_ATTACH_VARIABLE.id);
    TarnIniParserExDestroy(load.parser);
    return result;
}

TARN_RESULT ini_lookup(TARN_ENV* env, void*, void*, const char* section, const char* key,
                       TARN_INI_TYPE type, void* storage, std::uint32_t size)
{
    if (key == nullptr || storage == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const char* path = nullptr;
    const TarnIniPathSource source = g_path_source.load();
    TARN_RESULT result = source != nullptr ? source(env, &path) : TARN_E_NOT_IMPLEMENTED;
    if (TARN_FAILED(result)) {
        return result;
    }
    char section_name[kLookupSectionCapacity];
    const char* wanted = section != nullptr && section[0] != '\0' ? section : kMasterSection;
    std::strncpy(section_name, wanted, sizeof(section_name) - 1);
    section_name[sizeof(section_name) - 1] = '\0';

    TARN_INI_PARSER* parser = ini_parser_new();
    if (parser == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    result = TarnIniParserExAttachLookUpVariable(parser, section_name, key, type, storage, size);
    if (!TARN_FAILED(result)) {
        result = ini_select_source(path != nullptr ? path : "", parser);
    }
    TarnIniParserExDestroy(parser);
    return result;
}

} // namespace

void ini_log_refused(TARN_ENV* env, const char* section, const char* format, ...)
{
    const char* path = nullptr;
    if (env == nullptr || TARN_FAILED(service_call_upward(env, SVC_CREATOR_GET_INI_PATH, &path)) ||
        path == nullptr) {
        path = "";
    }
    char what[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(what, sizeof(what), format, arguments);
    va_end(arguments);
    tarn_log(TARN_LOG_ERROR, "INI file \"%.260s\", [%s]: %s", path,
             section != nullptr ? section : kMasterSection, what);
}

void ini_set_path_source(TarnIniPathSource source)
{
    g_path_source.store(source);
}

TARN_RESULT ini_module_entry(TARN_ENV* env, void*)
{
    // The module's context is the root environment.
    const TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_INI, env);
    if (TARN_FAILED(result)) {
        return result;
    }
    return registrar_record_table(env, TARN_MODULE_INI, kRegistrations, std::size(kRegistrations));
}
