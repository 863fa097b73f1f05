// Fuzzer of the explicit device identification module's ENI reader and configuration check: the
// bytes become the values of Slave elements (split at '|' into the alias, an identification
// element, the fields of an identify command and a hot-plug group size, slave after slave) when
// the first byte is even, or are fed as the document itself when it is odd; then the
// configuration is loaded and unloaded and the master freed. The reader may neither read nor
// write outside what it owns nor leak.
#include "process/vars/pivars_fuzz_support.h"
#include "slaves/slave/slave.h"
#include "slaves/slave/slave_test_support.h"
#include "topology/explicit/explicit.h"
#include "topology/hotplug/hotplug.h"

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
    {TARN_MODULE_HOTPLUG, "hot-plug groups", hotplug_module_entry},
    {TARN_MODULE_EXPLICIT, "explicit device identification", explicit_module_entry},
};

constexpr std::size_t kFields = 12;

std::string slave_of(const std::string_view (&v)[kFields], int address)
{
    auto s = [&](std::size_t i) { return std::string(v[i]); };
    return "<Slave Alias=\"" + s(0) + "\"><Info><Name>S" + std::to_string(address) +
           "</Name><PhysAddr>" + std::to_string(address) +
           "</PhysAddr><Physics>YY</Physics><VendorId>2</VendorId><ProductCode>3</ProductCode>"
           "<RevisionNo>1</RevisionNo><SerialNo>0</SerialNo><Identification Value=\"" +
           s(1) + "\"><Ado>" + s(2) +
           "</Ado></Identification></Info><HotConnect>"
           "<GroupMemberCnt>" +
           s(3) + "</GroupMemberCnt><IdentifyCmd><Cmd>" + s(4) + "</Cmd><Adp>" + s(5) +
           "</Adp><Addr>" + s(6) + "</Addr><Data>" + s(7) + "</Data><DataLength>" + s(8) +
           "</DataLength><Validate><Data>" + s(9) + "</Data><DataMask>" + s(10) +
           "</DataMask><Timeout>" + s(11) +
           "</Timeout></Validate></IdentifyCmd></HotConnect></Slave>";
}

std::string document_of(std::string_view values)
{
    std::string out = "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info></Master>";
    std::string_view fields[kFields];
    std::size_t field = 0;
    int address = 1001;
    while (!values.empty()) {
        const std::size_t bar = values.find('|');
        fields[field] = values.substr(0, bar);
        values = bar == std::string_view::npos ? std::string_view{} : values.substr(bar + 1);
        if (++field == kFields) {
            out += slave_of(fields, address++);
            field = 0;
        }
    }
    if (field != 0) {
        for (; field < kFields; ++field) {
            fields[field] = "1";
        }
        out += slave_of(fields, address);
    }
    return out + "</Config></EtherCATConfig>";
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
        [](TARN_ENV*) {});
    return 0;
}
