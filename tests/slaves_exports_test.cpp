// Black-box test of the slave information exports: ENIs loaded through the C API (the examples
// and a configuration in the shape that configuration tools write) compared, slave by slave,
// with a reading of the same files of the test's own (Expat, not the library's reader): station
// addresses, names, identities, process-data ranges and the variables the master publishes for
// each slave. Then the answers before a configuration, for bad handles and arguments, and after
// the unload.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expat.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The test's own reading of an ENI's Config/Slave elements

struct EniSlave {
    std::string name;
    // Set when a PhysAddr element closes. A slave for which it stays false is left out by
    // configured() and so takes no index.
    bool has_address = false;
    std::uint16_t address = 0;
    // Starts as zeros, so an identity element that the document lacks reads as 0 here.
    TARN_SLAVE_IDENTITY identity{};
    // An entry is added when its Send or Recv element opens and filled when BitStart and BitLength
    // close, so the order is that of the document.
    std::vector<TARN_SLAVE_PI_RANGE> outputs; // ProcessData/Send
    std::vector<TARN_SLAVE_PI_RANGE> inputs;  // ProcessData/Recv
};

// A number as ETG.2100 writes it: decimal (possibly negative) or hexadecimal after "#x", cut to
// 32 bits.
std::uint32_t eni_number(const std::string& text)
{
    // The size test keeps a bare "#x" out of this branch; it goes on to std::stoll, which throws
    // for it as for empty text. "#x80000099" gives 0x80000099.
    if (text.size() > 2 && text[0] == '#' && (text[1] == 'x' || text[1] == 'X')) {
        return static_cast<std::uint32_t>(std::stoull(text.substr(2), nullptr, 16));
    }
    // Parsed as 64 bits and then reduced modulo 2^32, so "-1" becomes 0xFFFFFFFF and "-16" becomes
    // 0xFFFFFFF0, while large unsigned decimals are still accepted.
    return static_cast<std::uint32_t>(std::stoll(text, nullptr, 10));
}

// Parses the whole document in the constructor. The start handler tracks the path and adds empty
// slaves and ranges, the text handler collects characters, and the end handler stores the value
// once the element is complete.
class EniReading {
public:
    explicit EniReading(const std::string& document)
    {
        // Expat takes plain function pointers, so the handlers are static and get the object back
        // through the user data. The parser can be freed here because the object keeps copies of
        // what it needs.
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, start, end);
        XML_SetCharacterDataHandler(parser, text);
        // The last argument marks this as the final piece, so a document that ends too early is an
        // error instead of a wait for more input.
        ok_ = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) ==
              XML_STATUS_OK;
        XML_ParserFree(parser);
    }

    bool ok() const { return ok_; }
    // The configured slaves: those with a station address, in document order.
    std::vector<EniSlave> configured() const
    {
        // Document order matters: compare() sets entry i against the slave of configuration index
        // i.
        std::vector<EniSlave> out;
        for (const EniSlave& slave : slaves_) {
            if (slave.has_address) {
                out.push_back(slave);
            }
        }
        return out;
    }

