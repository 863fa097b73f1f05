// SDO information and slave object dictionaries on a master of the whole library against a
// simulated drive whose small mailboxes split every answer into fragments: the raw requests and
// their extractors, a whole dictionary read (index list, object and entry descriptions, a name
// longer than a mailbox), complete access through the prepared images with value access, and
// dictionaries that go with their configuration.
//
// The slaves are brought to PRE-OP with bare datagrams and the transition module's events raised
// by the test (lib/tarncore/mailbox_test_support.h); the CoE module serves the exchanges.
#include "lib/tarncore/coe_test_support.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/coe/coe_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_sync.h"
#include "tarn/tarn_syncobj.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using mailbox_test::Bytes;
using mailbox_test::SlaveMailbox;

constexpr std::uint16_t kSlave = 1; // configuration index of the drive
constexpr std::uint16_t kStation = 1002;
// Mailboxes of 32 bytes: 20 bytes of data per SDO-information fragment.
constexpr SlaveMailbox kDrive = {1, kStation, 0x1000, 32, 0x1200, 32};
constexpr std::uint8_t kFprd = 4;
constexpr std::uint8_t kFpwr = 5;

// A name of 150 characters: eight fragments of an object description.
const std::string kLongName = [] {
    std::string name;
    for (int i = 0; name.size() < 150; ++i) {
        name += "Long name part " + std::to_string(i) + ". ";
    }
    name.resize(150);
    return name;
}();

std::string segment()
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="dictionary">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="32" In="32" OutStart="0x1000" InStart="0x1200"/>
    <Object Index="0x2000" Name=")" +
           kLongName + R"(" Type="UDINT" Entries="3" Default="78563412"/>
    <Object Index="0x2001" Name="Switches" Type="BOOL" Entries="3"/>
    <Object Index="0x2002" Name="Fixed" Type="USINT" Entries="2" Access="ro" Default="2A"/>
  </Slave>
</Segment>
)";
}

std::string eni()
{
    return mailbox_test::coupler_and_drive_eni("OD", kDrive, "<PollTime>1</PollTime>",
                                               "<Protocol>CoE</Protocol>");
}

class Dictionary : public coe_test::CoeSegment {
protected:
    std::string description() override { return segment(); }
    std::string master_section() override { return coe_test::kGenerousFrameBounds; }

    void SetUp() override
    {
        coe_test::CoeSegment::SetUp();
        go_preop();
    }

    void go_preop()
    {
        ASSERT_EQ(load_eni(eni()), TARN_S_OK);
        ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
        announce(kStation, 1, 2);
    }

    TARN_HANDLE master() { return master_.handle(); }

    // Runs one of the asynchronous gets on an event of its own: the call's immediate result, and
    // with 7 the block's result after the wait.
    template <typename Call, typename Start> TARN_RESULT get(Call& call, Start start)
    {
        call.event = TarnCreateEvent();
        EXPECT_NE(call.event, nullptr);
        const TARN_RESULT started = start(&call);
        TARN_RESULT result = started;
        if (started == TARN_S_PENDING) {
            EXPECT_EQ(TarnWaitEvent(call.event, 20000), TARN_S_OK);
            result = call.result;
        }
        if (started == TARN_S_PENDING) {
            EXPECT_EQ(TarnDestroyEvent(call.event), TARN_S_OK);
        } else {
            (void)TarnDestroyEvent(call.event); // never armed: it stays with the library
        }
        return result;
    }

    TARN_RESULT indexes(TARN_COE_OD* od)
    {
        TARN_COE_OD_INDEXES_CALL call{};
        call.od = od;
        return get(call, [&](TARN_COE_OD_INDEXES_CALL* c) {
            return TarnSlaveODGetObjectsIndexes(master(), kSlave, c);
        });
    }
    TARN_RESULT describe(TARN_COE_OD* od, std::uint16_t index, TARN_COE_OD_OBJECT** object)
    {
        TARN_COE_OD_DESCRIPTION_CALL call{};
        call.index = index;
        const TARN_RESULT result = get(call, [&](TARN_COE_OD_DESCRIPTION_CALL* c) {
            return TarnSlaveODGetDescription(master(), kSlave, od, c);
        });
        *object = call.object;
        return result;
    }
    // *started gets the call's own answer (0 when the entry was known).
    TARN_RESULT entry(TARN_COE_OD* od, std::uint16_t index, std::uint8_t subindex,
                      TARN_COE_OD_ENTRY** out, TARN_RESULT* started = nullptr)
    {
        TARN_COE_OD_ENTRY_CALL call{};
        call.index = index;
        call.subindex = subindex;
        call.value_info = 0xFF;
        TARN_RESULT first = 0;
        const TARN_RESULT result = get(call, [&](TARN_COE_OD_ENTRY_CALL* c) {
            first = TarnSlaveODGetEntryDescription(master(), kSlave, od, c);
            return first;
        });
        if (started != nullptr) {
            *started = first;
        }
        *out = call.entry;
        return result;
    }

