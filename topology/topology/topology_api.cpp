// The exports of the topology module (tarn/tarn_topology.h): thin shells over its services in the
// master's environment, under the master's lock.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "tarn/tarn_topology.h"
#include "topology/topology/topology_services.h"

extern "C" {

TARN_API TARN_RESULT TarnGetMasterNetworkState(TARN_HANDLE master, uint16_t* state,
                                               uint16_t* chain0_slaves, uint16_t* chain1_slaves)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_TOPOLOGY_GET_NETWORK_STATE, state, chain0_slaves, chain1_slaves);
}

TARN_API TARN_RESULT TarnGetActiveSlaveCount(TARN_HANDLE master, uint16_t* count)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_TOPOLOGY_GET_ACTIVE_SLAVE_COUNT, count);
}

TARN_API TARN_RESULT TarnSetHotPlugTimeout(TARN_HANDLE, uint32_t)
{
    return TARN_E_NOT_IMPLEMENTED;
}

} // extern "C"
