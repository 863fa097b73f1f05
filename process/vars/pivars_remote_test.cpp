// Remote clients of the process-image variables: find, get, records, names, owners and lists
// requested over loopback from a master's IO-device server, every malformed argument refused, and
// the count a peer asks a list for bounded by what one reply carries. The test's thread is the
// SYS thread that polls the server; the peer is written against the record and message formats
// (core/stream/stream_wire_test_support.h).
#include "process/vars/pivars_remote_test_support.h"
#include "process/vars/pivars_table.h"

#include <set>
#include <string>
#include <vector>

namespace {

using namespace remote_peer;

// What query_owner reports for each input; the owner, entry and filter requests are checked
// against these three values.
constexpr std::uint16_t kOwnerStation = 0x1001;
constexpr std::uint16_t kEntryIndex = 0x6000;
constexpr std::uint8_t kEntrySubindex = 3;

// Plays the part of the slave modules: it answers the owner query for the variables a test adds,
// so the owner and entry requests and the list filters have something to find. Expected values
// come from the local services or from the table itself.
class RemoteVariables : public RemotePeerTest {
protected:
    // The handler gets this fixture as its context, through which it reaches the set of inputs.
    void before_open() override
    {
        ASSERT_EQ(env_register_handler(master, SVC_PIVARS_QUERY_OWNER, query_owner, this,
                                       TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
    }

    // Inputs are PDO entries of one slave, outputs belong to none.
    static TARN_RESULT query_owner(TARN_ENV*, void* context, std::uint32_t id, std::uint16_t* owner,
                                   std::uint16_t* index, std::uint8_t* subindex,
                                   std::uint32_t* kind)
    {
        // Every output pointer may be null and is tested on its own. For a variable that is no
        // input, the owner, index and subindex are left as the caller set them and only the kind
        // is written.
        const bool entry = static_cast<RemoteVariables*>(context)->inputs.contains(id);
        if (entry && owner != nullptr) {
            *owner = kOwnerStation;
        }
        if (entry && index != nullptr) {
            *index = kEntryIndex;
        }
        if (entry && subindex != nullptr) {
            *subindex = kEntrySubindex;
        }
        if (kind != nullptr) {
            *kind = entry ? TARN_PIVARS_OWNER_PDO_ENTRY : TARN_PIVARS_OWNER_NONE;
        }
        return TARN_S_OK;
    }

    // Registers a variable and returns its id, which needs a second call because the add service
    // hands none back. Inputs are remembered for query_owner, so a variable added past this helper
    // would be reported as having no owner.
    std::uint32_t add(const std::string& name, std::uint8_t direction, std::uint32_t bit_offset,
                      std::uint32_t bit_size = 8)
    {
        EXPECT_EQ(service_call(master, SVC_PIVARS_ADD, name.c_str(), direction,
                               TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, bit_size, bit_offset),
                  TARN_S_OK);
        std::uint32_t id = 0;
        EXPECT_EQ(service_call(master, SVC_PIVARS_FIND, name.c_str(), &id), TARN_S_OK);
        if (direction == TARN_PI_VARIABLE_INPUT) {
            inputs.insert(id);
        }
        return id;
    }

    // The variable id an object id of a reply stands for.
    std::uint32_t variable_of(std::uint32_t object_id)
    {
        void* object = nullptr;
        EXPECT_EQ(service_call(sys, SVC_IODEV_LOOKUP_OBJECT, object_id, &object), TARN_S_OK);
        // The object table holds the variable id itself in the pointer, not an address, so it is
        // cast back and must not be dereferenced.
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object));
    }
    // Translates the values from index from up to but not including to, which lets callers skip
    // the change counter in front and a count at the end. Each value in that range must be a u32.
    std::vector<std::uint32_t> variables_of(const std::vector<Bytes>& values, std::size_t from,
                                            std::size_t to)
    {
        std::vector<std::uint32_t> ids;
        for (std::size_t i = from; i < to && i < values.size(); ++i) {
            ids.push_back(variable_of(wire::get_u32(values[i].data())));
        }
        return ids;
    }

    // The local list with the same arguments.
    std::vector<std::uint32_t> local_list(std::uint32_t flags)
    {
        // The first call passes no array and only learns the count. The second is skipped for an
        // empty list, because an array with a count of 0 is refused with 0x8002.
        std::uint32_t count = 0;
        EXPECT_EQ(service_call(master, SVC_PIVARS_LIST, static_cast<std::uint32_t*>(nullptr),
                               &count, flags),
                  TARN_S_OK);
        std::vector<std::uint32_t> ids(count);
        if (count != 0) {
            EXPECT_EQ(service_call(master, SVC_PIVARS_LIST, ids.data(), &count, flags), TARN_S_OK);
        }
        return ids;
    }