    // Runs a raw request to its end on the queue; its answer data (or error data) and result.
    Bytes run(TARN_HANDLE queue, TARN_HANDLE request, TARN_RESULT* result)
    {
        std::uint32_t taken = 0;
        EXPECT_EQ(TarnMailboxRequestWrite(request, nullptr, 0, 1, &taken), TARN_S_PENDING);
        std::uint32_t flags = 0;
        std::uint32_t state = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((flags & TARN_MAILBOX_REQUEST_FINISHED) == 0 &&
               std::chrono::steady_clock::now() < limit) {
            std::uintptr_t word = 0;
            TarnSyncQueueWait(queue, 100, &word);
            EXPECT_EQ(TarnMailboxRequestGetStatus(request, &flags, &state), TARN_S_OK);
        }
        Bytes answer;
        std::uint8_t buffer[256];
        std::uint32_t read = 0;
        const bool error_data = (flags & TARN_MAILBOX_REQUEST_ERROR_DATA) != 0;
        do {
            *result = error_data
                          ? TarnMailboxRequestReadErrorData(request, buffer, sizeof(buffer), &read)
                          : TarnMailboxRequestRead(request, buffer, sizeof(buffer), &read);
            answer.insert(answer.end(), buffer, buffer + read);
        } while (*result == TARN_S_NO_MORE_ITEMS && read != 0);
        if (error_data) {
            *result = TARN_E_MBX_ERROR_DATA; // the answer was an error: its data are the code
        }
        EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
        return answer;
    }

    // A plain SDO upload of an entry, as a 32-bit value.
    std::uint32_t upload(std::uint16_t index, std::uint8_t subindex)
    {
        TARN_HANDLE queue = 0;
        EXPECT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
        TARN_HANDLE request = 0;
        EXPECT_EQ(TarnMailboxCoESDOUploadRequestCreate(master(), kStation, index, subindex, queue,
                                                       &request),
                  TARN_S_OK);
        TARN_RESULT result = 0;
        const Bytes answer = run(queue, request, &result);
        EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
        EXPECT_EQ(result, TARN_S_OK);
        // The answer holds the object's bytes.
        EXPECT_EQ(answer.size(), 4u);
        return answer.size() == 4 ? std::uint32_t{answer[0]} | std::uint32_t{answer[1]} << 8 |
                                        std::uint32_t{answer[2]} << 16 |
                                        std::uint32_t{answer[3]} << 24
                                  : 0;
    }
};

