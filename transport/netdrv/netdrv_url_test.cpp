// The adapter-URL parser: the URL's shape, each parameter's rules, the bounds of id, priority and
// name, the three number notations, numbers too long for any integer and the out buffer's size.
#include "tarn/tarn_result.h"
#include "transport/netdrv/netdrv.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One row of the URL table. In a refused row the id, prio and name are only fillers, because the
// test then checks that the outputs kept their earlier contents.
struct UrlCase {
    const char* what;
    std::string url;
    TARN_RESULT result;
    std::uint16_t id;
    std::uint16_t prio;
    std::string name;
};

// The two sides of the name limit: 259 characters make the longest accepted name, 260 are one too
// many.
const std::string kName259(259, 'n');
const std::string kName260(260, 'n');

std::vector<UrlCase> url_cases()
{
    constexpr TARN_RESULT kBad = TARN_E_INVALID_ARGUMENTS;
    // Numbers are read in base 10, in 16 after 0x and in 8 after any other leading 0: 07777 is
    // 4095 and passes, 010000 is 4096 and fails, 08 fails because 8 is no octal digit. The
    // wrapping rows would give 5 if cut to the integer's width: 4294967301 is 2^32 + 5 and 65541
    // is 2^16 + 5. The parser stops accumulating once above the limit, at 4294 and 6554 here, so
    // both are refused. A comma in front of the slash leaves an empty parameter, which matches no
    // key.
    return {
        {"example", "vlan://id=5,prio=3/eth0", 0, 5, 3, "eth0"},
        {"example without id", "vlan://prio=3/eth0", kBad, 0, 0, ""},
        {"example id too large", "vlan://id=4096/eth0", kBad, 0, 0, ""},
        {"example without name", "vlan://id=5/", kBad, 0, 0, ""},
        {"priority absent is 0", "vlan://id=7/eth1", 0, 7, 0, "eth1"},
        {"parameters in either order", "vlan://prio=2,id=9/eth0", 0, 9, 2, "eth0"},
        {"id 0", "vlan://id=0/a", 0, 0, 0, "a"},
        {"id 4095", "vlan://id=4095/a", 0, 4095, 0, "a"},
        {"priority 7", "vlan://id=1,prio=7/a", 0, 1, 7, "a"},
        {"priority 8", "vlan://id=1,prio=8/a", kBad, 0, 0, ""},
        {"hex id", "vlan://id=0xfff/a", 0, 4095, 0, "a"},
        {"hex upper", "vlan://id=0XAbC/a", 0, 0xabc, 0, "a"},
        {"hex id too large", "vlan://id=0x1000/a", kBad, 0, 0, ""},
        {"hex without digits", "vlan://id=0x/a", kBad, 0, 0, ""},
        {"hex without digits before comma", "vlan://id=0x,prio=1/a", kBad, 0, 0, ""},
        {"hex bad digit", "vlan://id=0x1g/a", kBad, 0, 0, ""},
        {"octal id", "vlan://id=07777/a", 0, 4095, 0, "a"},
        {"octal id too large", "vlan://id=010000/a", kBad, 0, 0, ""},
        {"octal priority", "vlan://id=1,prio=07/a", 0, 1, 7, "a"},
        {"octal bad digit", "vlan://id=08/a", kBad, 0, 0, ""},
        {"lone zero priority", "vlan://id=3,prio=0/a", 0, 3, 0, "a"},
        {"leading zeros stay in range", "vlan://id=0000000000000000000000001/a", 0, 1, 0, "a"},
        {"huge decimal", "vlan://id=99999999999999999999999999999999/a", kBad, 0, 0, ""},
        {"decimal wrapping 32 bits to 5", "vlan://id=4294967301/a", kBad, 0, 0, ""},
        {"decimal wrapping 16 bits to 5", "vlan://id=65541/a", kBad, 0, 0, ""},
        {"huge hex", "vlan://id=0xffffffffffffffffffffffff/a", kBad, 0, 0, ""},
        {"huge priority", "vlan://id=1,prio=18446744073709551623/a", kBad, 0, 0, ""},
        {"negative id", "vlan://id=-1/a", kBad, 0, 0, ""},
        {"negative priority", "vlan://id=1,prio=-0/a", kBad, 0, 0, ""},
        {"blank before id", "vlan://id= 5/a", kBad, 0, 0, ""},
        {"plus sign", "vlan://id=+5/a", kBad, 0, 0, ""},
        {"blank after number", "vlan://id=5 /a", kBad, 0, 0, ""},
        {"trailing letters", "vlan://id=5x/a", kBad, 0, 0, ""},
        {"empty id", "vlan://id=/a", kBad, 0, 0, ""},
        {"empty priority", "vlan://id=1,prio=/a", kBad, 0, 0, ""},
        {"duplicate id", "vlan://id=1,id=2/a", kBad, 0, 0, ""},
        {"duplicate priority", "vlan://id=1,prio=2,prio=2/a", kBad, 0, 0, ""},
        {"unknown parameter", "vlan://id=1,pcp=2/a", kBad, 0, 0, ""},
        {"key in capitals", "vlan://ID=1/a", kBad, 0, 0, ""},
        {"key without =", "vlan://id5/a", kBad, 0, 0, ""},
        {"empty parameter", "vlan://id=1,,prio=2/a", kBad, 0, 0, ""},
        {"trailing comma", "vlan://id=1,/a", kBad, 0, 0, ""},
        {"leading comma", "vlan://,id=1/a", kBad, 0, 0, ""},
        {"no parameters", "vlan:///a", kBad, 0, 0, ""},
        {"no slash", "vlan://id=1", kBad, 0, 0, ""},
        {"other scheme", "vxan://id=1/a", kBad, 0, 0, ""},
        {"scheme in capitals", "VLAN://id=1/a", kBad, 0, 0, ""},
        {"scheme cut short", "vlan:/", kBad, 0, 0, ""},
        {"empty text", "", kBad, 0, 0, ""},
        {"plain adapter name", "eth0", kBad, 0, 0, ""},
        {"name after the first slash", "vlan://id=1/a/b,prio=9", 0, 1, 0, "a/b,prio=9"},
        {"name of 259", "vlan://id=1/" + kName259, 0, 1, 0, kName259},
        {"name of 260", "vlan://id=1/" + kName260, kBad, 0, 0, ""},
    };
}

