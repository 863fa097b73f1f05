// The configurator's exports: each resolves its handle (the master, kind 0, or a configurator
// object, kind 11, whose record is the object), holds the master's lock and calls one service.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/configurator/configurator.h"
#include "tarn/tarn_config.h"

namespace {

// Turns the flat C exports into typed service calls. Per-load exports take a configurator handle
// and go through object_call, while exports that create an object or work on the master's loads
// and files go through master_call. Both look the handle up from the library's default environment
// and return the result unchanged. Arguments are passed on unchecked, so their rules are the
// services' own.
TARN_ENV* root_env()
{
    TARN_ENV* root = nullptr;
    library_get_default_env(&root);
    return root;
}

// Id and Args are deduced from the service alone: type_identity_t keeps the arguments out of
// deduction, so they convert to the service's parameter types instead of conflicting with them.
// The leading TARN_CONFIGURATOR* is not passed by the export; the handle's record supplies it.
template <std::uint32_t Id, typename... Args>
TARN_RESULT object_call(TARN_HANDLE configurator, Service<Id, TARN_CONFIGURATOR*, Args...> service,
                        std::type_identity_t<Args>... args)
{
    return handle_call_record(root_env(), configurator, TARN_HANDLE_KIND_CONFIGURATOR, service,
                              args...);
}

template <std::uint32_t Id, typename... Args>
TARN_RESULT master_call(TARN_HANDLE master, Service<Id, Args...> service,
                        std::type_identity_t<Args>... args)
{
    return handle_call(root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

} // namespace

extern "C" {

// Only the master handle is resolved here; queue reaches the service still as a handle.
TARN_API TARN_RESULT TarnMasterConfiguratorCreate(TARN_HANDLE master, TARN_HANDLE queue,
                                                  TARN_HANDLE* configurator)
{
    return master_call(master, SVC_CONFIGURATOR_CREATE, queue, configurator);
}

TARN_API TARN_RESULT TarnMasterConfiguratorAttach(TARN_HANDLE configurator, uint32_t flags)
{
    return object_call(configurator, SVC_CONFIGURATOR_ATTACH, flags);
}

TARN_API TARN_RESULT TarnMasterConfiguratorLoadENI(TARN_HANDLE configurator, const char* data,
                                                   uint32_t length)
{
    return object_call(configurator, SVC_CONFIGURATOR_LOAD_ENI, data, length);
}

// Reading is not free of effects: it clears the portion-done bit, so of two pollers only one sees
// it.
TARN_API TARN_RESULT TarnMasterConfiguratorGetStatus(TARN_HANDLE configurator, uint32_t* state,
                                                     TARN_RESULT* result)
{
    return object_call(configurator, SVC_CONFIGURATOR_GET_STATUS, state, result);
}

TARN_API TARN_RESULT TarnMasterConfiguratorDetach(TARN_HANDLE configurator)
{
    return object_call(configurator, SVC_CONFIGURATOR_DETACH);
}

// The answer can be TARN_S_PENDING, with the object's end still to come.
TARN_API TARN_RESULT TarnMasterConfiguratorDestroy(TARN_HANDLE configurator)
{
    return object_call(configurator, SVC_CONFIGURATOR_DESTROY);
}

TARN_API TARN_RESULT TarnDownloadConfigAsString(TARN_HANDLE master, char* buffer, uint32_t* size,
                                                uint32_t offset, uint8_t* end)
{
    return master_call(master, SVC_CONFIGURATOR_DOWNLOAD_CONFIG, buffer, size, offset, end);
}

// The unnamed last parameter is accepted and ignored.
TARN_API TARN_RESULT TarnLoadProjectAsString(TARN_HANDLE master, const char* data, uint32_t length,
                                             uint8_t first, uint32_t)
{
    return master_call(master, SVC_CONFIGURATOR_LOAD_PROJECT, data, length, first);
}

TARN_API TARN_RESULT TarnDownloadProjectAsString(TARN_HANDLE master, char* buffer, uint32_t* size,
                                                 uint32_t offset, uint8_t* end)
{
    return master_call(master, SVC_CONFIGURATOR_DOWNLOAD_PROJECT, buffer, size, offset, end);
}

// Takes the master because a string load's object has no handle; identifier ties the portions
// together.
TARN_API TARN_RESULT TarnLoadConfigFromString(TARN_HANDLE master, const char* data, uint32_t length,
                                              uint8_t final, uint32_t* identifier)
{
    return master_call(master, SVC_CONFIGURATOR_LOAD_DATA, data, length, final, identifier);
}

TARN_API TARN_RESULT TarnLoadConfigFromFileA(TARN_HANDLE master, const char* path)
{
    return master_call(master, SVC_CONFIGURATOR_LOAD_FILE_A, path);
}

// char16_t keeps the path in 16-bit units even where wchar_t is wider.
TARN_API TARN_RESULT TarnLoadConfigFromFileW(TARN_HANDLE master, const char16_t* path)
{
    return master_call(master, SVC_CONFIGURATOR_LOAD_FILE_W, path);
}

} // extern "C"