// The raw requests of every kind, their answers in fragments, and the extractors over them.
TEST_F(Dictionary, RawRequestsAnswerInFragmentsThatTheExtractorsRead)
{
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    TARN_HANDLE request = 0;
    EXPECT_EQ(TarnMailboxCoEODListRequestCreate(master(), kStation, 1, 0, &request), 0x8047u)
        << "no queue";
    EXPECT_EQ(TarnMailboxCoEObjDescRequestCreate(master(), kStation, 0x2000, queue, nullptr),
              TARN_E_INVALID_POINTER);

    // The list of all objects: long enough for several fragments.
    ASSERT_EQ(TarnMailboxCoEODListRequestCreate(master(), kStation, 1, queue, &request), TARN_S_OK);
    TARN_RESULT result = 0;
    const Bytes list = run(queue, request, &result);
    ASSERT_EQ(result, TARN_S_OK);
    std::uint32_t count = 0;
    ASSERT_EQ(TarnMailboxCoEODListResponseExtractIndexes(master(), list.data(),
                                                         static_cast<std::uint32_t>(list.size()),
                                                         nullptr, 0, &count),
              TARN_S_OK);
    ASSERT_GT(list.size(), 20u) << "more than one fragment";
    std::vector<std::uint16_t> all(count);
    ASSERT_EQ(TarnMailboxCoEODListResponseExtractIndexes(master(), list.data(),
                                                         static_cast<std::uint32_t>(list.size()),
                                                         all.data(), count, nullptr),
              TARN_S_OK);
    for (const int index : {0x1000, 0x1018, 0x2000, 0x2001, 0x2002}) {
        EXPECT_NE(std::find(all.begin(), all.end(), static_cast<std::uint16_t>(index)), all.end())
            << std::hex << index;
    }

    // The object description with its long name.
    ASSERT_EQ(TarnMailboxCoEObjDescRequestCreate(master(), kStation, 0x2000, queue, &request),
              TARN_S_OK);
    const Bytes object = run(queue, request, &result);
    ASSERT_EQ(result, TARN_S_OK);
    const auto object_length = static_cast<std::uint32_t>(object.size());
    std::uint8_t max_subindex = 0;
    std::uint8_t code = 0;
    std::uint16_t type = 0;
    EXPECT_EQ(TarnMailboxCoEObjDescResponseExtractMaxSubindex(master(), object.data(),
                                                              object_length, &max_subindex),
              TARN_S_OK);
    EXPECT_EQ(max_subindex, 3);
    EXPECT_EQ(TarnMailboxCoEObjDescResponseExtractObjectCode(master(), object.data(),
                                                             object_length, &code),
              TARN_S_OK);
    EXPECT_EQ(code, 8) << "an ARRAY";
    EXPECT_EQ(TarnMailboxCoEObjDescResponseExtractDataType(master(), object.data(), object_length,
                                                           &type),
              TARN_S_OK);
    EXPECT_EQ(type, 7) << "UDINT";
    std::vector<char> name(kLongName.size() + 1);
    std::uint32_t name_length = 0;
    EXPECT_EQ(TarnMailboxCoEObjDescResponseExtractName(master(), object.data(), object_length,
                                                       name.data(),
                                                       static_cast<std::uint32_t>(name.size()),
                                                       &name_length),
              TARN_S_OK);
    EXPECT_EQ(std::string(name.data()), kLongName);
    EXPECT_EQ(name_length, kLongName.size() + 1);

    // An entry description with the default value.
    ASSERT_EQ(TarnMailboxCoEEntryDescRequestCreate(master(), kStation, 0x2000, 2, 0x10, queue,
                                                   &request),
              TARN_S_OK);
    const Bytes described = run(queue, request, &result);
    ASSERT_EQ(result, TARN_S_OK);
    const auto described_length = static_cast<std::uint32_t>(described.size());
    std::uint16_t bits = 0;
    std::uint8_t value[4] = {};
    EXPECT_EQ(TarnMailboxCoEEntryDescResponseExtractBitLength(master(), described.data(),
                                                              described_length, &bits),
              TARN_S_OK);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(TarnMailboxCoEEntryDescResponseExtractDefValue(master(), described.data(),
                                                             described_length, value, 4),
              TARN_S_OK);
    EXPECT_EQ(Bytes(value, value + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));

    // An object that is not there: an SDO Info Error, its code read from the error data.
    ASSERT_EQ(TarnMailboxCoEObjDescRequestCreate(master(), kStation, 0x2FFF, queue, &request),
              TARN_S_OK);
    const Bytes error = run(queue, request, &result);
    EXPECT_EQ(result, TARN_E_MBX_ERROR_DATA);
    std::uint32_t abort = 0;
    EXPECT_EQ(TarnMailboxCoEResponseExtractAbortCode(
                  master(), error.data(), static_cast<std::uint32_t>(error.size()), &abort),
              TARN_S_OK);
    EXPECT_EQ(abort, 0x06020000u);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

TEST_F(Dictionary, TheRequestCreatesTraceTheirArgumentsAndResult)
{
    struct Case {
        TARN_EVENT event;
        const char* text;
    };
    const Case cases[] = {
        {{TARN_EVT_COE_API_OD_LIST_CREATE, 1002, 1, 0},
         "Mailbox CoE OD List request create, slave 1002 listtype 1, return code 0x0000"},
        {{TARN_EVT_COE_API_OBJ_DESC_CREATE, 1002, 0x1018, 0x8001},
         "Mailbox CoE Object Description request create, slave 1002 index 4120, return code "
         "0x8001"},
        {{TARN_EVT_COE_API_ENTRY_DESC_CREATE, 7, 0x10026040, 0},
         "Mailbox CoE Entry Description request create, slave 7 index 24640 subindex 2 valueinfo "
         "16, return code 0x0000"},
    };
    for (const Case& c : cases) {
        char buffer[200] = {};
        std::uint32_t length = 0;
        service_call_or_chain(master_.master_env(), SVC_EVENTHANDLER_FORMAT_MESSAGE, &c.event,
                              buffer, static_cast<std::uint32_t>(sizeof(buffer)), &length);
        EXPECT_EQ(std::string(buffer, length), c.text);
    }
}

// Every object of the list described, every entry of the test objects too; a second get of a
// known entry answers at once with the same record.
TEST_F(Dictionary, AWholeDictionaryIsRead)
{
    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    TARN_COE_OD_INDEXES_CALL no_event{};
    no_event.od = od;
    EXPECT_EQ(TarnSlaveODGetObjectsIndexes(master(), kSlave, &no_event), TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(indexes(od), TARN_S_OK);
    ASSERT_GE(od->count, 5u);
    std::uint16_t* end = od->indexes + od->count;
    ASSERT_NE(std::find(od->indexes, end, std::uint16_t{0x2000}), end);

    for (std::uint16_t i = 0; i < od->count; ++i) {
        const std::uint16_t index = od->indexes[i];
        TARN_COE_OD_OBJECT* object = nullptr;
        ASSERT_EQ(describe(od, index, &object), TARN_S_OK) << std::hex << index;
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(od->objects[i], object);
        EXPECT_NE(object->name, nullptr);
    }
    TARN_COE_OD_OBJECT* array = nullptr;
    ASSERT_EQ(describe(od, 0x2000, &array), TARN_S_OK);
    EXPECT_EQ(std::string(array->name), kLongName);
    EXPECT_EQ(array->max_subindex, 3);

    for (std::uint8_t s = 0; s <= 3; ++s) {
        TARN_COE_OD_ENTRY* e = nullptr;
        ASSERT_EQ(entry(od, 0x2000, s, &e), TARN_S_OK) << int{s};
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->description, nullptr);
        if (s != 0) {
            EXPECT_EQ(e->bit_length, 32);
            EXPECT_EQ(e->data_type, 7);
            ASSERT_NE(e->default_value, nullptr) << "the sim gives the default";
            EXPECT_EQ(Bytes(e->default_value, e->default_value + 4),
                      (Bytes{0x78, 0x56, 0x34, 0x12}));
            EXPECT_EQ(e->minimum_value, nullptr);
        }
    }
    EXPECT_EQ(array->entry_slots, 4);
    EXPECT_EQ(array->last_subindex, 3);

    TARN_COE_OD_ENTRY* first = array->entries[2];
    TARN_COE_OD_ENTRY* again = nullptr;
    TARN_RESULT started = 0;
    ASSERT_EQ(entry(od, 0x2000, 2, &again, &started), TARN_S_OK);
    EXPECT_EQ(started, TARN_S_OK) << "known: no transfer";
    EXPECT_EQ(again, first);

    // A later description of the same object updates the record where it is.
    TARN_COE_OD_OBJECT* described_again = nullptr;
    ASSERT_EQ(describe(od, 0x2000, &described_again), TARN_S_OK);
    EXPECT_EQ(described_again, array);
    EXPECT_EQ(array->entries[2], first);

    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_S_OK);
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_E_INVALID_ARGUMENTS) << "gone";
}

