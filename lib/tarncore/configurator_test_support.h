// What the configurator's tests and benchmark share: generated ENI documents of any number of
// slaves, and reading the example fixtures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tarn_test {

// An ENI document of the master name and that many slaves, each with its station address, its
// whole identity (which a configured slave must have) and an attribute; pad bytes of comment per
// slave make the document as large as a test needs.
inline std::string generated_eni(const std::string& master_name, std::uint32_t slaves,
                                 std::size_t pad = 0)
{
    std::string eni = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EtherCATConfig Version=\"1.3\">"
                      "\n  <Config>\n    <Master>\n      <Info>\n        <Name>" +
                      master_name + "</Name>\n      </Info>\n    </Master>\n";
    const std::string padding(pad, 'x');
    char line[512];
    for (std::uint32_t i = 0; i < slaves; ++i) {
        std::snprintf(line, sizeof(line),
                      "    <Slave Driver=\"generic\">\n      <Info>\n        <Name>Slave %u</Name>"
                      "\n        <PhysAddr>%u</PhysAddr>\n        <VendorId>#x00000E7A</VendorId>"
                      "\n        <ProductCode>#x%08X</ProductCode>"
                      "\n        <RevisionNo>#x00010000</RevisionNo>"
                      "\n        <SerialNo>%u</SerialNo>\n      </Info>\n",
                      i, 1001 + i, 0x1000 + (i % 7), i);
        eni += line;
        if (pad != 0) {
            eni += "      <!-- " + padding + " -->\n";
        }
        eni += "    </Slave>\n";
    }
    eni += "  </Config>\n</EtherCATConfig>\n";
    return eni;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace tarn_test