private:
    static void start(void* data, const XML_Char* name, const XML_Char**)
    {
        auto* self = static_cast<EniReading*>(data);
        // Pushed before the path is joined, so the comparisons below see the element that is just
        // opening.
        self->path_.push_back(name);
        // Drops what the parent had collected, such as the line break and indentation before this
        // child.
        self->text_.clear();
        const std::string path = self->joined();
        // Added on opening, so that the children, which close before the Slave does, find their
        // slave with back(). The full path is compared, so a Slave element elsewhere in the
        // document adds nothing.
        if (path == "EtherCATConfig/Config/Slave") {
            self->slaves_.emplace_back();
        } else if (path == "EtherCATConfig/Config/Slave/ProcessData/Send") {
            self->slaves_.back().outputs.push_back({});
        } else if (path == "EtherCATConfig/Config/Slave/ProcessData/Recv") {
            self->slaves_.back().inputs.push_back({});
        }
    }

    static void text(void* data, const XML_Char* chars, int length)
    {
        // Expat may deliver the text of one element in several calls, for example around an
        // escaped ampersand, so the pieces are appended and not assigned.
        static_cast<EniReading*>(data)->text_.append(chars, static_cast<std::size_t>(length));
    }

    static void end(void* data, const XML_Char*)
    {
        auto* self = static_cast<EniReading*>(data);
        const std::string path = self->joined();
        std::string value = self->text_;
        // The numbers are read from a trimmed copy, while text_ itself stays untouched for the
        // name.
        const std::size_t first = value.find_first_not_of(" \t\r\n");
        const std::size_t last = value.find_last_not_of(" \t\r\n");
        // For blank text both searches give npos, and substr would throw for that start, hence the
        // separate empty result.
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        const std::string info = "EtherCATConfig/Config/Slave/Info/";
        const std::string process = "EtherCATConfig/Config/Slave/ProcessData/";
        // rfind with position 0 can match only at the start, which makes it a prefix test. What
        // remains of the path must then equal a field name, so deeper elements are ignored.
        if (path.rfind(info, 0) == 0 && !self->slaves_.empty()) {
            EniSlave& slave = self->slaves_.back();
            const std::string field = path.substr(info.size());
            if (field == "Name") {
                slave.name = self->text_; // as written: the name keeps its blanks
            } else if (field == "PhysAddr") {
                slave.has_address = true;
                slave.address = static_cast<std::uint16_t>(eni_number(value));
            } else if (field == "VendorId") {
                slave.identity.vendor_id = eni_number(value);
            } else if (field == "ProductCode") {
                slave.identity.product_code = eni_number(value);
            } else if (field == "RevisionNo") {
                slave.identity.revision_no = eni_number(value);
            } else if (field == "SerialNo") {
                slave.identity.serial_no = eni_number(value);
            }
        } else if (path.rfind(process, 0) == 0 && !self->slaves_.empty()) {
            EniSlave& slave = self->slaves_.back();
            const std::string field = path.substr(process.size());
            // The pairs hold pointers to the slave's own vectors, so one loop body fills both
            // directions. A path ending in "Recv/BitLength" sets the length of the newest input
            // range; back() is valid because the start handler added that entry.
            for (const auto& [prefix, ranges] : {std::pair{std::string("Send/"), &slave.outputs},
                                                 std::pair{std::string("Recv/"), &slave.inputs}}) {
                if (field == prefix + "BitStart") {
                    ranges->back().bit_start = eni_number(value);
                } else if (field == prefix + "BitLength") {
                    ranges->back().bit_length = eni_number(value);
                }
            }
        }
        // Without this the parent would inherit the child's text. The pop comes last because the
        // path above has to include the closing element.
        self->text_.clear();
        self->path_.pop_back();
    }

    std::string joined() const
    {
        std::string out;
        for (const std::string& part : path_) {
            // The separator is left out before the first part, so the open elements EtherCATConfig
            // and Config give "EtherCATConfig/Config".
            out += (out.empty() ? "" : "/") + part;
        }
        return out;
    }

    // The elements open at the moment, root first; each start pushes one and each end pops one.
    std::vector<std::string> path_;
    // The characters since the last start or end tag.
    std::string text_;
    std::vector<EniSlave> slaves_;
    bool ok_ = false;
};

using tarn_test::read_file;

// ---------------------------------------------------------------------------------------------
// A connected master