// Gives every row freshly filled outputs, so that nothing left by an earlier row can satisfy a
// later one. EXPECT lets the remaining rows run after a failure.
TEST(NetdrvVlanUrl, TableOfUrls)
{
    for (const UrlCase& c : url_cases()) {
        SCOPED_TRACE(c.what);
        // Both start values lie above what the parser accepts (4095 and 7), so an output left
        // unwritten cannot pass for a parsed one.
        std::uint16_t id = 0xAAAA;
        std::uint16_t prio = 0xBBBB;
        // One byte more than the longest name and its terminator need. A name of 260 still fits
        // this buffer of 261, so its refusal comes from the name limit itself.
        char name[TARN_NETDRV_VLAN_NAME_MAX + 2];
        std::memset(name, '#', sizeof(name));
        const TARN_RESULT r = netdrv_parse_vlan_url(c.url.c_str(), &id, &prio, name, sizeof(name));
        EXPECT_EQ(r, c.result) << c.url;
        if (c.result == 0) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(prio, c.prio);
            // The buffer was filled with '#', so the strings are equal only if the parser also
            // wrote the terminator right after the name.
            EXPECT_EQ(std::string(name), c.name);
        } else {
            // A refused URL leaves every output as it was.
            EXPECT_EQ(id, 0xAAAA);
            EXPECT_EQ(prio, 0xBBBB);
            // The parser copies the name from its first byte on, so an untouched first byte shows
            // that no copy took place.
            EXPECT_EQ(name[0], '#');
        }
    }
}

TEST(NetdrvVlanUrl, MissingArgumentsAreInvalidPointers)
{
    std::uint16_t id = 0;
    std::uint16_t prio = 0;
    char name[16];
    const char* url = "vlan://id=5/eth0";
    EXPECT_EQ(netdrv_parse_vlan_url(nullptr, &id, &prio, name, sizeof(name)),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(netdrv_parse_vlan_url(url, nullptr, &prio, name, sizeof(name)),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(netdrv_parse_vlan_url(url, &id, nullptr, name, sizeof(name)), TARN_E_INVALID_POINTER);
    EXPECT_EQ(netdrv_parse_vlan_url(url, &id, &prio, nullptr, sizeof(name)),
              TARN_E_INVALID_POINTER);
    // A missing argument is reported before the URL is looked at.
    EXPECT_EQ(netdrv_parse_vlan_url("junk", &id, &prio, nullptr, 0), TARN_E_INVALID_POINTER);
}

TEST(NetdrvVlanUrl, NameMustFitTheOutBuffer)
{
    std::uint16_t id = 0;
    std::uint16_t prio = 0;
    // Larger than the sizes passed with it below, so that the byte after the terminator belongs to
    // the array and can be inspected.
    char name[8];
    std::memset(name, '#', sizeof(name));
    // "eth0" and its terminator need 5 bytes.
    EXPECT_EQ(netdrv_parse_vlan_url("vlan://id=5/eth0", &id, &prio, name, 4),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(name[0], '#');
    // Size 0 refuses any name: the length is compared with the size as given, and no 1 is
    // subtracted from it, which would wrap around.
    EXPECT_EQ(netdrv_parse_vlan_url("vlan://id=5/eth0", &id, &prio, name, 0),
              TARN_E_INVALID_ARGUMENTS);
    // Size 5 is the smallest that takes a name of 4. ASSERT ends the test on a refusal, as the
    // next check reads the name as a terminated string.
    ASSERT_EQ(netdrv_parse_vlan_url("vlan://id=5/eth0", &id, &prio, name, 5), 0);
    EXPECT_STREQ(name, "eth0");
    EXPECT_EQ(name[5], '#'); // nothing written beyond the terminator
    // The longest name fits a buffer of TARN_NETDRV_VLAN_NAME_MAX + 1 bytes exactly.
    std::vector<char> exact(TARN_NETDRV_VLAN_NAME_MAX + 1, '#');
    const std::string url = "vlan://id=1/" + kName259;
    // Here 259 is below the size of 260, so the name and its terminator fill the vector to its
    // last byte.
    ASSERT_EQ(netdrv_parse_vlan_url(url.c_str(), &id, &prio, exact.data(), exact.size()), 0);
    EXPECT_EQ(std::string(exact.data()), kName259);
}

} // namespace
