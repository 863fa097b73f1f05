// Finding and listing process-image variables: look-ups by name, number, id and place, the lists
// with their direction and owner-kind flags and their slave and entry filters, the name buffers
// at every size, slave variable names (with a stand-in for the slave module's name service) and
// the offsets and sizes of inputs and outputs.
#include "process/vars/pislave_services.h"
#include "process/vars/pivars.h"
#include "process/vars/pivars_names.h"
#include "process/vars/pivars_test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the variable services against a real master environment made by PiHarness and checks
// results, output values and the bytes around each caller's buffer. PivarsFind starts the
// variables module alone, so a test that needs a slave's part registers its own handler or name
// service, with the fixture or a local struct as context. Variables go in through add(), which
// notes their ids in ids_; owners_ then says which of them query_owner reports as mapped.
// PivarsList builds on this with a fixed set of seven variables. Output memory is filled
// beforehand with marker values such as this one, so that a stray or absent write shows up.
constexpr char kGuard = 0x5A;

// What query_owner answers for one variable id. Owner{1001, 0x6000, 1} places the variable at
// index 0x6000, subindex 1 of station 1001.
struct Owner {
    std::uint16_t station;
    std::uint16_t index;
    std::uint8_t subindex;
};

// Holds the environment and the tables that the registered handlers read through their context
// pointer. The master is created but left unopened, because some services answer differently
// before open(); a test that adds variables calls open() first.
class PivarsFind : public ::testing::Test {
protected:
    void SetUp() override
    {
        static constexpr TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
        };
        ASSERT_EQ(harness_.start(modules, std::size(modules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
    }

    // Kept apart from SetUp so that a test can look at the unopened state. A failed ASSERT returns
    // from this helper only; the calling test goes on.
    void open() { ASSERT_EQ(harness_.open(master_), TARN_S_OK); }

    // Adds one variable and gets its id with a second call by name, since the add call has no
    // output for it. EXPECT is used because gtest's ASSERT macros need a function returning void.
    // The data type stays BYTE whatever bit_size says, so a 1-bit variable is still recorded as a
    // BYTE.
    std::uint32_t add(const std::string& name, std::uint8_t direction, std::uint32_t bit_offset,
                      std::uint32_t bit_size = 8)
    {
        EXPECT_EQ(service_call(master_, SVC_PIVARS_ADD, name.c_str(), direction,
                               TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, bit_size, bit_offset),
                  TARN_S_OK);
        std::uint32_t id = 0;
        EXPECT_EQ(service_call(master_, SVC_PIVARS_FIND, name.c_str(), &id), TARN_S_OK);
        ids_[name] = id;
        return id;
    }

    // The slave modules' part of the owner query, as the test's table says.
    void serve_owner_query()
    {
        // The fixture itself is the context, and owners_ is read at the time of each query, so
        // owners may be entered before or after this call.
        ASSERT_EQ(env_register_handler(master_, SVC_PIVARS_QUERY_OWNER, query_owner, this,
                                       TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
    }

    // Looks the id up in owners_ and fills just the outputs that were asked for; each pointer may
    // be null. For an id without an entry it sets the kind to NONE, returns success and leaves
    // owner, index and subindex untouched. The zeros a caller sees for such a variable therefore
    // come from the service under test, not from here.
    static TARN_RESULT query_owner(TARN_ENV*, void* context, std::uint32_t id, std::uint16_t* owner,
                                   std::uint16_t* index, std::uint8_t* subindex,
                                   std::uint32_t* kind)
    {
        auto* self = static_cast<PivarsFind*>(context);
        ++self->queries_;
        const auto found = self->owners_.find(id);
        if (found == self->owners_.end()) {
            if (kind != nullptr) {
                *kind = TARN_PIVARS_OWNER_NONE;
            }
            return TARN_S_OK;
        }
        if (owner != nullptr) {
            *owner = found->second.station;
        }
        if (index != nullptr) {
            *index = found->second.index;
        }
        if (subindex != nullptr) {
            *subindex = found->second.subindex;
        }
        if (kind != nullptr) {
            *kind = TARN_PIVARS_OWNER_PDO_ENTRY;
        }
        return TARN_S_OK;
    }

    // Turns ids back into names so that a failed comparison is readable. The outer loop runs over
    // the ids, which keeps the order the service gave; looping over ids_ first would sort by name
    // and hide a wrong order. An id that add() never noted yields no name, so the result comes out
    // shorter and the comparison fails.
    std::vector<std::string> names_of(const std::vector<std::uint32_t>& ids)
    {
        std::vector<std::string> names;
        for (std::uint32_t id : ids) {
            for (const auto& [name, known] : ids_) {
                if (known == id) {
                    names.push_back(name);
                }
            }
        }
        return names;
    }

    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
    // Filled by add(), read by names_of() and by PivarsList::SetUp.
    std::map<std::string, std::uint32_t> ids_;
    // An id that is missing here counts as a variable outside every PDO.
    std::map<std::uint32_t, Owner> owners_;
    // Counts handler calls, not variables: query_owner and failing_query both add to it, so one
    // variable can count twice.
    int queries_ = 0;
};

// Four inputs and three outputs; in.a, in.b and out.a are PDO entries of slaves 1001 and 1002.
class PivarsList : public PivarsFind {
protected:
    void SetUp() override
    {
        // The base set-up must come first, as it creates the master that open() and add() work on.
        PivarsFind::SetUp();
        open();
        // Inputs and outputs are added in turns, so a list in order of adding differs from one
        // grouped by direction or sorted by name. Input and output offsets count separately: in.a
        // and out.a both start at bit 0.
        add("in.a", 1, 0);
        add("out.a", 0, 0);
        add("in.b", 1, 8);
        add("in.c", 1, 16);
        add("out.b", 0, 8);
        add("in.d", 1, 24, 1);
        add("out.c", 0, 16);
        // Owners are keyed by id, and the ids exist only once the variables are added. Both in.a
        // and in.b use 0x6000:1 but on different stations, so the entry filter finds two variables
        // where the slave filter tells them apart.
        owners_[ids_["in.a"]] = Owner{1001, 0x6000, 1};
        owners_[ids_["in.b"]] = Owner{1002, 0x6000, 1};
        owners_[ids_["out.a"]] = Owner{1001, 0x7000, 2};
        serve_owner_query();
    }

    // Fails without writing an output, but counts its call so that a test can tell how far the
    // list got.
    static TARN_RESULT failing_query(TARN_ENV*, void* context, std::uint32_t, std::uint16_t*,
                                     std::uint16_t*, std::uint8_t*, std::uint32_t*)
    {
        ++static_cast<PivarsList*>(context)->queries_;
        return TARN_E_NO_MEMORY;
    }

    // Calls the service twice, as a caller would: with a null buffer to learn the count, then with
    // a buffer to get the ids. It offers room for one id more than needed, so the service must
    // lower the count to the true number and leave the last marker alone. For seven variables,
    // room goes in as 8 and must come back as 7. With a count of 0 the second call is skipped, and
    // the result is an empty list.
    template <typename List> std::vector<std::string> listed(List list)
    {
        std::uint32_t count = 0;
        EXPECT_EQ(list(nullptr, &count), TARN_S_OK);
        std::vector<std::uint32_t> ids(count + 1, 0xEEEEEEEEu);
        std::uint32_t room = count + 1;
        if (count != 0) {
            EXPECT_EQ(list(ids.data(), &room), TARN_S_OK);
            EXPECT_EQ(room, count);
        }
        EXPECT_EQ(ids[count], 0xEEEEEEEEu);
        ids.resize(count);
        return names_of(ids);
    }
};

TEST_F(PivarsList, FlagsSelectDirectionAndOwnerKind)
{
    // Bits 1 and 2 ask for inputs and outputs, bits 4 and 8 for variables with and without a PDO
    // entry. Set bits must hold together: 5 is 1 + 4 and gives the mapped inputs in.a and in.b,
    // while 3 and 12 ask for opposites and give nothing. No bits means no restriction.
    const struct {
        std::uint32_t flags;
        std::vector<std::string> names;
    } cases[] = {
        {0, {"in.a", "out.a", "in.b", "in.c", "out.b", "in.d", "out.c"}},
        {1, {"in.a", "in.b", "in.c", "in.d"}},
        {2, {"out.a", "out.b", "out.c"}},
        {3, {}},
        {4, {"in.a", "out.a", "in.b"}},
        {8, {"in.c", "out.b", "in.d", "out.c"}},
        {12, {}},
        {5, {"in.a", "in.b"}},
        {10, {"out.b", "out.c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(listed([&](std::uint32_t* ids, std::uint32_t* count) {
                      return service_call(master_, SVC_PIVARS_LIST, ids, count, c.flags);
                  }),
                  c.names);
    }
}

TEST_F(PivarsList, FiltersBySlaveAndByEntry)
{
    EXPECT_EQ(listed([&](std::uint32_t* ids, std::uint32_t* count) {
                  return service_call(master_, SVC_PIVARS_LIST_FILTER_SLAVE, ids, count,
                                      std::uint16_t{1001}, 0u);
              }),
              (std::vector<std::string>{"in.a", "out.a"}));
    // The last argument takes the same flags as the plain list, on top of the filter: 1 keeps the
    // input in.a and drops out.a of the same slave.
    EXPECT_EQ(listed([&](std::uint32_t* ids, std::uint32_t* count) {
                  return service_call(master_, SVC_PIVARS_LIST_FILTER_SLAVE, ids, count,
                                      std::uint16_t{1001}, 1u);
              }),
              (std::vector<std::string>{"in.a"}));
    EXPECT_EQ(listed([&](std::uint32_t* ids, std::uint32_t* count) {
                  return service_call(master_, SVC_PIVARS_LIST_FILTER_ENTRY, ids, count,
                                      std::uint16_t{0x6000}, std::uint8_t{1}, 0u);
              }),
              (std::vector<std::string>{"in.a", "in.b"}));
    // Index 0, subindex 0 is what a variable outside every PDO reports.
    EXPECT_EQ(listed([&](std::uint32_t* ids, std::uint32_t* count) {
                  // Flag 2 narrows this to outputs. out.a is an output too but is left out, since
                  // its entry is 0x7000:2.
                  return service_call(master_, SVC_PIVARS_LIST_FILTER_ENTRY, ids, count,
                                      std::uint16_t{0}, std::uint8_t{0}, 2u);
              }),
              (std::vector<std::string>{"out.b", "out.c"}));
}

TEST_F(PivarsList, ABufferStopsAtItsCountAndBadArgumentsAreRefused)
{
    // Seven variables exist and the count offers room for three. The service fills those three and
    // reports success with a count of 3, so a caller can't tell from this answer that more exist;
    // the null-buffer call gives the full number. The fourth element is past the stated count and
    // must keep its marker.
    std::uint32_t ids[4] = {0, 0, 0, 0xEEEEEEEEu};
    std::uint32_t count = 3;
    ASSERT_EQ(service_call(master_, SVC_PIVARS_LIST, ids, &count, 0u), TARN_S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(names_of({ids[0], ids[1], ids[2]}),
              (std::vector<std::string>{"in.a", "out.a", "in.b"}));
    EXPECT_EQ(ids[3], 0xEEEEEEEEu);

    // With a real buffer a count of 0 is an error, not a request for the number; that request is
    // made by a null buffer.
    count = 0;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_LIST, ids, &count, 0u), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_PIVARS_LIST, ids, static_cast<std::uint32_t*>(nullptr), 0u),
              TARN_E_INVALID_POINTER);
}

TEST_F(PivarsList, AFailingOwnerQueryEndsTheList)
{
    // This joins the query_owner handler registered in SetUp instead of replacing it, so a single
    // owner query runs both.
    ASSERT_EQ(env_register_handler(master_, SVC_PIVARS_QUERY_OWNER, failing_query, this, 95),
              TARN_S_OK);
    std::uint32_t count = 77;
    EXPECT_EQ(
        service_call(master_, SVC_PIVARS_LIST, static_cast<std::uint32_t*>(nullptr), &count, 0u),
        TARN_E_NO_MEMORY);
    // The count is not written when the list fails; the caller's 77 stays. Two calls mean that the
    // list stopped at its first variable, as going on through all seven would have added more.
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(queries_, 2); // the table's own handler, then the failing one; then the end
}

TEST_F(PivarsFind, ListsAnswerBeforeOpenWhileTheCountDoesNot)
{
    // Starts at a value other than 0, so that the 0 expected below must have been written by the
    // list call.
    std::uint32_t count = 5;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_COUNT, &count), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(
        service_call(master_, SVC_PIVARS_LIST, static_cast<std::uint32_t*>(nullptr), &count, 0u),
        TARN_S_OK);
    EXPECT_EQ(count, 0u);
    std::uint32_t id = 0;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_FIND_BY_LOCATION, std::uint8_t{1}, 0u, 8u, &id),
              TARN_E_NOT_CONFIGURED);
}

