// Fuzzer of the transition module's reader of the ENI's init commands and of the configuration's
// life: the bytes become the values of InitCmd elements of the master (first byte odd) or of a
// slave (even), split at '|' into Transition, Comment, BeforeSlave, Requires, Cmd, Adp, Ado, Addr,
// Cnt, Data, DataLength, Retries and the Validate elements, command after command; then the
// configuration is loaded and unloaded and the master freed. The reader may neither read nor
// write outside what it owns nor leak.
#include "process/vars/pivars_fuzz_support.h"
#include "slaves/slave/slave.h"
#include "slaves/slave/slave_test_support.h"
#include "topology/transition/transition.h"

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
    {TARN_MODULE_TRANSITION, "transition", transition_module_entry},
};

constexpr const char* kFields[] = {
    "Transition", "Comment",    "BeforeSlave",   "Requires",          "Cmd",
    "Adp",        "Ado",        "Addr",          "Cnt",               "Data",
    "DataLength", "Retries",    "Validate/Data", "Validate/DataMask", "Validate/Timeout",
};

std::string commands_of(std::string_view values)
{
    std::string out = "<InitCmds><InitCmd>";
    std::size_t field = 0;
    while (!values.empty()) {
        const std::size_t bar = values.find('|');
        out += pivars_fuzz::nested(kFields[field], values.substr(0, bar));
        values = bar == std::string_view::npos ? std::string_view{} : values.substr(bar + 1);
        if (++field == std::size(kFields)) {
            field = 0;
            out += "</InitCmd><InitCmd>";
        }
    }
    return out + "</InitCmd></InitCmds>";
}

std::string document_of(bool master, std::string_view values)
{
    const std::string commands = commands_of(values);
    return "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info>" +
           (master ? commands : std::string()) +
           "</Master><Slave><Info><Name>s</Name><PhysAddr>1001</PhysAddr><VendorId>1</VendorId>"
           "<ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info>" +
           (master ? std::string() : commands) + "</Slave></Config></EtherCATConfig>";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string document = document_of((data[0] & 1) != 0, bytes);
    static slave_test::QueueStandIn queues;
    pivars_fuzz::run_document(
        kModules, document, data[0] >> 1,
        [](TARN_ENV* master) { slave_test::prepare_fuzz_master(master, &queues); },
        [](TARN_ENV*) {});
    return 0;
}
