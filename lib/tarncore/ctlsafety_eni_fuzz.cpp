// Loads an ENI whose process image defines "Master.Control.SafetyStatus" as the input chooses
// (inputs or outputs, data type, bit size and offset, the areas' sizes) into a master of the whole
// library on no bus, then sets and clears the bits the rest of the input gives. Whatever the ENI
// says, the load either binds the word or refuses it, and a set or clear writes only the
// variable's own bits of the image: every other bit of its area reads as before. One library and
// one master serve every input; both are stopped before the process ends.
#include "base/byteorder.h"
#include "lib/tarncore/eni_fuzz_test_support.h"
#include "master/configurator/configurator.h"
#include "process/ctlsafety/ctlsafety.h"
#include "process/ctlsafety/ctlsafety_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

TARN_HANDLE master()
{
    return fuzz_master::master("tarn_ctlsafety_fuzz_");
}

constexpr const char* kTypes[] = {"UDINT", "DINT", "UINT", "USINT", "BOOL", "ULINT", "BYTE", "X"};

std::string eni_of(const std::uint8_t* in, std::uint32_t input_bytes, std::uint32_t output_bytes)
{
    const bool output = (in[0] & 1) != 0;
    const char* type = kTypes[(in[0] >> 1) % std::size(kTypes)];
    // Mostly widths around the word's, now and then anything.
    const std::uint32_t bits =
        (in[0] & 0x80) != 0 ? tarn::base::load_u16(in + 1) : tarn::base::load_u16(in + 1) % 72;
    const std::uint32_t offset =
        (in[0] & 0x40) != 0 ? tarn::base::load_u32(in + 3) : tarn::base::load_u32(in + 3) % 256;
    const std::string variable = "<Variable><Name>Master.Control.SafetyStatus</Name><DataType>" +
                                 std::string(type) + "</DataType><BitSize>" + std::to_string(bits) +
                                 "</BitSize><BitOffs>" + std::to_string(offset) +
                                 "</BitOffs></Variable>";
    return "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info></Master><ProcessImage>"
           "<Inputs><ByteSize>" +
           std::to_string(input_bytes) + "</ByteSize>" + (output ? "" : variable) +
           "</Inputs><Outputs><ByteSize>" + std::to_string(output_bytes) + "</ByteSize>" +
           (output ? variable : "") + "</Outputs></ProcessImage></Config></EtherCATConfig>";
}

// The whole area of the word's variable, read through a reader client of its own.
std::vector<std::uint8_t> read_area(TARN_ENV* env, std::uint32_t area, std::uint32_t bytes)
{
    std::vector<std::uint8_t> image(bytes);
    TARN_PI_AREA_CLIENT* reader = nullptr;
    if (bytes == 0 || service_call(env, SVC_PI_AREA_CLIENT_CREATE, &reader,
                                   TARN_PI_CLIENT_READER | area) != TARN_S_OK) {
        return {};
    }
    if (service_call(env, SVC_PI_AREA_CLIENT_MAP, reader, 0u, bytes * 8,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr)) != TARN_S_OK ||
        service_call(env, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(image.data())) !=
            TARN_S_OK) {
        image.clear();
    }
    service_call(env, SVC_PI_AREA_CLIENT_DESTROY, reader, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    return image;
}

bool bit_of(const std::vector<std::uint8_t>& image, std::uint64_t bit)
{
    return ((image[bit / 8] >> (bit % 8)) & 1) != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    // A short input stands for one with zeros after it: a CI run's first inputs load too.
    std::uint8_t head[9] = {};
    if (length != 0) {
        std::memcpy(head, bytes, length < sizeof(head) ? length : sizeof(head));
    }
    const TARN_HANDLE handle = master();
    const std::uint32_t input_bytes = 4u * (head[7] % 64);
    const std::uint32_t output_bytes = 4u * (head[8] % 64);
    const std::string eni = eni_of(head, input_bytes, output_bytes);
    std::uint32_t identifier = 0;
    const TARN_RESULT loaded = TarnLoadConfigFromString(
        handle, eni.data(), static_cast<std::uint32_t>(eni.size()), 1, &identifier);

    TARN_ENV* env = fuzz_master::g_env;
    service_call(env, SVC_MASTER_LOCK);
    TARN_PI_VARIABLE_INFO_EX info{};
    const bool bound =
        TARN_SUCCEEDED(loaded) && TARN_SUCCEEDED(service_call(env, SVC_PIVARS_GET_VARIABLE_EX,
                                                              TARN_CTLSAFETY_VARIABLE, &info));
    if (bound && info.bit_size > TARN_CTLSAFETY_MAX_BITS) {
        std::abort(); // a load that succeeded bound a variable wider than the word
    }
    const std::uint32_t area =
        info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
    service_call(env, SVC_PI_GET_SIZE_EX, &inputs, &outputs);
    const std::uint32_t area_bytes = area == TARN_PI_AREA_INPUTS ? inputs : outputs;
    for (std::size_t at = 9; at + 4 <= length; at += 4) {
        const std::vector<std::uint8_t> before =
            bound ? read_area(env, area, area_bytes) : std::vector<std::uint8_t>{};
        const std::uint32_t bits = tarn::base::load_u32(bytes + at);
        const TARN_RESULT changed = (bits & 1) != 0
                                        ? service_call(env, SVC_CTLSAFETY_SET_STATUS, bits,
                                                       static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                                       static_cast<TARN_ASYNC_REQUEST**>(nullptr))
                                        : service_call(env, SVC_CTLSAFETY_CLEAR_STATUS, bits,
                                                       static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                                       static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (!bound || TARN_FAILED(changed)) {
            continue;
        }
        const std::vector<std::uint8_t> after = read_area(env, area, area_bytes);
        if (before.size() != after.size()) {
            std::abort();
        }
        for (std::uint64_t bit = 0; bit < std::uint64_t{after.size()} * 8; ++bit) {
            const bool inside =
                bit >= info.bit_offset && bit < std::uint64_t{info.bit_offset} + info.bit_size;
            if (!inside && bit_of(before, bit) != bit_of(after, bit)) {
                std::abort(); // the write reached beyond the variable
            }
        }
    }
    service_call(env, SVC_MASTER_UNLOCK);
    return 0;
}