TEST_F(PivarsFind, LooksUpByNameNumberIdAndPlace)
{
    open();
    // Offset and size both exceed 16 bits, which the short record checked below cannot hold:
    // 0x12345 becomes 0x2345 and 0x10008 becomes 8.
    const std::uint32_t first = add("Slave1.In", 1, 0x12345, 0x10008);
    const std::uint32_t second = add("Slave1.Out", 0, 16, 1);
    EXPECT_EQ(first, 0x80000000u);

    std::uint32_t number = 99;
    // Goes from id to number, the position in order of adding. Ids start at 0x80000000, so the
    // second variable has id 0x80000001 and number 1.
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_ID, second, &number), TARN_S_OK);
    EXPECT_EQ(number, 1u);
    std::uint32_t id = 0;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_FIND_BY_LOCATION, std::uint8_t{0}, 16u, 1u, &id),
              TARN_S_OK);
    EXPECT_EQ(id, second);
    // Direction is part of the place: offset 16 and size 1 belong to an output, so the same place
    // asked for as an input is refused.
    EXPECT_EQ(service_call(master_, SVC_PIVARS_FIND_BY_LOCATION, std::uint8_t{1}, 16u, 1u, &id),
              TARN_E_INVALID_ARGUMENTS);
    // Only numbers 0 and 1 are in use, so the id for number 5 is refused.
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_ID, 0x80000005u, &number),
              TARN_E_INVALID_ARGUMENTS);

    // Names compare case-sensitively; the short record carries the low 16 bits and leaves the
    // padding as it was.
    TARN_PI_VARIABLE_INFO info;
    // Filling the record with 0x77 shows which bytes the service writes; with a zeroed record,
    // untouched padding would look the same as cleared padding.
    std::memset(&info, 0x77, sizeof(info));
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE, "slave1.in", &info),
              TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE, "Slave1.In", &info), TARN_S_OK);
    EXPECT_EQ(info.direction, 1);
    EXPECT_EQ(info.reserved[0], 0x77);
    EXPECT_EQ(info.bit_offset, 0x2345);
    EXPECT_EQ(info.bit_size, 8);
    EXPECT_EQ(info.data_type, TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE});
    TARN_PI_VARIABLE_INFO by_id{};
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_INFO, second, &by_id), TARN_S_OK);
    EXPECT_EQ(by_id.direction, 0);
    EXPECT_EQ(by_id.bit_offset, 16);
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_INFO, second,
                           static_cast<TARN_PI_VARIABLE_INFO*>(nullptr)),
              TARN_E_INVALID_POINTER);
}

