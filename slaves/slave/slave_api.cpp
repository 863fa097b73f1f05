// The exports of the slave module (tarn/tarn_slaves.h): thin shells over its services in the
// master's environment, under the master's lock.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_slaves.h"

namespace {

// Every export forwards its arguments to one service through on_master and returns that service's
// result unchanged; no pointer, index or address is looked at here. on_master takes the argument
// types from the service token alone, because std::type_identity_t keeps the call's own arguments
// out of deduction, so each converts to the type the service declares. handle_call then gets the
// library's root environment, the caller's handle and the master handle kind. An export's
// parameters must therefore follow the order of its service's arguments.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_master(TARN_HANDLE master, Service<Id, Args...> service,
                      std::type_identity_t<Args>... args)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnGetSlaveCount(TARN_HANDLE master, uint16_t* count)
{
    return on_master(master, SVC_SLAVE_GET_CONFIGURED_COUNT, count);
}

// The index is a slave's place in the table, in ENI order, where a Slave element without PhysAddr
// takes no place. It is not the fixed address that other exports take, though both are 16 bits
// wide and the compiler accepts either.
TARN_API TARN_RESULT TarnGetSlaveFixAddress(TARN_HANDLE master, uint16_t index,
                                            uint16_t* fixed_address)
{
    return on_master(master, SVC_SLAVE_GET_FIXED_ADDRESS_CHECKED, index, fixed_address);
}

TARN_API TARN_RESULT TarnGetSlaveNameByConfigurationIndex(TARN_HANDLE master, uint16_t index,
                                                          char* buffer, uint32_t* length)
{
    return on_master(master, SVC_SLAVE_GET_NAME_BY_INDEX, index, buffer, length);
}

TARN_API TARN_RESULT TarnMasterGetSlaveName(TARN_HANDLE master, uint16_t fixed_address,
                                            char* buffer, uint32_t* length)
{
    return on_master(master, SVC_SLAVE_GET_NAME_CHECKED, fixed_address, buffer, length);
}

TARN_API TARN_RESULT TarnMasterGetSlaveSIIContent(TARN_HANDLE master, uint16_t fixed_address,
                                                  TARN_SLAVE_IDENTITY* identity)
{
    return on_master(master, SVC_SLAVE_GET_IDENTITY, fixed_address, identity);
}

// The length comes before the start. Both are pointers to the same type, so an exchange in this
// chain would compile unnoticed.
TARN_API TARN_RESULT TarnGetSlavePIInputsInfo(TARN_HANDLE master, uint16_t index,
                                              uint16_t* bit_length, uint16_t* bit_start)
{
    return on_master(master, SVC_SLAVE_GET_INPUTS_INFO, index, bit_length, bit_start);
}

TARN_API TARN_RESULT TarnGetSlavePIOutputsInfo(TARN_HANDLE master, uint16_t index,
                                               uint16_t* bit_length, uint16_t* bit_start)
{
    return on_master(master, SVC_SLAVE_GET_OUTPUTS_INFO, index, bit_length, bit_start);
}

// The ENI reader keeps starts and lengths as 32-bit values, which this form can carry whole. A
// start of 65536 bits, byte 8192 of the image, is the first that 16 bits cannot hold.
TARN_API TARN_RESULT TarnGetSlavePIInputsInfoEx(TARN_HANDLE master, uint16_t index,
                                                uint32_t* bit_length, uint32_t* bit_start)
{
    return on_master(master, SVC_SLAVE_GET_INPUTS_INFO_EX, index, bit_length, bit_start);
}

TARN_API TARN_RESULT TarnGetSlavePIOutputsInfoEx(TARN_HANDLE master, uint16_t index,
                                                 uint32_t* bit_length, uint32_t* bit_start)
{
    return on_master(master, SVC_SLAVE_GET_OUTPUTS_INFO_EX, index, bit_length, bit_start);
}

// A slave can have several ranges in one direction, since each Recv element that gives a value
// gets its own entry. Capacity and count have the same pointer type, so their order matters here
// too.
TARN_API TARN_RESULT TarnGetSlavePIInputsInfoAll(TARN_HANDLE master, uint16_t index,
                                                 uint16_t* capacity, TARN_SLAVE_PI_RANGE** ranges,
                                                 uint16_t* count)
{
    return on_master(master, SVC_SLAVE_GET_INPUTS_INFO_ALL, index, capacity, ranges, count);
}

TARN_API TARN_RESULT TarnGetSlavePIOutputsInfoAll(TARN_HANDLE master, uint16_t index,
                                                  uint16_t* capacity, TARN_SLAVE_PI_RANGE** ranges,
                                                  uint16_t* count)
{
    return on_master(master, SVC_SLAVE_GET_OUTPUTS_INFO_ALL, index, capacity, ranges, count);
}

TARN_API TARN_RESULT TarnGetSlaveActivePosIndex(TARN_HANDLE master, uint16_t count,
                                                const uint16_t* indexes, uint16_t* positions)
{
    return on_master(master, SVC_SLAVE_GET_ACTIVE_POSITIONS, count, indexes, positions);
}

// Takes positions, not configuration indexes; TarnGetSlaveActivePosIndex is the export that turns
// indexes into positions.
TARN_API TARN_RESULT TarnGetSlaveStateByPosIndex(TARN_HANDLE master, uint16_t count,
                                                 const uint16_t* positions, uint8_t* states)
{
    return on_master(master, SVC_SLAVE_GET_ONLINE_STATES, count, positions, states);
}

TARN_API TARN_RESULT ApiTarnCheckSlaveFeatureByFixAddr(TARN_HANDLE master, uint16_t fixed_address,
                                                       uint16_t feature, uint8_t* result)
{
    return on_master(master, SVC_SLAVE_CHECK_FEATURE, fixed_address, feature, result);
}

} // extern "C"