class SlavesExports : public ::testing::Test {
protected:
    // The order is fixed: the ini file needs the server's endpoint and the folder, the library is
    // initialized from the ini file, and the master needs the library. A failed assertion stops
    // here, and GoogleTest still calls TearDown.
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder_ = fs::path(::testing::TempDir()) / ("tarn_slaves_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        fs::create_directories(folder_ / "files");
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + (folder_ / "files").string() + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Slaves", &master_), TARN_S_OK);
        const std::u16string name(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
    }

    void TearDown() override
    {
        // Still 0 when SetUp stopped before a master was created, and then there is nothing to
        // free.
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        // Comes after the master is freed, and the folder goes last because the library's default
        // folder lies in it.
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    TARN_RESULT load(const std::string& document)
    {
        // The identifier is received but not used. The result is returned and not asserted, so
        // that a test can also expect a refusal.
        std::uint32_t identifier = 0;
        return TarnLoadConfigFromString(
            master_, document.data(), static_cast<std::uint32_t>(document.size()), 1, &identifier);
    }

    // What the master publishes of a variable; false when it has none of that name.
    bool variable(const std::string& name, TARN_PI_VARIABLE_INFO_EX* info)
    {
        return TarnMasterPiGetVariableEx(master_, name.c_str(), info) == TARN_S_OK;
    }

    // The names of the variables that the slave of the station address owns.
    std::vector<std::string> owned_by(std::uint16_t address)
    {
        // The list is read in two calls: one without an array for the count, then one that fills
        // the array.
        std::uint32_t count = 0;
        EXPECT_EQ(TarnMasterPiVariableListFilterSlave(master_, nullptr, &count, address, 0),
                  TARN_S_OK);
        std::vector<std::uint32_t> ids(count + 1);
        std::vector<std::string> names;
        if (count == 0) {
            return names;
        }
        EXPECT_EQ(TarnMasterPiVariableListFilterSlave(master_, ids.data(), &count, address, 0),
                  TARN_S_OK);
        for (std::uint32_t i = 0; i < count; ++i) {
            // The entries of the list are not passed on directly: each is first turned into the
            // number that the lookup by id takes.
            std::uint32_t number = 0;
            EXPECT_EQ(TarnMasterPiVariableGetId(master_, ids[i], &number), TARN_S_OK);
            TARN_PI_VARIABLE_INFO_EX info{};
            char name[300] = {};
            EXPECT_EQ(TarnMasterPiGetVariableByIdEx(master_, number, &info, name, sizeof(name)),
                      TARN_S_OK);
            names.emplace_back(name);
        }
        return names;
    }

    // Every export of the slaves against the reading of the same document.
    void compare(const std::string& document)
    {
        // Reads the same text that was just loaded, so the caller must load the document into the
        // master before comparing.
        const EniReading reading(document);
        ASSERT_TRUE(reading.ok());
        const std::vector<EniSlave> expected = reading.configured();
        std::uint16_t count = 0;
        ASSERT_EQ(TarnGetSlaveCount(master_, &count), TARN_S_OK);
        // Has to stop the comparison when it fails, because the loop indexes expected with the
        // master's count.
        ASSERT_EQ(count, expected.size());
        for (std::uint16_t i = 0; i < count; ++i) {
            const EniSlave& slave = expected[i];
            SCOPED_TRACE(slave.name);
            std::uint16_t address = 0;
            ASSERT_EQ(TarnGetSlaveFixAddress(master_, i, &address), TARN_S_OK);
            EXPECT_EQ(address, slave.address);

            // The name by index and by address, the length with its terminator.
            std::uint32_t length = 0;
            // A null buffer asks for the length alone. It counts the terminator, so the name
            // "Only" would give 5.
            ASSERT_EQ(TarnGetSlaveNameByConfigurationIndex(master_, i, nullptr, &length),
                      TARN_S_OK);
            EXPECT_EQ(length, slave.name.size() + 1);
            std::vector<char> name(length);
            ASSERT_EQ(TarnGetSlaveNameByConfigurationIndex(master_, i, name.data(), &length),
                      TARN_S_OK);
            EXPECT_EQ(std::string(name.data()), slave.name);
            // The length is both input and output, so it is set back to the buffer's size before
            // the next call.
            length = static_cast<std::uint32_t>(name.size());
            ASSERT_EQ(TarnMasterGetSlaveName(master_, slave.address, name.data(), &length),
                      TARN_S_OK);
            EXPECT_EQ(std::string(name.data()), slave.name);

            TARN_SLAVE_IDENTITY identity{};
            ASSERT_EQ(TarnMasterGetSlaveSIIContent(master_, slave.address, &identity), TARN_S_OK);
            EXPECT_EQ(identity.vendor_id, slave.identity.vendor_id);
            EXPECT_EQ(identity.product_code, slave.identity.product_code);
            EXPECT_EQ(identity.revision_no, slave.identity.revision_no);
            EXPECT_EQ(identity.serial_no, slave.identity.serial_no);

            // Recv ranges are the inputs and Send ranges the outputs. The exports of both
            // directions have the same shape, so one template checks them.
            compare_ranges(i, slave.inputs, TarnGetSlavePIInputsInfo, TarnGetSlavePIInputsInfoEx,
                           TarnGetSlavePIInputsInfoAll);
            compare_ranges(i, slave.outputs, TarnGetSlavePIOutputsInfo, TarnGetSlavePIOutputsInfoEx,
                           TarnGetSlavePIOutputsInfoAll);
            compare_variables(slave);
        }
    }

    // Checks one direction through its three exports: two that give the first range, in 16 and in
    // 32 bits, and one that lists all ranges. A failed assertion leaves this helper only;
    // compare() goes on with its next check.
    template <typename Info, typename InfoEx, typename InfoAll>
    void compare_ranges(std::uint16_t index, const std::vector<TARN_SLAVE_PI_RANGE>& expected,
                        Info info, InfoEx info_ex, InfoAll info_all)
    {
        // Recognizable fill values, which show whether a call wrote its outputs.
        std::uint16_t length16 = 0xAAAA;
        std::uint16_t start16 = 0xAAAA;
        std::uint32_t length32 = 0xAAAAAAAA;
        std::uint32_t start32 = 0xAAAAAAAA;
        ASSERT_EQ(info(master_, index, &length16, &start16), TARN_S_OK);
        ASSERT_EQ(info_ex(master_, index, &length32, &start32), TARN_S_OK);
        // A slave without ranges is not an error for these two calls: they succeed and write
        // nothing.
        if (expected.empty()) {
            EXPECT_EQ(length16, 0xAAAAu) << "a slave without such a range leaves the outs";
            EXPECT_EQ(start32, 0xAAAAAAAAu);
        } else {
            // The 16-bit export is expected to cut the value: a bit start of 65544 would read as 8
            // here and in full from the 32-bit export.
            EXPECT_EQ(length16, static_cast<std::uint16_t>(expected[0].bit_length));
            EXPECT_EQ(start16, static_cast<std::uint16_t>(expected[0].bit_start));
            EXPECT_EQ(length32, expected[0].bit_length);
            EXPECT_EQ(start32, expected[0].bit_start);
        }
        std::uint16_t capacity = 0;
        std::uint16_t count = 0xAAAA;
        // With no capacity the call reports the buffer limit and still delivers the count, even
        // when that count is 0.
        ASSERT_EQ(info_all(master_, index, &capacity, nullptr, &count), TARN_E_BUFFER_LIMIT);
        ASSERT_EQ(count, expected.size());
        if (expected.empty()) {
            return;
        }
        // One entry more than announced, filled with 7, so that a write beyond the capacity shows
        // in the last check.
        std::vector<TARN_SLAVE_PI_RANGE> ranges(expected.size() + 1, TARN_SLAVE_PI_RANGE{7, 7});
        // The export takes the address of the array pointer, hence the separate variable.
        TARN_SLAVE_PI_RANGE* array = ranges.data();
        capacity = static_cast<std::uint16_t>(expected.size());
        ASSERT_EQ(info_all(master_, index, &capacity, &array, &count), TARN_S_OK);
        ASSERT_EQ(count, expected.size());
        for (std::size_t r = 0; r < expected.size(); ++r) {
            EXPECT_EQ(ranges[r].bit_start, expected[r].bit_start) << r;
            EXPECT_EQ(ranges[r].bit_length, expected[r].bit_length) << r;
        }
        EXPECT_EQ(ranges[expected.size()].bit_start, 7u) << "written past the count";
    }

    // The slave's variables exist and are owned by it, and no other slave's are (the lock status
    // is the state machine's variable of the slave, the last failed init command and the diagnostic
    // word those modules').
    void compare_variables(const EniSlave& slave)
    {
        // Builds the full list of names: 17 fixed ones and two for each range. A slave with one
        // Send and two Recv elements should own 17 + 3 * 2 = 23 of them.
        std::vector<std::string> expected;
        for (const char* suffix :
             {".InfoData.PositionIndex", ".InfoData.SlaveIdentity", ".Control.RequestedState",
              ".InfoData.State", ".InfoData.OnlineState", ".InfoData.NextState",
              ".InfoData.DLStatus", ".InfoData.AdapterIndex", ".InfoData.PositionOnAdapter",
              ".InfoData.ALError", ".InfoData.SlaveLockStatus", ".InfoData.LastInitErrorCmd",
              ".InfoData.LastInitErrorCmd.CmdType", ".InfoData.LastInitErrorCmd.ErrorType",
              ".InfoData.LastInitErrorCmd.CmdIndex", ".InfoData.LastInitErrorCmd.Transition",
              ".InfoData.Diagnostics"}) {
            expected.push_back(slave.name + suffix);
        }
        TARN_PI_VARIABLE_INFO_EX info{};
        for (const auto& [ranges, direction] :
             {std::pair{&slave.outputs, ".Outputs"}, std::pair{&slave.inputs, ".Inputs"}}) {
            for (std::size_t r = 0; r < ranges->size(); ++r) {
                // Ranges are numbered from 0 in each direction, so the second Recv range of a
                // slave X gives "X.Inputs1.BitStart" and "X.Inputs1.BitLength".
                const std::string name = slave.name + direction + std::to_string(r);
                for (const char* part : {".BitStart", ".BitLength"}) {
                    ASSERT_TRUE(variable(name + part, &info)) << name << part;
                    EXPECT_EQ(info.bit_size, 32u);
                    EXPECT_EQ(info.data_type, TARN_DATA_TYPE_UDINT);
                    expected.push_back(name + part);
                }
            }
        }
        std::vector<std::string> owned = owned_by(slave.address);
        // The ENI's own variables of the slave (its PDO entries) are the slave's too.
        std::erase_if(owned, [&](const std::string& name) {
            // Drops an unexpected name only if it starts with the slave's name and has no
            // ".InfoData." in it. An extra "X.InfoData.Extra", or a variable named after another
            // slave, stays in the list and fails the comparison.
            return std::find(expected.begin(), expected.end(), name) == expected.end() &&
                   name.rfind(slave.name + ".", 0) == 0 &&
                   name.find(".InfoData.") == std::string::npos;
        });
        // Both lists are sorted because the order in which the master lists variables is not under
        // test. A missing, extra or doubled name still makes them differ.
        std::sort(owned.begin(), owned.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(owned, expected);
    }

    // Port 0 lets the system choose a free port, which SetUp passes on through endpoint(). As a
    // member, the server exists before SetUp and outlives TearDown.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    // 0 stands for no master, which TearDown relies on.
    TARN_HANDLE master_ = 0;
};

TEST_F(SlavesExports, EveryEniSlaveIsAnsweredAsTheFileSays)
{
    std::vector<fs::path> files = {fs::path(TARN_TESTDATA_DIR) / "slaves_eni.xml"};
    // Takes each entry of the folder, so an ENI added to the examples is covered without a change
    // here, and a file there that does not load fails the test.
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "eni")) {
        files.push_back(entry.path());
    }
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string document = read_file(file);
        ASSERT_EQ(load(document), TARN_S_OK);
        // An assertion inside compare() only returns from compare(); this wrapper makes it end the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(compare(document));
    }
}