    std::uint32_t change_counter()
    {
        // Reads the counter from the table through the module's context, so a reply is compared
        // with the source and not with another service.
        void* context = nullptr;
        service_call(master, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_PIVARS, &context);
        return pivars_table_change_counter(context);
    }

    // Ids of the variables added as inputs; query_owner reads it whenever a service asks for an
    // owner.
    std::set<std::uint32_t> inputs;
};

// Follows one object id from the find request through every request that takes one. A second
// variable with another direction, size and offset is in the table, so a handler answering for the
// wrong one would be noticed.
TEST_F(RemoteVariables, FoundVariablesComeBackAsObjectIdsThatEveryRecordRequestTakes)
{
    add("Out.Valve", TARN_PI_VARIABLE_OUTPUT, 8);
    const std::uint32_t id = add("In.Temperature", TARN_PI_VARIABLE_INPUT, 24, 16);

    const Answer found =
        call(SVC_PIVARS_FIND_REQUEST.id,
             {Bytes{'I', 'n', '.', 'T', 'e', 'm', 'p', 'e', 'r', 'a', 't', 'u', 'r', 'e'}});
    ASSERT_EQ(found.result, TARN_S_OK);
    ASSERT_EQ(found.values.size(), 2u);
    EXPECT_EQ(found.u32(0), change_counter());
    const std::uint32_t object_id = found.u32(1);
    EXPECT_EQ(variable_of(object_id), id);

    // The same variable by number, with a terminator in the name: the same object id.
    const Answer got = call_u32(SVC_PIVARS_GET_REQUEST.id, {id - TARN_PI_VARIABLE_ID_OFFSET});
    ASSERT_EQ(got.result, TARN_S_OK);
    EXPECT_EQ(got.u32(1), object_id);
    const Answer terminated =
        call(SVC_PIVARS_FIND_REQUEST.id,
             {Bytes{'I', 'n', '.', 'T', 'e', 'm', 'p', 'e', 'r', 'a', 't', 'u', 'r', 'e', 0}});
    EXPECT_EQ(terminated.u32(1), object_id);

    // Both record requests answer the same four values: direction, data type, bit size and bit
    // offset, here 16 and 24 as passed to add.
    for (std::uint32_t service :
         {SVC_PIVARS_GET_INFO_REQUEST.id, SVC_PIVARS_GET_INFO_EX_REQUEST.id}) {
        const Answer info = call_u32(service, {object_id});
        ASSERT_EQ(info.result, TARN_S_OK) << std::hex << service;
        ASSERT_EQ(info.values.size(), 4u);
        EXPECT_EQ(info.u32(0), TARN_PI_VARIABLE_INPUT);
        EXPECT_EQ(info.u32(1), std::uint32_t{TARN_DATA_TYPE_BYTE});
        EXPECT_EQ(info.u32(2), 16u);
        EXPECT_EQ(info.u32(3), 24u);
    }

    // The owner and the entry come from query_owner, so these replies show that the handlers pass
    // its answers on.
    const Answer owner = call_u32(SVC_PIVARS_GET_OWNER_REQUEST.id, {object_id});
    ASSERT_EQ(owner.result, TARN_S_OK);
    EXPECT_EQ(owner.u32(0), kOwnerStation);
    const Answer entry = call_u32(SVC_PIVARS_GET_ENTRY_INFO_REQUEST.id, {object_id});
    ASSERT_EQ(entry.result, TARN_S_OK);
    EXPECT_EQ(entry.u32(0), kEntryIndex);
    EXPECT_EQ(entry.u32(1), kEntrySubindex);

    // Differs from the stored name in the case of its first letter and is shorter; names must
    // match whole and byte for byte, so neither a prefix nor another case is found.
    const Answer missing = call(SVC_PIVARS_FIND_REQUEST.id, {Bytes{'i', 'n', '.', 'T'}});
    EXPECT_EQ(missing.result, TARN_E_INVALID_ARGUMENTS);
    // An id well past the one handed out stands for no object, and the request is refused.
    const Answer unknown = call_u32(SVC_PIVARS_GET_INFO_REQUEST.id, {object_id + 100});
    EXPECT_EQ(unknown.result, TARN_E_INVALID_ARGUMENTS);
}

// The name field of the reply always has the length the peer asked for, whether or not the name
// fits, and the length the name needs follows it. A peer can thus ask with 0, read 15 and ask
// again.
TEST_F(RemoteVariables, ANameComesInAFieldOfTheRequestedLength)
{
    add("In.Temperature", TARN_PI_VARIABLE_INPUT, 0); // 14 characters
    const std::uint32_t object_id =
        call(SVC_PIVARS_FIND_REQUEST.id,
             {Bytes{'I', 'n', '.', 'T', 'e', 'm', 'p', 'e', 'r', 'a', 't', 'u', 'r', 'e'}})
            .u32(1);
    struct Case {
        std::uint32_t field;
        TARN_RESULT result;
        bool copied;
    };
    // 14 characters and a terminator need 15 bytes: 15 just fits, 300 leaves a long tail, 14 would
    // hold the characters but not the terminator, and 0 gives an empty field.
    for (const Case& c :
         {Case{15, TARN_S_OK, true}, Case{300, TARN_S_OK, true},
          Case{14, TARN_E_BUFFER_LIMIT, false}, Case{0, TARN_E_BUFFER_LIMIT, false}}) {
        const Answer name = call_u32(SVC_PIVARS_GET_NAME_REQUEST.id, {object_id, c.field});
        EXPECT_EQ(name.result, c.result) << c.field;
        // Unlike the refusals of malformed requests, this error still carries both values, so the
        // peer learns the needed length.
        ASSERT_EQ(name.values.size(), 2u) << c.field;
        ASSERT_EQ(name.values[0].size(), c.field);
        EXPECT_EQ(name.u32(1), 15u) << "the length the name needs, " << c.field;
        const std::string text(name.values[0].begin(), name.values[0].end());
        // c_str ends the comparison at the first terminator, which leaves the zero padding out of
        // it.
        EXPECT_EQ(text.c_str() == std::string("In.Temperature"), c.copied) << c.field;
        // After a copied name the bytes from 15 on must be zero; without a copy the whole field
        // must be, so no part of the name is left in a field too short for it.
        EXPECT_EQ(text.find_first_not_of('\0', c.copied ? 15 : 0), std::string::npos) << c.field;
    }
}

// Takes the local list as the reference for each flag value, then checks the remote list and both
// filters against it in content and order.
TEST_F(RemoteVariables, ListsAnswerWhatTheLocalListsAnswer)
{
    // Var0, Var2 and Var4 are inputs and the others outputs, so each direction and each owner kind
    // has members to be told apart.
    for (std::uint32_t i = 0; i < 6; ++i) {
        add("Var" + std::to_string(i),
            i % 2 == 0 ? TARN_PI_VARIABLE_INPUT : TARN_PI_VARIABLE_OUTPUT, 8 * i);
    }
    // No flag, inputs, outputs, the PDO entry kind, the kind without owner, and both kinds
    // together. As query_owner answers, 4 selects the inputs and 8 the outputs.
    for (std::uint32_t flags : {0u, 1u, 2u, 4u, 8u, 12u}) {
        const std::vector<std::uint32_t> local = local_list(flags);
        const auto n = static_cast<std::uint32_t>(local.size());

        // The leading 1 asks for the number alone; the reply is then the change counter and that
        // number.
        const Answer counted = call_u32(SVC_PIVARS_LIST_REQUEST.id, {1, 0, flags});
        ASSERT_EQ(counted.result, TARN_S_OK) << flags;
        ASSERT_EQ(counted.values.size(), 2u);
        EXPECT_EQ(counted.u32(0), change_counter());
        EXPECT_EQ(counted.u32(1), n) << flags;

        if (n != 0) {
            const Answer listed = call_u32(SVC_PIVARS_LIST_REQUEST.id, {0, n, flags});
            ASSERT_EQ(listed.result, TARN_S_OK) << flags;
            EXPECT_EQ(variables_of(listed.values, 1, listed.values.size()), local) << flags;
            // Fewer than there are: the first ones.
            const Answer first = call_u32(SVC_PIVARS_LIST_REQUEST.id, {0, 1, flags});
            EXPECT_EQ(variables_of(first.values, 1, first.values.size()),
                      std::vector<std::uint32_t>{local[0]})
                << flags;
        }

        // Only inputs have an owner and an entry here, so what either filter should return is the
        // local list narrowed to them, in the same order. For flags 2 and 8 that is nothing.
        std::vector<std::uint32_t> entries;
        for (std::uint32_t id : local) {
            if (inputs.contains(id)) {
                entries.push_back(id);
            }
        }
        const std::uint32_t requests[] = {SVC_PIVARS_LIST_FILTER_SLAVE_REQUEST.id,
                                          SVC_PIVARS_LIST_FILTER_ENTRY_REQUEST.id};
        for (std::uint32_t service : requests) {
            const bool slave = service == SVC_PIVARS_LIST_FILTER_SLAVE_REQUEST.id;
            // Both filters take the count first and the flags last; only the key between them
            // differs, one station or an index with its subindex.
            auto filter = [&](std::uint32_t count) {
                return slave ? call_u32(service, {count, kOwnerStation, flags})
                             : call_u32(service, {count, kEntryIndex, kEntrySubindex, flags});
            };
            const Answer count = filter(0);
            ASSERT_EQ(count.result, TARN_S_OK);
            ASSERT_EQ(count.values.size(), 2u);
            EXPECT_EQ(count.u32(1), entries.size()) << flags << " " << slave;
            // 16 is more than the variables added, so nothing is cut off.
            const Answer ids = filter(16);
            ASSERT_EQ(ids.result, TARN_S_OK);
            // The ids stand between the change counter and the count, so three matches give five
            // values, and no match still gives two.
            ASSERT_EQ(ids.values.size(), entries.size() + 2);
            EXPECT_EQ(variables_of(ids.values, 1, ids.values.size() - 1), entries);
            EXPECT_EQ(ids.u32(ids.values.size() - 1), entries.size());
        }
    }
}

// The count comes from the peer: a list is never sized from it beyond what one reply carries.
TEST_F(RemoteVariables, APeersCountIsBoundedByWhatOneReplyCarries)
{
    // More variables than one reply has room for, so it is the reply and not the table that ends
    // the lists below.
    for (std::uint32_t i = 0; i < 1500; ++i) {
        add("In" + std::to_string(i), TARN_PI_VARIABLE_INPUT, 8 * i);
    }
    const std::vector<std::uint32_t> local = local_list(0);
    ASSERT_GE(local.size(), 1500u);
    // A message of w u32 values takes 12 + 8 * w bytes of the 8,184 that one record carries.
    constexpr std::size_t kValues = (8184 - 12) / 8;
    // Each count is above what the table holds. Times four bytes, 0x40000001 wraps to 4 in 32
    // bits, and 0x10000 is one more than the longest list allowed, so a size computed from either
    // without a limit would come out wrong.
    for (std::uint32_t requested : {0xFFFFFFFFu, 0x40000001u, 0x10000u, 5000u}) {
        const Answer listed = call_u32(SVC_PIVARS_LIST_REQUEST.id, {0, requested, 0});
        ASSERT_EQ(listed.result, TARN_S_OK) << std::hex << requested << " " << listed.values.size();
        ASSERT_EQ(listed.values.size(), kValues);
        // (8184 - 12) / 8 gives 1021 values; one is the change counter, which leaves the first
        // 1020 ids.
        EXPECT_EQ(variables_of(listed.values, 1, kValues),
                  std::vector<std::uint32_t>(local.begin(), local.begin() + kValues - 1));

        const Answer entries = call_u32(SVC_PIVARS_LIST_FILTER_ENTRY_REQUEST.id,
                                        {requested, kEntryIndex, kEntrySubindex, 0});
        ASSERT_EQ(entries.result, TARN_S_OK) << std::hex << requested;
        ASSERT_EQ(entries.values.size(), kValues);
        // A filter's reply also spends a value on the count, so it carries 1019 ids, and the count
        // states the ids sent, not all that match.
        EXPECT_EQ(entries.u32(kValues - 1), kValues - 2);
    }
    // With the leading 1 no ids are sent, so the limit of a reply does not apply and the count
    // asked for has no effect.
    const Answer counted = call_u32(SVC_PIVARS_LIST_REQUEST.id, {1, 0xFFFFFFFFu, 0});
    EXPECT_EQ(counted.u32(1), local.size()) << "a count-only list counts them all";
}

// Sends one bad request after another over the same connection, so each refusal must also leave
// the server able to answer the next.
TEST_F(RemoteVariables, MalformedArgumentsAreRefused)
{
    add("In.A", TARN_PI_VARIABLE_INPUT, 0);
    const std::uint32_t object_id =
        call(SVC_PIVARS_FIND_REQUEST.id, {Bytes{'I', 'n', '.', 'A'}}).u32(1);
    const Bytes one = u32_bytes(1);
    const Bytes zero = u32_bytes(0);
    const Bytes object = u32_bytes(object_id);
    struct Case {
        const char* what;
        std::uint32_t service;
        std::vector<Bytes> values;
        TARN_RESULT result;
    };
    // Each case breaks one rule and keeps its other values acceptable, so the result can come from
    // that rule alone. The numbers out of range are the first ones beyond: 0x10000 for 16 bits and
    // 0x100 for 8.
    const Case cases[] = {
        {"get without its number", SVC_PIVARS_GET_REQUEST.id, {}, TARN_E_INVALID_ARGUMENTS},
        {"get with two values", SVC_PIVARS_GET_REQUEST.id, {zero, zero}, TARN_E_INVALID_ARGUMENTS},
        {"get with a short number",
         SVC_PIVARS_GET_REQUEST.id,
         {Bytes{0, 0}},
         TARN_E_INVALID_ARGUMENTS},
        {"find without a name", SVC_PIVARS_FIND_REQUEST.id, {}, TARN_E_INVALID_ARGUMENTS},
        {"find with a terminator inside",
         SVC_PIVARS_FIND_REQUEST.id,
         {Bytes{'I', 'n', 0, '.', 'A'}},
         TARN_E_INVALID_ARGUMENTS},
        {"find with a name longer than any",
         SVC_PIVARS_FIND_REQUEST.id,
         {Bytes(300, 'x')},
         TARN_E_BUFFER_LIMIT},
        {"info without its id", SVC_PIVARS_GET_INFO_REQUEST.id, {}, TARN_E_INVALID_ARGUMENTS},
        {"name without its length",
         SVC_PIVARS_GET_NAME_REQUEST.id,
         {object},
         TARN_E_INVALID_ARGUMENTS},
        {"name longer than a reply",
         SVC_PIVARS_GET_NAME_REQUEST.id,
         {object, u32_bytes(0xFFFFFFF0u)},
         TARN_E_BUFFER_LIMIT},
        {"list with a count-only value of 2",
         SVC_PIVARS_LIST_REQUEST.id,
         {u32_bytes(2), one, zero},
         TARN_E_INVALID_ARGUMENTS},
        {"list without its flags",
         SVC_PIVARS_LIST_REQUEST.id,
         {zero, one},
         TARN_E_INVALID_ARGUMENTS},
        {"slave filter with a station beyond 16 bits",
         SVC_PIVARS_LIST_FILTER_SLAVE_REQUEST.id,
         {one, u32_bytes(0x10000), zero},
         TARN_E_INVALID_ARGUMENTS},
        {"entry filter with an index beyond 16 bits",
         SVC_PIVARS_LIST_FILTER_ENTRY_REQUEST.id,
         {one, u32_bytes(0x10000), zero, zero},
         TARN_E_INVALID_ARGUMENTS},
        {"entry filter with a subindex beyond 8 bits",
         SVC_PIVARS_LIST_FILTER_ENTRY_REQUEST.id,
         {one, zero, u32_bytes(0x100), zero},
         TARN_E_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases) {
        const Answer answer = call(c.service, c.values);
        EXPECT_EQ(answer.result, c.result) << c.what;
        // A reply that could not be parsed would be empty too, but the result check above fails
        // for it.
        EXPECT_TRUE(answer.values.empty()) << c.what << ": the error reply carries no values";
    }
    // A message whose offsets lie outside it never reaches a handler's values.
    Bytes broken = message(SVC_PIVARS_GET_REQUEST.id, {zero});
    // The message is 20 bytes long: 16 of header and one 4-byte value. Byte 12 begins that value's
    // end offset, which becomes at least 255 and so lies outside even the 24 bytes there are now.
    wire::put_u32(broken, 0); // appended bytes do not mend the offsets below
    broken[12] = 0xFF;
    // call would build a well-formed message, so this record is numbered and sent by hand.
    ++sequence;
    ASSERT_TRUE(client->send_bytes(wire::data_record(client_id, sequence, broken)));
    Record record;
    ASSERT_TRUE(poll_until_record(&record));
    EXPECT_EQ(parse(record.payload).value_or(Answer{}).result, TARN_E_INVALID_ARGUMENTS);
}

} // namespace