TEST_F(Dictionary, EntriesOfObjectsNotDescribedAndOfMissingObjectsFail)
{
    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    ASSERT_EQ(indexes(od), TARN_S_OK);
    TARN_COE_OD_ENTRY* e = nullptr;
    TARN_RESULT started = 0;
    EXPECT_EQ(entry(od, 0x2000, 1, &e, &started), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(started, TARN_S_PENDING) << "the request went out";
    TARN_COE_OD_OBJECT* object = nullptr;
    EXPECT_EQ(describe(od, 0x2FFF, &object), TARN_E_COE_SDO_INFO_ERROR);
    EXPECT_EQ(object, nullptr);
    TARN_COE_OD* none = nullptr;
    EXPECT_NE(TarnSlaveODCreateObject(master(), 0, 1, &none), TARN_S_OK) << "the coupler has no CoE";
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_S_OK);
}

// The busy word belongs to the application: while it is non-zero a destroy only marks the
// dictionary (bit 15), which stays usable; once cleared, a destroy frees it.
TEST_F(Dictionary, ADestroyOfABusyDictionaryOnlyMarksIt)
{
    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    od->busy = 1;
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_S_OK);
    EXPECT_EQ(od->busy, 0x8001);
    ASSERT_EQ(indexes(od), TARN_S_OK) << "still in use";
    EXPECT_GE(od->count, 5u);
    od->busy = 0;
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_S_OK);
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_E_INVALID_ARGUMENTS) << "gone";
}

TEST_F(Dictionary, AMasterHoldsAtMostTwoHundredDictionaries)
{
    std::vector<TARN_COE_OD*> made;
    TARN_COE_OD* od = nullptr;
    while (made.size() < 300 && TarnSlaveODCreateObject(master(), kSlave, 1, &od) == TARN_S_OK) {
        made.push_back(od);
    }
    EXPECT_EQ(made.size(), 200u);
    EXPECT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_E_NO_MEMORY);
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), made[7]), TARN_S_OK);
    EXPECT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    // The rest go with the master.
}