// Every name buffer at every size from 0 to two past the name: the needed size reported where
// the service reports it, and nothing written to a buffer that is too small nor past the
// terminator of one that is large enough.
TEST_F(PivarsFind, NameBuffersOfEverySize)
{
    open();
    const std::string name = "Terminal 7.Channel 2.Value";
    const std::uint32_t id = add(name, 1, 0);
    const auto length = static_cast<std::uint32_t>(name.size());
    // The name has 26 characters and needs 27 bytes with its terminator, so sizes 0 to 26 must be
    // refused and 27 and 28 accepted.
    for (std::uint32_t size = 0; size <= length + 2; ++size) {
        SCOPED_TRACE(size);
        const bool fits = size > length;
        const TARN_RESULT expected = fits ? TARN_S_OK : TARN_E_BUFFER_LIMIT;
        // When the name fits, bytes 0 to length hold the name and its terminator and the rest keep
        // the guard. When it doesn't, the whole buffer must still be guard bytes: not even a cut
        // name is allowed.
        const auto check_buffer = [&](const std::vector<char>& buffer) {
            for (std::uint32_t i = 0; i < buffer.size(); ++i) {
                if (fits && i <= length) {
                    EXPECT_EQ(buffer[i], i < length ? name[i] : '\0') << i;
                } else {
                    EXPECT_EQ(buffer[i], kGuard) << i;
                }
            }
        };

        // The memory is larger than any size passed in, so a write past the stated size lands on
        // guard bytes and is seen, not in foreign memory.
        std::vector<char> buffer(length + 8, kGuard);
        std::uint32_t in_out = size;
        EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_NAME, id, buffer.data(), &in_out), expected);
        // The needed size, terminator included, is reported on success as well as on refusal: 27
        // at each step.
        EXPECT_EQ(in_out, length + 1);
        check_buffer(buffer);

        std::vector<char> short_form(length + 8, kGuard);
        TARN_PI_VARIABLE_INFO info{};
        // This service takes the variable's number, here 0, whereas GET_NAME above takes its id.
        EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_BY_ID, 0u, &info, short_form.data(),
                               size),
                  expected);
        EXPECT_EQ(info.direction, 1); // the record is filled before the name is tried
        check_buffer(short_form);

        std::vector<char> long_form(length + 8, kGuard);
        TARN_PI_VARIABLE_INFO_EX info_ex{};
        EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_BY_ID_EX, 0u, &info_ex,
                               long_form.data(), size),
                  expected);
        EXPECT_EQ(info_ex.direction, 1);
        check_buffer(long_form);
    }
    // A null buffer counts as too small whatever size is stated, and the needed size still comes
    // back, so this is a way to ask for the length.
    std::uint32_t in_out = 100;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_NAME, id, static_cast<char*>(nullptr), &in_out),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(in_out, length + 1);
    EXPECT_EQ(
        service_call(master_, SVC_PIVARS_GET_NAME, id + 1, static_cast<char*>(nullptr), &in_out),
        TARN_E_INVALID_ARGUMENTS);
}

