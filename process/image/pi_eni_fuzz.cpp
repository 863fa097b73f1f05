// Fuzzer of the ENI readers of the process-image modules: any bytes, fed as a configuration
// document in portions that the first byte chooses, under the zero-size policy and the extension
// the second byte chooses; then the configuration is loaded and unloaded and the master freed.
// Neither reader may read or write outside what it owns, leak a variable or its handle, or leave
// a master that cannot be freed.
#include "core/handles/handles_services.h"
#include "process/image/pi.h"
#include "process/vars/pivars_test_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static PiHarness* harness = [] {
        auto* made = new PiHarness;
        if (made->start(kPiModules, std::size(kPiModules)) != TARN_S_OK) {
            std::abort();
        }
        return made;
    }();
    if (size < 2) {
        return 0;
    }
    static constexpr const char* kPolicies[] = {"error", "skip", "add", "other"};
    harness->ini["pivariables.zerosize"] = kPolicies[data[1] & 3];
    harness->ini["processimage.extendable"] = (data[1] & 4) != 0 ? "1" : "0";
    harness->ini["processimage.inputs.staticoffset"] = (data[1] & 8) != 0 ? "64" : "1048575";
    TARN_ENV* master = nullptr;
    if (harness->create_master(&master) != TARN_S_OK || harness->open(master) != TARN_S_OK) {
        std::abort();
    }
    const std::string_view document(reinterpret_cast<const char*>(data + 2), size - 2);
    harness->parse(master, document, data[0]);
    if (TARN_SUCCEEDED(harness->config_load(master))) {
        std::uint32_t inputs = 0;
        std::uint32_t outputs = 0;
        service_call(master, SVC_PI_GET_SIZE_EX, &inputs, &outputs);
    }
    harness->config_unload(master);
    std::uint32_t count = 0;
    if (service_call(master, SVC_PIVARS_GET_COUNT, &count) != TARN_S_OK || count != 0) {
        std::abort(); // the unload drops every variable of the configuration
    }
    harness->destroy_master(master);
    TARN_HANDLE handle = 0;
    if (service_call(harness->harness.root, SVC_HANDLE_ENUMERATE, TARN_HANDLE_KIND_PI_VARIABLE, 0u,
                     &handle) == TARN_S_OK) {
        std::abort(); // a variable's handle outlived its master
    }
    harness->clear_events();
    return 0;
}