// Complete access through the prepared images: an array of 32-bit entries and one of bits.
TEST_F(Dictionary, PreparedObjectsMoveWholeImagesAndTheirValues)
{
    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    EXPECT_EQ(TarnMasterODObjectCAUploadRequest(master(), od, 0x2000), TARN_E_INVALID_ARGUMENTS)
        << "not prepared";
    std::uint8_t max_subindex = 0;
    wire_.clear();
    ASSERT_EQ(TarnMasterODPrepareObjectForCA(master(), od, 0x2000, &max_subindex), TARN_S_OK);
    EXPECT_EQ(max_subindex, 3);
    // The entry descriptions ask for what the layout needs (value info 0x07), no reserved bit.
    int entry_requests = 0;
    for (const mailbox_test::Datagram& d : wire_.sent_datagrams()) {
        const std::uint8_t* coe = d.data.data() + tarn::base::MAILBOX_HEADER_SIZE;
        if (d.command == kFpwr && d.adp == kStation && d.ado == kDrive.out_start &&
            d.data.size() >= 16 && coe[1] >> 4 == 8 && coe[2] == 0x05) {
            ++entry_requests;
            EXPECT_EQ(coe[9], 0x07) << "subindex " << int{coe[8]};
        }
    }
    EXPECT_EQ(entry_requests, 3);
    TARN_COE_OD_OBJECT* array = od->objects[std::find(od->indexes, od->indexes + od->count,
                                                      std::uint16_t{0x2000}) -
                                            od->indexes];
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->upload_size, 12);
    EXPECT_EQ(array->download_size, 12);
    for (std::uint8_t s = 1; s <= 3; ++s) {
        EXPECT_EQ(array->entries[s]->read_offset, 32u * (s - 1u));
        EXPECT_EQ(array->entries[s]->write_offset, 32u * (s - 1u));
    }

    ASSERT_EQ(TarnMasterODObjectCAUploadRequest(master(), od, 0x2000), TARN_S_OK);
    std::uint8_t value[4] = {};
    std::uint32_t size = sizeof(value);
    ASSERT_EQ(TarnMasterODObjectCAGetValue(master(), od, 0x2000, 3, value, &size), TARN_S_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(Bytes(value, value + 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
    size = 1;
    EXPECT_EQ(TarnMasterODObjectCAGetValue(master(), od, 0x2000, 3, value, &size),
              TARN_E_BUFFER_LIMIT);
    size = 4;
    EXPECT_EQ(TarnMasterODObjectCAGetValue(master(), od, 0x2000, 0, value, &size),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterODObjectCAGetValue(master(), od, 0x2000, 4, value, &size),
              TARN_E_INVALID_ARGUMENTS);

    // Download an image with one entry changed; the slave holds it, and an upload brings it back.
    const std::uint8_t changed[4] = {0xBE, 0xBA, 0xFE, 0xCA};
    ASSERT_EQ(TarnMasterODObjectCAUploadRequest(master(), od, 0x2000), TARN_S_OK);
    std::memcpy(array->download_image, array->upload_image, array->download_size);
    ASSERT_EQ(TarnMasterODObjectCASetValue(master(), od, 0x2000, 2, changed), TARN_S_OK);
    ASSERT_EQ(TarnMasterODObjectCADownloadRequest(master(), od, 0x2000), TARN_S_OK);
    EXPECT_EQ(upload(0x2000, 2), 0xCAFEBABEu);
    EXPECT_EQ(upload(0x2000, 1), 0x12345678u);
    ASSERT_EQ(TarnMasterODObjectCAUploadRequest(master(), od, 0x2000), TARN_S_OK);
    size = 4;
    ASSERT_EQ(TarnMasterODObjectCAGetValue(master(), od, 0x2000, 2, value, &size), TARN_S_OK);
    EXPECT_EQ(Bytes(value, value + 4), Bytes(changed, changed + 4));

    // Bits: three entries of one bit at bits 0, 1 and 2 of one byte.
    ASSERT_EQ(TarnMasterODPrepareObjectForCA(master(), od, 0x2001, &max_subindex), TARN_S_OK);
    const std::uint8_t on = 1;
    ASSERT_EQ(TarnMasterODObjectCASetValue(master(), od, 0x2001, 3, &on), TARN_S_OK);
    TARN_COE_OD_OBJECT* bits =
        od->objects[std::find(od->indexes, od->indexes + od->count, std::uint16_t{0x2001}) -
                    od->indexes];
    EXPECT_EQ(bits->download_size, 1);
    EXPECT_EQ(bits->download_image[0], 0x04);
    ASSERT_EQ(TarnMasterODObjectCADownloadRequest(master(), od, 0x2001), TARN_S_OK);
    ASSERT_EQ(TarnMasterODObjectCAUploadRequest(master(), od, 0x2001), TARN_S_OK);
    for (std::uint8_t s = 1; s <= 3; ++s) {
        std::uint8_t bit = 0xFF;
        size = 1;
        ASSERT_EQ(TarnMasterODObjectCAGetValue(master(), od, 0x2001, s, &bit, &size), TARN_S_OK);
        EXPECT_EQ(bit, s == 3 ? 1 : 0) << int{s};
    }

    // A read-only object has no download image to write into.
    ASSERT_EQ(TarnMasterODPrepareObjectForCA(master(), od, 0x2002, &max_subindex), TARN_S_OK);
    EXPECT_EQ(TarnMasterODObjectCASetValue(master(), od, 0x2002, 1, &on), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterODObjectCADownloadRequest(master(), od, 0x2002), TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(TarnMasterODObjectCAUploadRequest(master(), od, 0x2002), TARN_S_OK);
    size = 1;
    ASSERT_EQ(TarnMasterODObjectCAGetValue(master(), od, 0x2002, 2, value, &size), TARN_S_OK);
    EXPECT_EQ(value[0], 0x2A);
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_S_OK);
}

// A dictionary holds slave indexes of its configuration: it goes when the configuration is
// unloaded, also while a get of it runs, and one kept from before is refused afterwards.
TEST_F(Dictionary, DictionariesGoWithTheirConfiguration)
{
    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    ASSERT_EQ(indexes(od), TARN_S_OK);
    TARN_COE_OD_OBJECT* object = nullptr;
    ASSERT_EQ(describe(od, 0x2000, &object), TARN_S_OK);
    TARN_COE_OD* left = nullptr; // left to the master's end
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &left), TARN_S_OK);

    // A get still running when the configuration goes.
    TARN_COE_OD_DESCRIPTION_CALL running{};
    running.index = 0x2001;
    running.event = TarnCreateEvent();
    ASSERT_EQ(TarnSlaveODGetDescription(master(), kSlave, od, &running), TARN_S_PENDING);

    go_preop();
    EXPECT_EQ(TarnWaitEvent(running.event, 20000), TARN_S_OK);
    EXPECT_NE(running.result, TARN_S_OK);
    EXPECT_NE(running.result, TARN_S_PENDING);
    EXPECT_EQ(TarnDestroyEvent(running.event), TARN_S_OK);

    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_E_INVALID_ARGUMENTS);
    TARN_COE_OD_DESCRIPTION_CALL stale{};
    stale.index = 0x2000;
    stale.event = TarnCreateEvent();
    EXPECT_EQ(TarnSlaveODGetDescription(master(), kSlave, od, &stale), TARN_E_INVALID_ARGUMENTS);
    (void)TarnDestroyEvent(stale.event); // never armed
    std::uint8_t max_subindex = 0;
    EXPECT_EQ(TarnMasterODPrepareObjectForCA(master(), od, 0x2000, &max_subindex),
              TARN_E_INVALID_ARGUMENTS);

    // The new configuration's dictionary reads as before.
    TARN_COE_OD* fresh = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &fresh), TARN_S_OK);
    ASSERT_EQ(describe(fresh, 0x2000, &object), TARN_E_INVALID_ARGUMENTS) << "no index list yet";
    ASSERT_EQ(indexes(fresh), TARN_S_OK);
    ASSERT_EQ(describe(fresh, 0x2000, &object), TARN_S_OK);
    EXPECT_EQ(std::string(object->name), kLongName);
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &left), TARN_S_OK);
    ASSERT_EQ(indexes(left), TARN_S_OK);
    // fresh and left stay for the master's end to free.
}