TEST_F(PivarsFind, OwnerAndEntryAreZeroedThenQueried)
{
    open();
    const std::uint32_t mapped = add("mapped", 1, 0);
    const std::uint32_t loose = add("loose", 1, 8);
    // These start at 55 so that a 0 must have been written by the service.
    std::uint16_t owner = 55;
    std::uint16_t index = 55;
    std::uint8_t subindex = 55;
    // Without the slave modules nobody answers: zeros and success.
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_OWNER, mapped, &owner), TARN_S_OK);
    EXPECT_EQ(owner, 0);
    owners_[mapped] = Owner{1003, 0x6010, 4};
    serve_owner_query();
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_OWNER, mapped, &owner), TARN_S_OK);
    EXPECT_EQ(owner, 1003);
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_ENTRY_INFO, mapped, &index, &subindex),
              TARN_S_OK);
    EXPECT_EQ(index, 0x6010);
    EXPECT_EQ(subindex, 4);
    // index and subindex still hold 0x6010 and 4 from the call before. query_owner writes neither
    // for this variable, so the zeros show that the service clears its outputs before it asks.
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_ENTRY_INFO, loose, &index, &subindex),
              TARN_S_OK);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(subindex, 0);
    EXPECT_EQ(
        service_call(master_, SVC_PIVARS_GET_OWNER, loose, static_cast<std::uint16_t*>(nullptr)),
        TARN_E_INVALID_POINTER);
}

