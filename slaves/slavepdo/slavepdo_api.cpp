// The exports of the slave PDO module (tarn/tarn_slavepdo.h): thin shells over its services in
// the master's environment, under the master's lock.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "slaves/slavepdo/slavepdo_services.h"
#include "tarn/tarn_slavepdo.h"

#include <type_traits>

namespace {

// Id and Args are deduced from the service alone, because std::type_identity_t keeps the trailing
// parameters out of deduction. Each argument then converts to the type the service declares, and a
// wrong number of arguments fails to compile.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_master(TARN_HANDLE master, Service<Id, Args...> service,
                      std::type_identity_t<Args>... args)
{
    // The service's result goes back to the C caller unchanged.
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnSlavePdoGetPDOIndexes(TARN_HANDLE master, uint16_t fixed_address,
                                               uint32_t flags, uint32_t* count, uint16_t* indexes)
{
    return on_master(master, SVC_SLAVEPDO_GET_PDO_INDEXES, fixed_address, flags, count, indexes);
}

TARN_API TARN_RESULT TarnSlavePdoGetPDOInfo(TARN_HANDLE master, uint16_t fixed_address,
                                            uint16_t pdo_index, TARN_SLAVE_PDO_INFO* info,
                                            uint32_t* length, char* name)
{
    // Keep fixed_address ahead of pdo_index: both are uint16_t, so swapping them would still
    // compile.
    return on_master(master, SVC_SLAVEPDO_GET_PDO_INFO, fixed_address, pdo_index, info, length,
                     name);
}

TARN_API TARN_RESULT TarnSlavePdoGetPDOEntries(TARN_HANDLE master, uint16_t fixed_address,
                                               uint16_t pdo_index, uint32_t* count, uint32_t* ids)
{
    // The same holds here for count and ids, which are both uint32_t pointers, so only their
    // position tells them apart.
    return on_master(master, SVC_SLAVEPDO_GET_PDO_ENTRIES, fixed_address, pdo_index, count, ids);
}

} // extern "C"
