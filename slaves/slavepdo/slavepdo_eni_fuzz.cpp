// Fuzzer of the slave PDO module's ENI reader and mapping walk: the bytes become the values of a
// slave's ProcessData children (split at '|' into the ranges, a sync manager and the fields of a
// PDO and its entries, round after round) when the first byte is even, or are fed as the document
// itself when it is odd; then the configuration is loaded and unloaded and the master freed. The
// reader and the walk may neither read nor write outside what they own nor leak.
#include "process/vars/pivars_fuzz_support.h"
#include "slaves/slave/slave.h"
#include "slaves/slave/slave_test_support.h"
#include "slaves/slavepdo/slavepdo.h"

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
    {TARN_MODULE_SLAVEPDO, "slave PDO", slavepdo_module_entry},
};

// Each round: a Send and a Recv range, Sm2 and Sm3 with one PDO each, an RxPdo and a TxPdo with
// one entry each.
std::string round_of(const std::string_view (&v)[16])
{
    auto s = [&](std::size_t i) { return std::string(v[i]); };
    return "<Send><BitStart>" + s(0) + "</BitStart><BitLength>" + s(1) + "</BitLength></Send>" +
           "<Recv><BitStart>" + s(2) + "</BitStart><BitLength>" + s(3) + "</BitLength></Recv>" +
           "<Sm2><Type>Outputs</Type><Enable>" + s(4) + "</Enable><Pdo>" + s(5) + "</Pdo></Sm2>" +
           "<Sm3><Type>Inputs</Type><Enable>1</Enable><Pdo>" + s(6) + "</Pdo></Sm3>" +
           "<RxPdo Sm=\"" + s(7) + "\"><Index>" + s(5) + "</Index><Name>" + s(8) +
           "</Name><Entry><Index>" + s(9) + "</Index><BitLen>" + s(10) + "</BitLen><Name>" + s(11) +
           "</Name><DataType>" + s(12) + "</DataType></Entry></RxPdo>" + "<TxPdo><Index>" + s(6) +
           "</Index><Entry><Index>" + s(13) + "</Index><BitLen>" + s(14) + "</BitLen><Name>" +
           s(15) + "</Name><DataType>BOOL</DataType></Entry></TxPdo>";
}

std::string document_of(std::string_view values)
{
    std::string out = "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info></Master><Slave>"
                      "<Info><Name>S</Name><PhysAddr>1001</PhysAddr><VendorId>1</VendorId>"
                      "<ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo>"
                      "</Info><ProcessData>";
    std::string_view round[16];
    std::size_t field = 0;
    while (!values.empty()) {
        const std::size_t bar = values.find('|');
        round[field] = values.substr(0, bar);
        values = bar == std::string_view::npos ? std::string_view{} : values.substr(bar + 1);
        if (++field == std::size(round)) {
            out += round_of(round);
            field = 0;
        }
    }
    if (field != 0) {
        for (; field < std::size(round); ++field) {
            round[field] = "1";
        }
        out += round_of(round);
    }
    return out + "</ProcessData></Slave><ProcessImage><Inputs><ByteSize>64</ByteSize></Inputs>"
                 "<Outputs><ByteSize>64</ByteSize></Outputs></ProcessImage></Config>"
                 "</EtherCATConfig>";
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
            std::uint32_t variables = 0;
            if (service_call(master, SVC_PIVARS_GET_COUNT, &variables) != TARN_S_OK ||
                variables != 0) {
                std::abort(); // the unload drops every variable the walk made
            }
        });
    return 0;
}
