// The exports of forced variables (tarn/tarn_force.h): each calls one service of the module under
// the master lock.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "piservices/forcevars/forcevars_services.h"
#include "tarn/tarn_force.h"

namespace {

// Turns the exported force, unforce and mask functions into service calls on a master handle. The
// exports name the area, inputs or outputs, and go through force, unforce or mask16, or straight
// to call, which fetches the library's default environment and hands the handle and the service to
// handle_call. The 16-bit exports widen their arguments, so both widths end in the same service.
// Nothing is kept here between calls.
template <typename Descriptor, typename... Args>
TARN_RESULT call(TARN_HANDLE master, Descriptor service, Args... args)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    // Without the default environment there is nothing to resolve the handle in, so this error
    // goes back before the handle is looked at.
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, service, args...);
}

// The 16-bit exports widen into these parameters and so reach bit 65535 at most, which is bit 7 of
// byte 8191; ranges beyond it need the Ex exports.
TARN_RESULT force(TARN_HANDLE master, std::uint32_t area, std::uint32_t bit_offset,
                  const void* value, std::uint32_t bit_size)
{
    return call(master, SVC_FORCE_VARIABLE, area, bit_offset, value, bit_size);
}

TARN_RESULT unforce(TARN_HANDLE master, std::uint32_t area, std::uint32_t bit_offset,
                    std::uint32_t bit_size)
{
    return call(master, SVC_FORCE_UNFORCE_VARIABLE, area, bit_offset, bit_size);
}

// The service works on a 32-bit length, so the caller's 16-bit one passes through a local: 128
// goes in as 128, and the number of bytes copied comes back the same way.
TARN_RESULT mask16(TARN_HANDLE master, std::uint32_t area, void* buffer, uint16_t* length)
{
    // Checked here because the length is read before the call; the Ex exports pass a null length
    // on to the service, which answers it.
    if (length == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint32_t wide = *length;
    const TARN_RESULT result = call(master, SVC_FORCE_GET_MASK, area, buffer, &wide);
    // After a failure the caller's length keeps its old value.
    if (TARN_SUCCEEDED(result)) {
        *length = static_cast<std::uint16_t>(wide);
    }
    return result;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnForceInputVariable(TARN_HANDLE master, uint16_t bit_offset,
                                            const void* value, uint16_t bit_size)
{
    return force(master, TARN_FORCE_PITYPE_INPUTS, bit_offset, value, bit_size);
}

TARN_API TARN_RESULT TarnForceInputVariableEx(TARN_HANDLE master, uint32_t bit_offset,
                                              const void* value, uint32_t bit_size)
{
    return force(master, TARN_FORCE_PITYPE_INPUTS, bit_offset, value, bit_size);
}

TARN_API TARN_RESULT TarnForceOutputVariable(TARN_HANDLE master, uint16_t bit_offset,
                                             const void* value, uint16_t bit_size)
{
    return force(master, TARN_FORCE_PITYPE_OUTPUTS, bit_offset, value, bit_size);
}

TARN_API TARN_RESULT TarnForceOutputVariableEx(TARN_HANDLE master, uint32_t bit_offset,
                                               const void* value, uint32_t bit_size)
{
    return force(master, TARN_FORCE_PITYPE_OUTPUTS, bit_offset, value, bit_size);
}

TARN_API TARN_RESULT TarnUnforceInputVariable(TARN_HANDLE master, uint16_t bit_offset,
                                              uint16_t bit_size)
{
    return unforce(master, TARN_FORCE_PITYPE_INPUTS, bit_offset, bit_size);
}

TARN_API TARN_RESULT TarnUnforceInputVariableEx(TARN_HANDLE master, uint32_t bit_offset,
                                                uint32_t bit_size)
{
    return unforce(master, TARN_FORCE_PITYPE_INPUTS, bit_offset, bit_size);
}

TARN_API TARN_RESULT TarnUnforceOutputVariable(TARN_HANDLE master, uint16_t bit_offset,
                                               uint16_t bit_size)
{
    return unforce(master, TARN_FORCE_PITYPE_OUTPUTS, bit_offset, bit_size);
}

TARN_API TARN_RESULT TarnUnforceOutputVariableEx(TARN_HANDLE master, uint32_t bit_offset,
                                                 uint32_t bit_size)
{
    return unforce(master, TARN_FORCE_PITYPE_OUTPUTS, bit_offset, bit_size);
}

TARN_API TARN_RESULT TarnGetInputsMask(TARN_HANDLE master, void* buffer, uint16_t* length)
{
    return mask16(master, TARN_FORCE_PITYPE_INPUTS, buffer, length);
}

TARN_API TARN_RESULT TarnGetInputsMaskEx(TARN_HANDLE master, void* buffer, uint32_t* length)
{
    return call(master, SVC_FORCE_GET_MASK, TARN_FORCE_PITYPE_INPUTS, buffer, length);
}

TARN_API TARN_RESULT TarnGetOutputsMask(TARN_HANDLE master, void* buffer, uint16_t* length)
{
    return mask16(master, TARN_FORCE_PITYPE_OUTPUTS, buffer, length);
}

TARN_API TARN_RESULT TarnGetOutputsMaskEx(TARN_HANDLE master, void* buffer, uint32_t* length)
{
    return call(master, SVC_FORCE_GET_MASK, TARN_FORCE_PITYPE_OUTPUTS, buffer, length);
}

} // extern "C"
