// The exports of the process-image variables: each pins its handle (a master's, or the entry of a
// variable id, which the handle registry keeps with the master environment it belongs to), holds
// that master's lock for the one service and returns the service's result.
#include "core/handles/handles.h"
#include "master/creator/creator.h"
#include "process/vars/pivars_services.h"
#include "tarn/tarn_pivars.h"

namespace {

// Hands back the root and reports through result. The root is still null if the library call
// failed without setting it, so callers test result before using it.
TARN_ENV* root_env(TARN_RESULT* result)
{
    TARN_ENV* root = nullptr;
    *result = library_get_default_env(&root);
    return root;
}

// A service of the master environment, for a master handle.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_master(TARN_HANDLE master, Service<Id, Args...> service,
                      std::type_identity_t<Args>... args)
{
    TARN_RESULT result = TARN_S_OK;
    TARN_ENV* root = root_env(&result);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The service is called on the environment behind the handle itself, with no search further
    // up; on_master_chain below is the variant that searches.
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, service, args...);
}

// The same through the environment chain: the nearest environment from the master's towards the
// root that declares the service serves it.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_master_chain(TARN_HANDLE master, Service<Id, Args...> service,
                            std::type_identity_t<Args>... args)
{
    TARN_RESULT result = TARN_S_OK;
    TARN_ENV* root = root_env(&result);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The plain handle_call offers no way to choose how the service is looked up, so the pinned
    // form is used with a lambda that makes the upward call. The lambda runs during this call, so
    // capturing the arguments by reference is enough.
    return handle_call_pinned(root, master, TARN_HANDLE_KIND_MASTER, [&](TARN_ENV* env, void*) {
        return service_call_upward(env, service, args...);
    });
}

// A service of the variable's master environment, for a variable id, which is also the service's
// first argument. The variables module registers the id as the record of its handle entry, so
// the id leads to the entry's handle first, and that handle is pinned as every export's is.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_variable(std::uint32_t id, Service<Id, std::uint32_t, Args...> service,
                        std::type_identity_t<Args>... args)
{
    TARN_RESULT result = TARN_S_OK;
    TARN_ENV* root = root_env(&result);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Filled by the search below. The id and the handle are different numbers, and only the handle
    // can be pinned.
    TARN_HANDLE handle = 0;
    // The id is widened to pointer size and used purely as a value to match, so id 5 is searched
    // as the pointer value 5. It is never dereferenced here, and the cast must stay the same as
    // the one used when the entry was registered.
    result = service_call(root, SVC_HANDLE_FIND_RECORD,
                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)),
                          TARN_HANDLE_KIND_PI_VARIABLE, &handle);
    // An id without an entry of this kind ends here with the registry's error, before anything is
    // pinned or locked.
    if (TARN_FAILED(result)) {
        return result;
    }
    // The handle selects the master environment and the id then tells the service which variable
    // is meant, so both are needed.
    return handle_call(root, handle, TARN_HANDLE_KIND_PI_VARIABLE, service, id, args...);
}

} // namespace