TEST_F(SlavesExports, TheVendorShapedEniGivesWhatItsToolMeant)
{
    ASSERT_EQ(load(read_file(fs::path(TARN_TESTDATA_DIR) / "slaves_eni.xml")), TARN_S_OK);
    // The slave without a PhysAddr takes no index: the drive is the fourth.
    std::uint16_t count = 0;
    ASSERT_EQ(TarnGetSlaveCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, 4u);
    std::uint16_t address = 0;
    // Indexes count from 0, so index 3 is the fourth configured slave.
    ASSERT_EQ(TarnGetSlaveFixAddress(master_, 3, &address), TARN_S_OK);
    EXPECT_EQ(address, 1004u);
    TARN_SLAVE_IDENTITY identity{};
    ASSERT_EQ(TarnMasterGetSlaveSIIContent(master_, 1004, &identity), TARN_S_OK);
    // Literals, not values from eni_number(), so a conversion mistake common to the library and
    // the test's reading would still show. All four have the top bit set, which a signed 32-bit
    // conversion would not hold.
    EXPECT_EQ(identity.vendor_id, 0x80000099u);
    EXPECT_EQ(identity.product_code, 0xFFFFFFFFu);
    EXPECT_EQ(identity.revision_no, 0xFFFF0001u);
    EXPECT_EQ(identity.serial_no, 0xFFFFFFF0u);
    std::uint32_t length = 64;
    char name[64] = {};
    ASSERT_EQ(TarnMasterGetSlaveName(master_, 1004, name, &length), TARN_S_OK);
    EXPECT_STREQ(name, "Drive 1 (Servo & Brake)");
    // The ENI's own ".InfoData.State" stays where the ENI put it; the others go to the blocks of
    // the slave module.
    TARN_PI_VARIABLE_INFO_EX info{};
    ASSERT_EQ(TarnMasterPiGetVariableEx(master_, "Drive 1 (Servo & Brake).InfoData.State", &info),
              TARN_S_OK);
    // Bit 3088 is the start of byte 386.
    EXPECT_EQ(info.bit_offset, 3088u);
    ASSERT_EQ(TarnMasterPiGetVariableEx(master_, "Drive 1 (Servo & Brake).InfoData.ALError", &info),
              TARN_S_OK);
    // The bus positions the master read from each slave's variable: none found yet.
    const std::uint16_t indexes[] = {3, 0};
    // Filled with 7 so that 0xFFFF can only come from the call. The answers stand in the order of
    // the indexes asked for, which here is not ascending.
    std::uint16_t positions[2] = {7, 7};
    ASSERT_EQ(TarnGetSlaveActivePosIndex(master_, 2, indexes, positions), TARN_S_OK);
    EXPECT_EQ(positions[0], 0xFFFFu);
    EXPECT_EQ(positions[1], 0xFFFFu);
    // The work executor resolves bus positions through the topology, which has not scanned.
    const std::uint16_t bus[] = {0};
    // The failing call must leave this value as it is.
    std::uint8_t states[1] = {7};
    EXPECT_EQ(TarnGetSlaveStateByPosIndex(master_, 1, bus, states), 0x8B0Cu);
    EXPECT_EQ(states[0], 7u);
    std::uint8_t mailbox = 9;
    ASSERT_EQ(
        ApiTarnCheckSlaveFeatureByFixAddr(master_, 1004, TARN_SLAVE_FEATURE_MAILBOX, &mailbox),
        TARN_S_OK);
    // Address and pointer are the ones that just succeeded, so the refusal comes from the feature
    // number.
    EXPECT_EQ(ApiTarnCheckSlaveFeatureByFixAddr(master_, 1004, 2, &mailbox),
              TARN_E_INVALID_ARGUMENTS);
}