// In front of the master's mailbox requests and sync-queue passes: while wanted, an SDO upload
// request that the waiting thread writes arms the swap, and the first pass of that thread after it
// leaves the master lock once it has run and lets the swap (run by another thread meanwhile) end
// before it goes back.
struct PassSwap {
    std::atomic<bool> wanted{false};
    std::atomic<bool> armed{false};
    std::atomic<std::thread::id> thread{};
    std::function<void()> swap;
};
PassSwap g_pass_swap;

TARN_RESULT arm_at_upload(TARN_ENV* env, void*, TARN_MAILBOX_REQUEST* request, std::uint32_t bit,
                          std::uint32_t count, const void* source)
{
    const auto* packet = static_cast<const std::uint8_t*>(source);
    // Behind the mailbox header: the CoE header (service 2, an SDO request), the initiate upload.
    if (std::this_thread::get_id() == g_pass_swap.thread.load() && packet != nullptr &&
        count >= 24 && (packet[1] >> 4) == 2 && (packet[2] & 0xE0) == 0x40 &&
        g_pass_swap.wanted.exchange(false)) {
        g_pass_swap.armed.store(true);
    }
    const TARN_SERVICE_SLOT* next =
        env->slots[env_slot_number(SVC_MAILBOX_REQUEST_WRITE_BITS.id)].next;
    using Handler = decltype(SVC_MAILBOX_REQUEST_WRITE_BITS)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, request, bit, count,
                                                    source);
}

TARN_RESULT swap_in_pass(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue, std::uint32_t timeout,
                         std::uintptr_t* word, std::uint32_t* elapsed)
{
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_SYNCQUEUE_PROCESS.id)].next;
    using Handler = decltype(SVC_SYNCQUEUE_PROCESS)::Handler;
    const TARN_RESULT result =
        reinterpret_cast<Handler>(next->handler)(env, next->context, queue, timeout, word, elapsed);
    if (std::this_thread::get_id() == g_pass_swap.thread.load() &&
        g_pass_swap.armed.exchange(false)) {
        service_call(env, SVC_MASTER_UNLOCK);
        auto swapped = std::async(std::launch::async, g_pass_swap.swap);
        EXPECT_EQ(swapped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        service_call(env, SVC_MASTER_LOCK);
    }
    return result;
}

