// The exports of the process-image provider (tarn/tarn_piaccess.h): those with a master handle
// call one provider service under the master lock; the six on a caller's image work on it alone.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "piservices/provider/provider_services.h"
#include "process/image/pi_bits.h"
#include "tarn/tarn_piaccess.h"

#include <cstring>

namespace {

// Every export with a master handle passes through here: the library's default environment is
// fetched first, then handle_call takes the handle, demanded to be of the master kind, and the
// service. Arguments go on by value in the order given, so each export must list them as its
// descriptor does: TarnGetInputs passes (offset, data, length) for the types uint16, void*,
// uint16. Pointers are not looked at here; the services answer for missing ones.
template <typename Descriptor, typename... Args>
TARN_RESULT call(TARN_HANDLE master, Descriptor service, Args... args)
{
    TARN_ENV* root = nullptr;
    const TARN_RESULT result = library_get_default_env(&root);
    // Without a default environment there is nothing to resolve the handle in, so its error goes
    // back unchanged and the handle is never looked at.
    if (TARN_FAILED(result)) {
        return result;
    }
    return handle_call(root, master, TARN_HANDLE_KIND_MASTER, service, args...);
}

// Shared by TarnGetVariable and TarnGetVariableEx. Null pointers are answered before the size is
// considered. The image comes without a length, so the caller must make sure that bit offset plus
// size stays inside it.
TARN_RESULT read_value(const void* image, void* value, std::uint32_t bits, std::uint32_t offset)
{
    if (image == nullptr || value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return pi_bits_read_value(image, value, bits, offset);
}

// Shared by TarnSetVariable and TarnSetVariableEx. The value is first gathered into one 64-bit
// word, so the image is untouched when a pointer or the size is refused. As with reading, the
// caller answers for the range lying inside the image.
TARN_RESULT write_value(void* image, const void* value, std::uint32_t bits, std::uint32_t offset)
{
    if (image == nullptr || value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The limit keeps the loop below within the word: 64 bits take 8 bytes and a last shift of 56,
    // while 65 would take a ninth byte and a shift of 64, which is undefined for a 64-bit type.
    if (bits == 0 || bits > 64) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The value's bytes, little-endian, as many as its bits need.
    std::uint64_t word = 0;
    // Reading byte by byte lets the value be unaligned and shorter than eight bytes. For 12 bits,
    // (12 + 7) / 8 = 2 bytes are read: 0x34, 0x12 become 0x1234.
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    for (std::uint32_t i = 0; i < (bits + 7) / 8; ++i) {
        word |= std::uint64_t{bytes[i]} << (8 * i);
    }
    return pi_bits_write_value(image, word, bits, offset);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnGetInputs(TARN_HANDLE master, uint16_t offset, void* data, uint16_t length)
{
    return call(master, SVC_PI_PROVIDER_COPY_INPUTS, offset, data, length);
}
TARN_API TARN_RESULT TarnGetOutputs(TARN_HANDLE master, uint16_t offset, void* data,
                                    uint16_t length)
{
    return call(master, SVC_PI_PROVIDER_COPY_OUTPUTS, offset, data, length);
}
// Data comes before the mask here and in the service. A null mask is legal and goes on as it is,
// so no pointer check belongs here.
TARN_API TARN_RESULT TarnSetOutputs(TARN_HANDLE master, uint16_t offset, const void* data,
                                    const void* mask, uint16_t length)
{
    return call(master, SVC_PI_PROVIDER_SET_OUTPUTS, offset, data, mask, length);
}
// Size and offset both count bits, size first, unlike the byte offset of TarnGetInputs. With 16
// bits a variable can start no later than bit 65535, which is bit 7 of byte 8191.
TARN_API TARN_RESULT TarnGetInputVariable(TARN_HANDLE master, uint16_t bit_size,
                                          uint16_t bit_offset, void* value)
{
    return call(master, SVC_PI_PROVIDER_GET_INPUT_VARIABLE, bit_size, bit_offset, value);
}
TARN_API TARN_RESULT TarnGetOutputVariable(TARN_HANDLE master, uint16_t bit_size,
                                           uint16_t bit_offset, void* value)
{
    return call(master, SVC_PI_PROVIDER_GET_OUTPUT_VARIABLE, bit_size, bit_offset, value);
}
// The value travels in the call itself, so 32 bits are the most it can carry, while the getters
// fill up to 64 bits through a pointer. Wider values go through TarnSetOutputs.
TARN_API TARN_RESULT TarnSetOutputVariable(TARN_HANDLE master, uint16_t bit_size,
                                           uint16_t bit_offset, uint32_t value)
{
    return call(master, SVC_PI_PROVIDER_SET_OUTPUT_VARIABLE, bit_size, bit_offset, value);
}
TARN_API TARN_RESULT TarnStartReadInputs(TARN_HANDLE master, uint8_t** buffer, uint16_t* size)
{
    return call(master, SVC_PI_PROVIDER_START_READ_INPUTS, buffer, size);
}
// Also closes a bracket opened with TarnStartReadInputsDw, since both forms share one count of
// open read brackets.
TARN_API TARN_RESULT TarnDoneReadInputs(TARN_HANDLE master)
{
    return call(master, SVC_PI_PROVIDER_DONE_READ_INPUTS);
}
TARN_API TARN_RESULT TarnStartWriteOutputs(TARN_HANDLE master, uint8_t** buffer, uint16_t* size)
{
    return call(master, SVC_PI_PROVIDER_START_WRITE_OUTPUTS, buffer, size);
}
// Closes one level of the write bracket; as only the outermost one transfers, the outputs stay as
// they are while an enclosing bracket is open.
TARN_API TARN_RESULT TarnDoneWriteOutputs(TARN_HANDLE master, const void* data, uint16_t length)
{
    return call(master, SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS, data, length);
}
// The Ex forms work on copies of their own and transfer on each call, so they don't disturb a
// plain bracket that is open at the same time.
TARN_API TARN_RESULT TarnStartReadInputsEx(TARN_HANDLE master, uint8_t** buffer, uint16_t* size)
{
    return call(master, SVC_PI_PROVIDER_START_READ_INPUTS_EX, buffer, size);
}
TARN_API TARN_RESULT TarnDoneReadInputsEx(TARN_HANDLE master)
{
    return call(master, SVC_PI_PROVIDER_DONE_READ_INPUTS_EX);
}
TARN_API TARN_RESULT TarnStartWriteOutputsEx(TARN_HANDLE master, uint8_t** buffer, uint16_t* size)
{
    return call(master, SVC_PI_PROVIDER_START_WRITE_OUTPUTS_EX, buffer, size);
}
TARN_API TARN_RESULT TarnDoneWriteOutputsEx(TARN_HANDLE master, const void* data, uint16_t length)
{
    return call(master, SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_EX, data, length);
}
// A shadow has no Done call: each call refreshes the copy, and a pointer kept from an earlier one
// sees the new contents.
TARN_API TARN_RESULT TarnGetInputsShadow(TARN_HANDLE master, uint8_t** buffer, uint16_t* size)
{
    return call(master, SVC_PI_PROVIDER_GET_INPUTS, buffer, size);
}
TARN_API TARN_RESULT TarnGetOutputsShadow(TARN_HANDLE master, uint8_t** buffer, uint16_t* size)
{
    return call(master, SVC_PI_PROVIDER_GET_OUTPUTS, buffer, size);
}
// Differs from the plain form in the width of the size, needed once an area exceeds 65535 bytes.
// TarnDoneReadInputs is its closing call.
TARN_API TARN_RESULT TarnStartReadInputsDw(TARN_HANDLE master, uint8_t** buffer, uint32_t* size)
{
    return call(master, SVC_PI_PROVIDER_START_READ_INPUTS_DW, buffer, size);
}
TARN_API TARN_RESULT TarnStartWriteOutputsDw(TARN_HANDLE master, uint8_t** buffer, uint32_t* size)
{
    return call(master, SVC_PI_PROVIDER_START_WRITE_OUTPUTS_DW, buffer, size);
}
TARN_API TARN_RESULT TarnDoneWriteOutputsDw(TARN_HANDLE master, const void* data, uint32_t length)
{
    return call(master, SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_DW, data, length);
}
TARN_API TARN_RESULT TarnStartReadInputsExDw(TARN_HANDLE master, uint8_t** buffer, uint32_t* size)
{
    return call(master, SVC_PI_PROVIDER_START_READ_INPUTS_EX_DW, buffer, size);
}
TARN_API TARN_RESULT TarnStartWriteOutputsExDw(TARN_HANDLE master, uint8_t** buffer, uint32_t* size)
{
    return call(master, SVC_PI_PROVIDER_START_WRITE_OUTPUTS_EX_DW, buffer, size);
}
TARN_API TARN_RESULT TarnDoneWriteOutputsExDw(TARN_HANDLE master, const void* data, uint32_t length)
{
    return call(master, SVC_PI_PROVIDER_DONE_WRITE_OUTPUTS_EX_DW, data, length);
}
TARN_API TARN_RESULT TarnGetInputsShadowDw(TARN_HANDLE master, uint8_t** buffer, uint32_t* size)
{
    return call(master, SVC_PI_PROVIDER_GET_INPUTS_DW, buffer, size);
}
TARN_API TARN_RESULT TarnGetOutputsShadowDw(TARN_HANDLE master, uint8_t** buffer, uint32_t* size)
{
    return call(master, SVC_PI_PROVIDER_GET_OUTPUTS_DW, buffer, size);
}
TARN_API TARN_RESULT TarnEnableWatchdog(TARN_HANDLE master, uint8_t enable, uint32_t value)
{
    return call(master, SVC_PI_PROVIDER_ENABLE_WATCHDOG, enable, value);
}
TARN_API TARN_RESULT TarnWatchdogIsEnabled(TARN_HANDLE master, uint8_t* enabled)
{
    return call(master, SVC_PI_PROVIDER_WATCHDOG_IS_ENABLED, enabled);
}

// Needs no master handle and takes no lock: threads that share the image must order their accesses
// themselves. The count of bits comes before the offset.
TARN_API TARN_RESULT TarnGetData(const void* image, void* data, uint16_t bit_count,
                                 uint16_t bit_offset)
{
    if (image == nullptr || data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return pi_read_bits(image, data, bit_count, bit_offset);
}
TARN_API TARN_RESULT TarnSetData(void* image, const void* data, uint16_t bit_count,
                                 uint16_t bit_offset)
{
    if (image == nullptr || data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return pi_write_bits(image, data, bit_count, bit_offset);
}
// Same path as the Ex form below, which differs in its 32-bit size and offset and so also reaches
// variables that start at byte 8192 or later.
TARN_API TARN_RESULT TarnGetVariable(const void* image, void* value, uint16_t bit_size,
                                     uint16_t bit_offset)
{
    return read_value(image, value, bit_size, bit_offset);
}
TARN_API TARN_RESULT TarnGetVariableEx(const void* image, void* value, uint32_t bit_size,
                                       uint32_t bit_offset)
{
    return read_value(image, value, bit_size, bit_offset);
}
TARN_API TARN_RESULT TarnSetVariable(void* image, const void* value, uint16_t bit_size,
                                     uint16_t bit_offset)
{
    return write_value(image, value, bit_size, bit_offset);
}
TARN_API TARN_RESULT TarnSetVariableEx(void* image, const void* value, uint32_t bit_size,
                                       uint32_t bit_offset)
{
    return write_value(image, value, bit_size, bit_offset);
}

} // extern "C"