TEST_F(SlavesExports, AnIncompleteSlaveRefusesTheLoad)
{
    // A slave without RevisionNo and SerialNo: the document is refused, and no slave is known.
    auto document = [](const std::string& more) {
        // A minimal document; the extra elements land inside Info, next to the other identity
        // fields.
        return "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>"
               "<Slave><Info><Name>X</Name><PhysAddr>1001</PhysAddr><VendorId>2</VendorId>"
               "<ProductCode>3</ProductCode>" +
               more + "</Info></Slave></Config></EtherCATConfig>";
    };
    EXPECT_EQ(load(document("")), TARN_E_XML_CONTENT);
    // A value that no answer here would give, so the check after the failed call proves that the
    // count was not written.
    std::uint16_t count = 5;
    EXPECT_EQ(TarnGetSlaveCount(master_, &count), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(count, 5u);
    // With them it loads.
    ASSERT_EQ(load(document("<RevisionNo>1</RevisionNo><SerialNo>0</SerialNo>")), TARN_S_OK);
    // The load succeeded with a SerialNo of 0, so a zero is a valid value and only the missing
    // element is refused.
    ASSERT_EQ(TarnGetSlaveCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(SlavesExports, ArgumentsAndStatesAreCheckedFirst)
{
    std::uint16_t count = 5;
    std::uint16_t address = 5;
    std::uint32_t length = 8;
    char name[8];
    // No configuration yet.
    EXPECT_EQ(TarnGetSlaveCount(master_, &count), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(TarnGetSlaveNameByConfigurationIndex(master_, 0, name, &length),
              TARN_E_NOT_CONFIGURED);
    // Without a configuration the lookup by index reports a bad index, unlike the count and the
    // name, which report the missing configuration.
    EXPECT_EQ(TarnGetSlaveFixAddress(master_, 0, &address), TARN_E_INVALID_SLAVE_INDEX);
    EXPECT_EQ(count, 5u);
    // Handles that name no master.
    EXPECT_EQ(TarnGetSlaveCount(master_ + 1, &count), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnGetSlaveCount(0, &count), TARN_E_BAD_OBJECT);

    // Index 5 has to lie beyond this file's slaves for the checks below, so it must keep fewer
    // than six.
    ASSERT_EQ(load(read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml")), TARN_S_OK);
    EXPECT_EQ(TarnGetSlaveCount(master_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetSlaveFixAddress(master_, 5, &address), TARN_E_INVALID_SLAVE_INDEX);
    // The same bad index gives a different code here than in the address export above.
    EXPECT_EQ(TarnGetSlaveNameByConfigurationIndex(master_, 5, name, &length),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetSlaveNameByConfigurationIndex(master_, 0, name, nullptr),
              TARN_E_INVALID_POINTER);
    // Too short on purpose. The refusal replaces it with the length needed: 19 characters and the
    // terminator make 20.
    length = 3;
    EXPECT_EQ(TarnGetSlaveNameByConfigurationIndex(master_, 0, name, &length), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(length, std::strlen("coupler (TN-EC1100)") + 1);
    EXPECT_EQ(TarnMasterGetSlaveName(master_, 999, name, &length), TARN_E_INVALID_ARGUMENTS);
    TARN_SLAVE_IDENTITY identity{};
    EXPECT_EQ(TarnMasterGetSlaveSIIContent(master_, 999, &identity), TARN_E_INVALID_ARGUMENTS);
    std::uint16_t positions[1];
    const std::uint16_t indexes[1] = {0};
    // The arrays are valid here, so a count of 0 is refused on its own account; the next call has
    // a valid count and a null array.
    EXPECT_EQ(TarnGetSlaveActivePosIndex(master_, 0, indexes, positions), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetSlaveActivePosIndex(master_, 1, nullptr, positions), TARN_E_INVALID_POINTER);
    std::uint8_t states[1];
    EXPECT_EQ(TarnGetSlaveStateByPosIndex(master_, 0, indexes, states), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetSlaveStateByPosIndex(master_, 1, indexes, nullptr), TARN_E_INVALID_POINTER);

    // A new configuration replaces the table.
    const std::string one =
        "<EtherCATConfig><Config><Master><Info><Name>M</Name></Info></Master>"
        "<Slave><Info><Name>Only</Name><PhysAddr>7</PhysAddr>"
        "<VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo>"
        "<SerialNo>4</SerialNo></Info></Slave></Config></EtherCATConfig>";
    ASSERT_EQ(load(one), TARN_S_OK);
    ASSERT_EQ(TarnGetSlaveCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, 1u);
    // Index 0 now names the slave of the new document, and the old configuration's variables must
    // be gone as well.
    ASSERT_EQ(TarnGetSlaveFixAddress(master_, 0, &address), TARN_S_OK);
    EXPECT_EQ(address, 7u);
    std::uint32_t unused = 0;
    EXPECT_NE(TarnMasterPiVariableFind(master_, "coupler (TN-EC1100).InfoData.State", &unused),
              TARN_S_OK);
}

// The online states by bus position wait for the work executor, which on the polled platform
// nobody runs while the application waits: the master asks there in the application's thread.
// Without the topology no position names a slave, and the call comes back with that.
TEST(SlavesExportsPolled, OnlineStatesComeBackWithoutAnExecutorThread)
{
    tarn::resmgr::Server resource_manager;
    // With a thread count of 0 the test itself has to drive the work, which process_all does at
    // the end.
    const tarn_test::IniFile ini(
        tarn_test::library_section(resource_manager.endpoint(), "threads.count=0\n"));
    ASSERT_EQ(TarnVoveInit(ini.path()), TARN_S_OK);
    // Created in the order queue, context, master, and taken down the other way round, except that
    // the queue outlasts the context.
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(64, &queue), TARN_S_OK);
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context), TARN_S_OK);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(tarn_test::create_polled(context, "Polled", queue, &master), TARN_S_OK);
    const std::uint16_t positions[] = {0};
    std::uint8_t states[1] = {7};
    // The point is that this call returns at all, with the same code as on the threaded master and
    // the state untouched.
    EXPECT_EQ(TarnGetSlaveStateByPosIndex(master, 1, positions, states), 0x8B0Cu);
    EXPECT_EQ(states[0], 7u);
    // Destruction is only started here. The context and the queue are then processed so that it
    // can complete before both are destroyed.
    ASSERT_EQ(TarnMasterDestroyMaster(master, queue), TARN_S_PENDING);
    tarn_test::process_all(context, queue);
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    TarnVoveDestroy();
}

// Needs a process in which the library is not initialized, so the tests that run before it must
// have called TarnVoveDestroy.
TEST(SlavesExportsWithoutLibrary, AnswerBadContext)
{
    std::uint16_t count = 5;
    // The handle 1 is arbitrary: the missing library is reported before the handle matters, so the
    // code differs from the one for a bad handle.
    EXPECT_EQ(TarnGetSlaveCount(1, &count), TARN_E_BAD_CONTEXT);
    std::uint8_t result = 0;
    EXPECT_EQ(ApiTarnCheckSlaveFeatureByFixAddr(1, 1001, 1, &result), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(count, 5u);
}

} // namespace