// A blocking call whose dictionary is destroyed while it waits ends with 0x8002, also when a new
// dictionary, read and described, has been made at the same place meanwhile: the call touches
// nothing of the new one.
TEST_F(Dictionary, ABlockingCallDoesNotGoOnWithADictionaryMadeWhereItsOwnWas)
{
    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    ASSERT_EQ(indexes(od), TARN_S_OK);
    TARN_COE_OD_OBJECT* described = nullptr;
    TARN_COE_OD* fresh = nullptr;
    g_pass_swap.thread.store(std::this_thread::get_id());
    g_pass_swap.swap = [&] {
        EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_S_OK);
        ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &fresh), TARN_S_OK);
        ASSERT_EQ(indexes(fresh), TARN_S_OK);
        ASSERT_EQ(describe(fresh, 0x2000, &described), TARN_S_OK);
    };
    TARN_ENV* env = master_.master_env();
    ASSERT_EQ(env_register_handler(env, SVC_SYNCQUEUE_PROCESS, swap_in_pass, nullptr, 250),
              TARN_S_OK);
    ASSERT_EQ(
        env_register_handler(env, SVC_MAILBOX_REQUEST_WRITE_BITS, arm_at_upload, nullptr, 250),
        TARN_S_OK);
    // The swap comes while the preparation waits for the upload of the entry count, after its
    // steps on the dictionary itself.
    g_pass_swap.wanted.store(true);
    std::uint8_t max_subindex = 0;
    const TARN_RESULT prepared =
        TarnMasterODPrepareObjectForCA(master(), od, 0x2000, &max_subindex);
    g_pass_swap.wanted.store(false);
    g_pass_swap.armed.store(false);
    env_unregister_handler(env, SVC_MAILBOX_REQUEST_WRITE_BITS, arm_at_upload, nullptr);
    env_unregister_handler(env, SVC_SYNCQUEUE_PROCESS, swap_in_pass, nullptr);
    ASSERT_EQ(fresh, od) << "the new dictionary was to take the old one's place";
    EXPECT_EQ(prepared, TARN_E_INVALID_ARGUMENTS);
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->upload_image, nullptr) << "the new dictionary was not prepared";
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), fresh), TARN_S_OK);
}

// ---- a drive that answers as no standard slave does ---------------------------------------------

// The test's responder between the master and the drive: on the frames that come back it notes
// the master's CoE requests to the drive and rewrites the drive's CoE answers, so that the drive
// announces sizes it never keeps or sends segments and fragments without end.
enum class Hostility { kNone, kEndlessUpload, kWrongSize, kFragmentsLeftOne };

class HostileDrive : public Dictionary {
protected:
    void SetUp() override
    {
        Dictionary::SetUp();
        wire_.set_on_receive([this](TARN_FRAME_BUFFER* chain) {
            for (mailbox_test::FrameDatagram& d : mailbox_test::frame_datagrams(chain)) {
                if (d.adp != kStation || d.wkc == 0 || d.length < 16) {
                    continue;
                }
                std::uint8_t* coe = d.data + tarn::base::MAILBOX_HEADER_SIZE;
                if (d.command == kFpwr && d.ado == kDrive.out_start && coe[1] >> 4 == 2) {
                    initiated_ = coe[2] >> 5 == 2;
                    toggle_ = (coe[2] >> 4) & 1;
                    index_ = static_cast<std::uint16_t>(coe[3] | coe[4] << 8);
                    subindex_ = coe[5];
                } else if (d.command == kFprd && d.ado == kDrive.in_start &&
                           tarn::base::mailbox_type(d.data) == tarn::base::MAILBOX_TYPE_COE) {
                    rewrite(d.data, coe);
                }
            }
            return false;
        });
    }

    void rewrite(std::uint8_t* mailbox, std::uint8_t* coe)
    {
        const Hostility mode = mode_.load();
        const std::uint8_t service = coe[1] >> 4;
        if (mode == Hostility::kNone || (service != 3 && service != 2 && service != 8)) {
            return;
        }
        ++rewritten_;
        if (mode == Hostility::kFragmentsLeftOne) {
            if (service == 8) {
                coe[4] = 1; // every fragment says one more follows
                coe[5] = 0;
            }
            return;
        }
        // An SDO answer, or the drive's abort of a segment it has no transfer for.
        std::memset(coe, 0, 10);
        coe[1] = 0x30;
        if (initiated_) {
            initiated_ = false;
            coe[2] = 0x41;
            tarn::base::store_u16(coe + 3, index_);
            coe[5] = subindex_;
            tarn::base::store_u32(coe + 6, mode == Hostility::kWrongSize ? 200u : 0xFFFFFFFFu);
        } else {
            coe[2] = static_cast<std::uint8_t>(toggle_ << 4); // seven bytes, never the last
        }
        tarn::base::store_u16(mailbox, 10);
    }

