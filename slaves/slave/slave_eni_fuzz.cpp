// Fuzzer of the slave module's ENI reader and of the configuration's life in the process image:
// the bytes become the values of Slave elements (split at '|' into Name, PhysAddr, AutoIncAddr,
// Physics, the identity, ProductRevision and process-data ranges, slave after slave) when the
// first byte is even, or are fed as the document itself when it is odd; then the configuration is
// loaded and unloaded and the master freed. The reader may neither read nor write outside what
// it owns nor leak, and the unload must leave no slave, no variable and no client behind.
#include "process/vars/pivars_fuzz_support.h"
#include "slaves/slave/slave.h"
#include "slaves/slave/slave_test_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr TARN_MODULE_LIST_ENTRY kModules[] = {
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
    slave_test::kDeliveryModule,
    {TARN_MODULE_SLAVE, "slave", slave_module_entry},
};

constexpr const char* kFields[] = {
    "Info/Name",
    "Info/PhysAddr",
    "Info/AutoIncAddr",
    "Info/Physics",
    "Info/VendorId",
    "Info/ProductCode",
    "Info/RevisionNo",
    "Info/SerialNo",
    "Info/ProductRevision",
    "ProcessData/Send/BitStart",
    "ProcessData/Send/BitLength",
    "ProcessData/Recv/BitStart",
    "ProcessData/Recv/BitLength",
};

std::string document_of(std::string_view values)
{
    std::string out = "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info></Master>";
    std::size_t field = 0;
    out += "<Slave>";
    while (!values.empty()) {
        const std::size_t bar = values.find('|');
        const std::string_view value = values.substr(0, bar);
        out += pivars_fuzz::nested(kFields[field], value);
        values = bar == std::string_view::npos ? std::string_view{} : values.substr(bar + 1);
        if (++field == std::size(kFields)) {
            field = 0;
            out += "</Slave><Slave>";
        }
    }
    return out + "</Slave></Config></EtherCATConfig>";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string document = (data[0] & 1) != 0 ? std::string(bytes) : document_of(bytes);
    static slave_test::QueueStandIn queues;
    pivars_fuzz::run_document(
        kModules, document, data[0] >> 1,
        [](TARN_ENV* master) { slave_test::prepare_fuzz_master(master, &queues); },
        [](TARN_ENV* master) {
            std::uint16_t slaves = 0;
            std::uint32_t variables = 0;
            if (service_call(master, SVC_SLAVE_GET_COUNT, &slaves) != TARN_S_OK || slaves != 0 ||
                service_call(master, SVC_PIVARS_GET_COUNT, &variables) != TARN_S_OK ||
                variables != 0 || queues.queues_out != 0) {
                // the unload drops every slave and every variable of the configuration, and
                // closes the module's clients
                std::abort();
            }
        });
    return 0;
}