TEST_F(PivarsFind, InputAndOutputOffsetsAndSizes)
{
    open();
    // i1 and o1 are the 1-bit variables that the services' first argument leaves out when it is 1:
    // of three inputs two remain, and of two outputs one.
    add("i0", 1, 0, 8);
    add("o0", 0, 0, 16);
    add("i1", 1, 8, 1);
    add("i2", 1, 0x10020, 0x10010); // beyond 16 bits
    add("o1", 0, 16, 1);

    std::uint16_t count = 0;
    // A capacity of 0 with null arrays asks for the count alone.
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_INPUT_VARIABLES, std::uint8_t{0},
                           std::uint16_t{0}, static_cast<std::uint16_t*>(nullptr),
                           static_cast<std::uint16_t*>(nullptr), &count),
              TARN_S_OK);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_INPUT_VARIABLES, std::uint8_t{1},
                           std::uint16_t{0}, static_cast<std::uint16_t*>(nullptr),
                           static_cast<std::uint16_t*>(nullptr), &count),
              TARN_S_OK);
    EXPECT_EQ(count, 2);
    std::uint16_t offsets[4] = {9, 9, 9, 9};
    std::uint16_t sizes[4] = {9, 9, 9, 9};
    // With a capacity above 0 both arrays are required; offsets without sizes are refused.
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_INPUT_VARIABLES, std::uint8_t{0},
                           std::uint16_t{4}, offsets, static_cast<std::uint16_t*>(nullptr), &count),
              TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_INPUT_VARIABLES, std::uint8_t{1},
                           std::uint16_t{4}, offsets, sizes, &count),
              TARN_S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(offsets[0], 0);
    EXPECT_EQ(sizes[0], 8);
    // i1 is skipped, so i2 follows i0 directly. The 16-bit form keeps the low halves: offset
    // 0x10020 gives 0x0020 and size 0x10010 gives 0x0010.
    EXPECT_EQ(offsets[1], 0x0020);
    EXPECT_EQ(sizes[1], 0x0010);
    EXPECT_EQ(offsets[2], 9);

    std::uint32_t offsets32[3] = {9, 9, 9};
    std::uint32_t sizes32[3] = {9, 9, 9};
    std::uint32_t count32 = 0;
    // Room for two of the three inputs: the call succeeds with a count of 2 and must not touch the
    // third element. With a first argument of 0, the 1-bit i1 is included.
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_INPUT_VARIABLES_EX, std::uint8_t{0}, 2u,
                           offsets32, sizes32, &count32),
              TARN_S_OK);
    EXPECT_EQ(count32, 2u);
    EXPECT_EQ(offsets32[1], 8u);
    EXPECT_EQ(sizes32[1], 1u);
    EXPECT_EQ(offsets32[2], 9u);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_OUTPUT_VARIABLES_EX, std::uint8_t{0}, 3u,
                           offsets32, sizes32, &count32),
              TARN_S_OK);
    EXPECT_EQ(count32, 2u);
    EXPECT_EQ(offsets32[1], 16u);
    EXPECT_EQ(sizes32[0], 16u);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_OUTPUT_VARIABLES, std::uint8_t{1},
                           std::uint16_t{0}, static_cast<std::uint16_t*>(nullptr),
                           static_cast<std::uint16_t*>(nullptr), &count),
              TARN_S_OK);
    EXPECT_EQ(count, 1);
}