    // A block's transfer from start to its event; the block's result.
    TARN_RESULT add(TARN_COE_OBJECT& object)
    {
        object.event = TarnCreateEvent();
        EXPECT_NE(object.event, nullptr);
        const TARN_RESULT started = TarnAddCoEObject(master(), &object);
        TARN_RESULT result = started;
        if (started == TARN_S_PENDING) {
            EXPECT_EQ(TarnWaitEvent(object.event, 30000), TARN_S_OK) << "the transfer never ended";
            result = object.result;
        }
        EXPECT_EQ(TarnDestroyEvent(object.event), TARN_S_OK);
        return result;
    }

    TARN_COE_OBJECT upload_block(std::uint16_t index, std::uint8_t subindex, void* data,
                                 std::uint32_t capacity, std::uint32_t timeout)
    {
        TARN_COE_OBJECT object{};
        object.slave = kSlave;
        object.index = index;
        object.subindex = subindex;
        object.flags = TARN_COE_OBJECT_UPLOAD;
        object.size = &size_;
        object.data = data;
        object.capacity = capacity;
        object.timeout = timeout;
        return object;
    }

    // After every hostile transfer the drive, answering plainly again, serves the next one.
    void expect_next_transfer_works()
    {
        mode_.store(Hostility::kNone);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(upload(0x2000, 1), 0x12345678u);
    }

    std::atomic<Hostility> mode_{Hostility::kNone};
    std::atomic<int> rewritten_{0};
    std::uint32_t size_ = 0;
    // RT only: the master's last SDO request to the drive.
    bool initiated_ = false;
    std::uint8_t toggle_ = 0;
    std::uint16_t index_ = 0;
    std::uint8_t subindex_ = 0;
};

// An announced size beyond the caller's room ends the upload at the first answer with the length
// abort code, of which the room takes what fits; a size kept neither way the same.
TEST_F(HostileDrive, AnnouncedSizesTheCallerCannotTakeEndTheUploadAtOnce)
{
    struct Case {
        const char* name;
        Hostility mode;
        std::uint32_t capacity;
    };
    for (const Case& c : {Case{"all ones into 64", Hostility::kEndlessUpload, 64},
                          Case{"200 into 8", Hostility::kWrongSize, 8}}) {
        SCOPED_TRACE(c.name);
        mode_.store(c.mode);
        Bytes room(c.capacity + 4, 0xEE);
        TARN_COE_OBJECT object = upload_block(0x2000, 1, room.data(), c.capacity, 2000);
        EXPECT_EQ(add(object), TARN_E_MBX_ERROR_DATA);
        EXPECT_EQ(size_, 4u);
        EXPECT_EQ(Bytes(room.begin(), room.begin() + 4), (Bytes{0x10, 0x00, 0x07, 0x06}));
        EXPECT_EQ(Bytes(room.begin() + c.capacity, room.end()), Bytes(4, 0xEE))
            << "nothing past the room";
        EXPECT_GT(rewritten_.load(), 0);
        expect_next_transfer_works();
    }
}

// Segments that never end: the block's time-out ends the upload (handed-over room, so no size
// is too large), and complete access, bounded by the image it fills, ends at the first answer.
TEST_F(HostileDrive, SegmentsWithoutEndCannotOutliveTheTimeOut)
{
    mode_.store(Hostility::kEndlessUpload);
    TARN_COE_OBJECT object = upload_block(0x2000, 1, nullptr, 0, 1000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(add(object), TARN_E_CALL_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    EXPECT_GT(rewritten_.load(), 10) << "the drive kept sending";
    expect_next_transfer_works();

    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    std::uint8_t max_subindex = 0;
    ASSERT_EQ(TarnMasterODPrepareObjectForCA(master(), od, 0x2000, &max_subindex), TARN_S_OK);
    mode_.store(Hostility::kEndlessUpload);
    EXPECT_EQ(TarnMasterODObjectCAUploadRequest(master(), od, 0x2000), TARN_E_MBX_ERROR_DATA);
    expect_next_transfer_works();
    EXPECT_EQ(TarnMasterODObjectCAUploadRequest(master(), od, 0x2000), TARN_S_OK);
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_S_OK);
}

// SDO information takes no more fragments than its first answer announced.
TEST_F(HostileDrive, FragmentsBeyondTheAnnouncedOnesEndTheAnswer)
{
    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master(), kSlave, 1, &od), TARN_S_OK);
    ASSERT_EQ(indexes(od), TARN_S_OK);
    mode_.store(Hostility::kFragmentsLeftOne);
    TARN_COE_OD_OBJECT* object = nullptr;
    // The long name takes eight fragments; the first says one follows.
    EXPECT_EQ(describe(od, 0x2000, &object), TARN_E_COE_SDO_INFO_ERROR);
    mode_.store(Hostility::kNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(describe(od, 0x2000, &object), TARN_S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(std::string(object->name), kLongName);
    EXPECT_EQ(TarnSlaveODDestroyObject(master(), od), TARN_S_OK);
}

} // namespace