extern "C" {

// Asks the master's own environment directly, unlike TarnMasterPiGetVariable below, which also
// takes a name but goes through the chain.
TARN_API TARN_RESULT TarnMasterPiVariableFind(TARN_HANDLE master, const char* name, uint32_t* id)
{
    return on_master(master, SVC_PIVARS_FIND, name, id);
}

TARN_API TARN_RESULT TarnMasterPiVariableGet(TARN_HANDLE master, uint32_t number, uint32_t* id)
{
    return on_master(master, SVC_PIVARS_GET, number, id);
}

// The reverse of TarnMasterPiVariableGet: the id goes in and the number comes out. Although an id
// is given, the call goes through the master handle, so the answer comes from the master the
// caller named.
TARN_API TARN_RESULT TarnMasterPiVariableGetId(TARN_HANDLE master, uint32_t id, uint32_t* number)
{
    return on_master(master, SVC_PIVARS_GET_ID, id, number);
}

// Takes no master handle, because the id's registry entry leads to the environment. The other
// exports that start with an id and have no master parameter work the same way.
TARN_API TARN_RESULT TarnMasterPiVariableGetInfo(uint32_t id, TARN_PI_VARIABLE_INFO* info)
{
    return on_variable(id, SVC_PIVARS_GET_INFO, info);
}

TARN_API TARN_RESULT TarnMasterPiVariableGetInfoEx(uint32_t id, TARN_PI_VARIABLE_INFO_EX* info)
{
    return on_variable(id, SVC_PIVARS_GET_INFO_EX, info);
}

TARN_API TARN_RESULT TarnMasterPiVariableGetName(uint32_t id, char* buffer, uint32_t* length)
{
    return on_variable(id, SVC_PIVARS_GET_NAME, buffer, length);
}

TARN_API TARN_RESULT TarnMasterPiVariableGetOwner(uint32_t id, uint16_t* owner)
{
    return on_variable(id, SVC_PIVARS_GET_OWNER, owner);
}

// The index and subindex come back through two pointers of different widths, 16 and 8 bits, which
// must match the service's parameters exactly.
TARN_API TARN_RESULT TarnMasterPiVariableGetEntryInfo(uint32_t id, uint16_t* index,
                                                      uint8_t* subindex)
{
    return on_variable(id, SVC_PIVARS_GET_ENTRY_INFO, index, subindex);
}

TARN_API TARN_RESULT TarnMasterPiVariableList(TARN_HANDLE master, uint32_t* ids, uint32_t* count,
                                              uint32_t flags)
{
    return on_master(master, SVC_PIVARS_LIST, ids, count, flags);
}

TARN_API TARN_RESULT TarnMasterPiVariableListFilterSlave(TARN_HANDLE master, uint32_t* ids,
                                                         uint32_t* count, uint16_t station_address,
                                                         uint32_t flags)
{
    // The filter value sits between count and flags, in the service's order. Both it and flags are
    // integers, so swapping them would still compile.
    return on_master(master, SVC_PIVARS_LIST_FILTER_SLAVE, ids, count, station_address, flags);
}

TARN_API TARN_RESULT TarnMasterPiVariableListFilterEntry(TARN_HANDLE master, uint32_t* ids,
                                                         uint32_t* count, uint16_t index,
                                                         uint8_t subindex, uint32_t flags)
{
    return on_master(master, SVC_PIVARS_LIST_FILTER_ENTRY, ids, count, index, subindex, flags);
}

// The arrays go to the service as they are, without any conversion, so the 16-bit and 32-bit forms
// need separate services: the element width the service writes must be the width the caller
// allocated.
TARN_API TARN_RESULT TarnGetInputVariables(TARN_HANDLE master, uint8_t exclude_bits,
                                           uint16_t capacity, uint16_t* offsets, uint16_t* sizes,
                                           uint16_t* count)
{
    return on_master(master, SVC_PIVARS_GET_INPUT_VARIABLES, exclude_bits, capacity, offsets, sizes,
                     count);
}

TARN_API TARN_RESULT TarnGetInputVariablesEx(TARN_HANDLE master, uint8_t exclude_bits,
                                             uint32_t capacity, uint32_t* offsets, uint32_t* sizes,
                                             uint32_t* count)
{
    return on_master(master, SVC_PIVARS_GET_INPUT_VARIABLES_EX, exclude_bits, capacity, offsets,
                     sizes, count);
}

// Same shape as the input form, and the services share the parameter list, so only the service
// constant decides whether inputs or outputs are listed.
TARN_API TARN_RESULT TarnGetOutputVariables(TARN_HANDLE master, uint8_t exclude_bits,
                                            uint16_t capacity, uint16_t* offsets, uint16_t* sizes,
                                            uint16_t* count)
{
    return on_master(master, SVC_PIVARS_GET_OUTPUT_VARIABLES, exclude_bits, capacity, offsets,
                     sizes, count);
}

TARN_API TARN_RESULT TarnGetOutputVariablesEx(TARN_HANDLE master, uint8_t exclude_bits,
                                              uint32_t capacity, uint32_t* offsets, uint32_t* sizes,
                                              uint32_t* count)
{
    return on_master(master, SVC_PIVARS_GET_OUTPUT_VARIABLES_EX, exclude_bits, capacity, offsets,
                     sizes, count);
}

// From here to the end the exports use on_master_chain, so an environment above the master's may
// answer when the master's own does not declare the service.
TARN_API TARN_RESULT TarnMasterPiGetVariable(TARN_HANDLE master, const char* name,
                                             TARN_PI_VARIABLE_INFO* info)
{
    return on_master_chain(master, SVC_PIVARS_GET_VARIABLE, name, info);
}

TARN_API TARN_RESULT TarnMasterPiGetVariableEx(TARN_HANDLE master, const char* name,
                                               TARN_PI_VARIABLE_INFO_EX* info)
{
    return on_master_chain(master, SVC_PIVARS_GET_VARIABLE_EX, name, info);
}

TARN_API TARN_RESULT TarnMasterPiGetVariableById(TARN_HANDLE master, uint32_t number,
                                                 TARN_PI_VARIABLE_INFO* info, char* name,
                                                 uint32_t size)
{
    return on_master_chain(master, SVC_PIVARS_GET_VARIABLE_BY_ID, number, info, name, size);
}

// Differs from the plain form in the info structure, whose type is tied to the service, so passing
// the wrong pair of service and structure does not compile.
TARN_API TARN_RESULT TarnMasterPiGetVariableByIdEx(TARN_HANDLE master, uint32_t number,
                                                   TARN_PI_VARIABLE_INFO_EX* info, char* name,
                                                   uint32_t size)
{
    return on_master_chain(master, SVC_PIVARS_GET_VARIABLE_BY_ID_EX, number, info, name, size);
}

// Goes through the same chain as the lookups by number above, rather than asking the master's
// environment alone.
TARN_API TARN_RESULT TarnMasterPiGetVariablesCount(TARN_HANDLE master, uint32_t* count)
{
    return on_master_chain(master, SVC_PIVARS_GET_COUNT, count);
}

} // extern "C"