// The slave module's name service, as a stand-in that reports the length it is told to.
struct SlaveNames {
    std::string name = "EL1008 Term 3";
    // Lets a test have a false length reported while the name itself is still copied correctly.
    std::optional<std::uint32_t> reported; // none: the true length + 1
};

// Serves station 1001 only. The length goes in as the buffer size and comes out as the needed size
// with terminator, and it is written even when the buffer is refused.
TARN_RESULT slave_get_name(TARN_ENV*, void* context, std::uint16_t station, char* buffer,
                           std::uint32_t* length)
{
    auto& names = *static_cast<SlaveNames*>(context);
    if (station != 1001) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const auto needed = static_cast<std::uint32_t>(names.name.size() + 1);
    // Read before the next line overwrites it, since the size check below needs what the caller
    // passed in.
    const std::uint32_t size = *length;
    *length = names.reported.value_or(needed);
    if (buffer == nullptr || size < needed) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(buffer, names.name.c_str(), needed);
    return TARN_S_OK;
}

TEST_F(PivarsFind, SlaveNamesAreCutSafelyForEverySize)
{
    SlaveNames names;
    ASSERT_EQ(env_implement(master_, SVC_SLAVE_GET_NAME, slave_get_name, &names), TARN_S_OK);
    const std::string suffix = ".InfoData.State";
    const std::string whole = names.name + suffix;
    const auto name_size = static_cast<std::uint32_t>(names.name.size() + 1);
    // The slave's name is 13 characters and the suffix 15, so the whole is 28 and needs 29 bytes.
    // Size 0 is refused outright, 1 to 13 fail in the name service, 14 to 29 hold the slave's name
    // but not the composition, and 30 and 31 succeed.
    for (std::uint32_t size = 0; size <= whole.size() + 3; ++size) {
        SCOPED_TRACE(size);
        // Events collect in the harness, so without this the check for exactly one event would
        // also count those of smaller sizes.
        harness_.clear_events();
        std::vector<char> buffer(whole.size() + 8, kGuard);
        const TARN_RESULT result =
            service_call(master_, SVC_PIVARS_MAKE_SLAVE_NAME, std::uint16_t{1001}, buffer.data(),
                         size, suffix.c_str());
        for (std::size_t i = size; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kGuard) << i;
        }
        if (size == 0) {
            EXPECT_EQ(result, TARN_E_INVALID_ARGUMENTS);
        } else if (size < name_size) {
            EXPECT_EQ(result, TARN_E_BUFFER_LIMIT); // the slave service's own answer
        } else if (size <= whole.size() + 1) {
            // The composition keeps one byte in reserve: the whole name with its terminator in
            // exactly its size is refused too.
            EXPECT_EQ(result, TARN_E_BUFFER_LIMIT);
            const auto events = harness_.events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].code, TARN_EVENT_PIVARS_INVALID);
            EXPECT_EQ(events[0].p1, TARN_PIVARS_REASON_NAME);
            // The slave's name was already written when the suffix was refused, and it stays there
            // as a terminated string.
            EXPECT_STREQ(buffer.data(), names.name.c_str());
        } else {
            EXPECT_EQ(result, TARN_S_OK);
            EXPECT_STREQ(buffer.data(), whole.c_str());
        }
    }
    // The name service's refusal of an unknown station is passed on as it is.
    char small[4];
    EXPECT_EQ(service_call(master_, SVC_PIVARS_MAKE_SLAVE_NAME, std::uint16_t{7}, small, 4u, ""),
              TARN_E_INVALID_ARGUMENTS);
}

// A name service that reports a length outside the buffer it was given (0, or more than the
// size) must not make the composition write before or past the buffer.
TEST_F(PivarsFind, SlaveNameLengthsOutsideTheBufferAreNotBelieved)
{
    SlaveNames names;
    names.name = "S";
    ASSERT_EQ(env_implement(master_, SVC_SLAVE_GET_NAME, slave_get_name, &names), TARN_S_OK);
    // The service is told the buffer has 6 bytes: 0 is below any terminated name, 7 is one past
    // the size, and 0xFFFFFFFF is the largest value the type holds. The name service itself
    // succeeds each time, so the refusal comes from the composition.
    for (std::uint32_t reported : {0u, 7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(reported);
        names.reported = reported;
        std::vector<char> buffer(16, kGuard);
        // The window is bytes 4 to 9, with guard bytes on both sides, so a write just before the
        // start is caught too.
        EXPECT_EQ(service_call(master_, SVC_PIVARS_MAKE_SLAVE_NAME, std::uint16_t{1001},
                               buffer.data() + 4, 6u, "xy"),
                  TARN_E_BUFFER_LIMIT);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            if (i < 4 || i >= 10) {
                EXPECT_EQ(buffer[i], kGuard) << i;
            }
        }
        // The name service writes only bytes 4 and 5 ("S" and its terminator), so this zero in the
        // window's last byte comes from the composition, which closes the buffer itself.
        EXPECT_EQ(buffer[9], '\0');
    }
}

} // namespace

namespace {

// Name composition: text, number and slave parts in list order, a nested name-part list walked
// in place, items of other tags passed over, and a part that does not fit ending it with what
// was appended so far.
TEST_F(PivarsFind, NamesAreComposedFromTheirParts)
{
    SlaveNames names;
    names.name = "Box";
    ASSERT_EQ(env_implement(master_, SVC_SLAVE_GET_NAME, slave_get_name, &names), TARN_S_OK);
    const char first[] = "Axis";
    const char second[] = ".Pos";
    // Items are plain integers, so strings and nested arrays are passed as addresses. The arrays
    // must outlive the call.
    TARN_PI_VARIABLE_SPEC text1[] = {TARN_PI_SPEC_TAG_NAME_TEXT,
                                     reinterpret_cast<std::uintptr_t>(first), 0};
    TARN_PI_VARIABLE_SPEC number[] = {TARN_PI_SPEC_TAG_NAME_NUMBER, 3};
    TARN_PI_VARIABLE_SPEC text2[] = {TARN_PI_SPEC_TAG_NAME_TEXT,
                                     reinterpret_cast<std::uintptr_t>(second), 0};
    TARN_PI_VARIABLE_SPEC slave[] = {TARN_PI_SPEC_TAG_NAME_SLAVE, 1001};
    TARN_PI_VARIABLE_SPEC other[] = {TARN_PI_SPEC_TAG_BIT_SIZE, 8};
    TARN_PI_VARIABLE_SPEC nested[] = {TARN_PI_SPEC_LIST | TARN_PI_SPEC_TAG_NAME_TEXT,
                                      reinterpret_cast<std::uintptr_t>(number),
                                      reinterpret_cast<std::uintptr_t>(text2), 0};
    // The order here decides the name, not the order of the declarations above: the slave part
    // comes first, and the bit-size item between the texts adds nothing.
    TARN_PI_VARIABLE_SPEC list[] = {
        TARN_PI_SPEC_LIST | TARN_PI_SPEC_TAG_VARIABLE, reinterpret_cast<std::uintptr_t>(slave),
        reinterpret_cast<std::uintptr_t>(text1),       reinterpret_cast<std::uintptr_t>(other),
        reinterpret_cast<std::uintptr_t>(nested),      0};
    // The slave part uses 4, its three letters and the terminator the name service counts; the
    // others use their characters alone. From 13 that leaves 9, 5, 4 and 0. From 12 it leaves 3
    // before ".Pos", which needs 4, so the name ends at "BoxAxis3" with 3 left. From 3 even "Box"
    // is refused and nothing is used up.
    const struct {
        std::uint32_t capacity;
        TARN_RESULT result;
        const char* text;
        std::uint32_t left;
    } cases[] = {
        {40, TARN_S_OK, "BoxAxis3.Pos", 40 - 4 - 4 - 1 - 4},
        {13, TARN_S_OK, "BoxAxis3.Pos", 0},
        {12, TARN_E_BUFFER_LIMIT, "BoxAxis3", 3},
        {6, TARN_E_BUFFER_LIMIT, "Box", 2},
        {3, TARN_E_BUFFER_LIMIT, "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        // The capacity leaves out one byte for the terminator, so the guard area starts at
        // capacity + 1.
        std::vector<char> buffer(c.capacity + 1 + 8, kGuard);
        // The name must start as an empty string: for capacity 3 nothing is appended, and the
        // expected "" is this byte.
        buffer[0] = '\0';
        std::uint32_t remaining = c.capacity;
        EXPECT_EQ(pivars_spec_to_name(master_, buffer.data(), &remaining, list), c.result);
        EXPECT_STREQ(buffer.data(), c.text);
        EXPECT_EQ(remaining, c.left);
        for (std::size_t i = c.capacity + 1; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kGuard) << i;
        }
    }
}

} // namespace
