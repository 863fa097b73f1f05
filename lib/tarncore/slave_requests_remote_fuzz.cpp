// Sends sequences of requests to the remote request handlers of the slave-access objects (CoE
// SDO and SDO-information requests, the mailbox request's own write, read, wait, status, abort
// and destroy, EEPROM and slave-memory requests) through the IO-device server of a master of the
// whole library, as a loopback client does. The master is on no bus, with a pool of mailbox
// requests as a configuration would make. Each step of an input takes a byte that picks the
// request, a byte that picks the object id (one the earlier steps of the input were given, the
// client's queue, the master or a raw id) and up to five values of lengths the input gives.
// Every request must be answered with a reply that reads as a message, and a plain request must
// still be served afterwards; every object an input made is destroyed at its end. Waits get
// time-out 0. One library serves every input.
#include "base/byteorder.h"
#include "core/registrar/registrar_services.h"
#include "lib/tarncore/configurator_remote_test_support.h"
#include "mailbox/request/mailbox_request.h"
#include "mailbox/request/mailbox_request_services.h"
#include "protocols/coe/coe_services.h"
#include "runtime/iodev/iodev_message.h"
#include "slaves/eeprom/eeprom_services.h"
#include "slaves/slavememory/slavememory_services.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace {

using namespace remote_testing;

// Which family a request belongs to: its destroy request ends the objects it made.
enum class Family : std::uint8_t { mailbox, eeprom, slavememory };

struct Request {
    std::uint32_t id;
    Family family;
    bool creates; // its reply names a new object
};

constexpr Request kRequests[] = {
    {SVC_COE_REMOTE_SDO_UPLOAD_REQUEST_CREATE.id, Family::mailbox, true},
    {SVC_COE_REMOTE_SDO_DOWNLOAD_REQUEST_CREATE.id, Family::mailbox, true},
    {SVC_COE_REMOTE_SDO_ENABLE_COMPLETE_ACCESS.id, Family::mailbox, false},
    {SVC_COE_REMOTE_OD_LIST_REQUEST_CREATE.id, Family::mailbox, true},
    {SVC_COE_REMOTE_OBJ_DESC_REQUEST_CREATE.id, Family::mailbox, true},
    {SVC_COE_REMOTE_ENTRY_DESC_REQUEST_CREATE.id, Family::mailbox, true},
    {SVC_MAILBOX_REQUEST_REMOTE_SET_TIMEOUT.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_SET_CHANNEL.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_SET_PRIORITY.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_WRITE.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_READ.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_READ_ERROR_DATA.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_WAIT.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_GET_STATUS.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_ABORT.id, Family::mailbox, false},
    {SVC_MAILBOX_REQUEST_REMOTE_DESTROY.id, Family::mailbox, false},
    {SVC_EEPROM_REMOTE_READ_BY_POSITION_CREATE.id, Family::eeprom, true},
    {SVC_EEPROM_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE.id, Family::eeprom, true},
    {SVC_EEPROM_REMOTE_WRITE_BY_POSITION_CREATE.id, Family::eeprom, true},
    {SVC_EEPROM_REMOTE_WRITE_BY_PHYSICAL_ADDRESS.id, Family::eeprom, true},
    {SVC_EEPROM_REMOTE_UPDATE_CRC_BY_POSITION_CREATE.id, Family::eeprom, true},
    {SVC_EEPROM_REMOTE_UPDATE_CRC_BY_PHYSICAL_ADDRESS.id, Family::eeprom, true},
    {SVC_EEPROM_REMOTE_MULTIPLE_REQUESTS_START.id, Family::eeprom, false},
    {SVC_EEPROM_REMOTE_MULTIPLE_REQUESTS_DONE.id, Family::eeprom, false},
    {SVC_EEPROM_REMOTE_EXECUTE.id, Family::eeprom, false},
    {SVC_EEPROM_REMOTE_GET_STATUS.id, Family::eeprom, false},
    {SVC_EEPROM_REMOTE_GET_DATA.id, Family::eeprom, false},
    {SVC_EEPROM_REMOTE_SET_TIMEOUT_NS.id, Family::eeprom, false},
    {SVC_EEPROM_REMOTE_DESTROY.id, Family::eeprom, false},
    {SVC_SLAVEMEMORY_REMOTE_READ_BY_POSITION_CREATE.id, Family::slavememory, true},
    {SVC_SLAVEMEMORY_REMOTE_READ_BY_PHYSICAL_ADDRESS_CREATE.id, Family::slavememory, true},
    {SVC_SLAVEMEMORY_REMOTE_WRITE_BY_POSITION_CREATE.id, Family::slavememory, true},
    {SVC_SLAVEMEMORY_REMOTE_WRITE_BY_PHYSICAL_ADDRESS_CREATE.id, Family::slavememory, true},
    {SVC_SLAVEMEMORY_REMOTE_SCAN_SLAVES_COUNT_CREATE.id, Family::slavememory, true},
    {SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_START.id, Family::slavememory, false},
    {SVC_SLAVEMEMORY_REMOTE_MULTIPLE_REQUESTS_DONE.id, Family::slavememory, false},
    {SVC_SLAVEMEMORY_REMOTE_EXECUTE.id, Family::slavememory, false},
    {SVC_SLAVEMEMORY_REMOTE_GET_STATUS.id, Family::slavememory, false},
    {SVC_SLAVEMEMORY_REMOTE_GET_DATA.id, Family::slavememory, false},
    {SVC_SLAVEMEMORY_REMOTE_SET_TIMEOUT_NS.id, Family::slavememory, false},
    {SVC_SLAVEMEMORY_REMOTE_SET_RETRIES.id, Family::slavememory, false},
    {SVC_SLAVEMEMORY_REMOTE_SET_REQUIRES.id, Family::slavememory, false},
    {SVC_SLAVEMEMORY_REMOTE_DESTROY.id, Family::slavememory, false},
};

constexpr std::uint32_t destroy_of(Family family)
{
    switch (family) {
    case Family::mailbox:
        return SVC_MAILBOX_REQUEST_REMOTE_DESTROY.id;
    case Family::eeprom:
        return SVC_EEPROM_REMOTE_DESTROY.id;
    case Family::slavememory:
        return SVC_SLAVEMEMORY_REMOTE_DESTROY.id;
    }
    return 0;
}

struct Made {
    std::uint32_t id;
    Family family;
};

FuzzMasterPeer& peer()
{
    static FuzzMasterPeer* made = [] {
        FuzzMasterPeer* p = &fuzz_master_peer("/tmp/tarn_slavereq_fuzz_");
        TARN_ENV* master = p->remote.env;
        service_call(master, SVC_MASTER_LOCK);
        TARN_MODULE_CONTEXT found = nullptr;
        service_call(master, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_MAILBOX_REQUEST, &found);
        auto* ctx = static_cast<TARN_MAILBOX_REQUEST_CONTEXT*>(found);
        const TARN_RESULT pool =
            ctx != nullptr ? mailbox_request_make_pool(master, ctx, 16) : TARN_E_BAD_CONTEXT;
        service_call(master, SVC_MASTER_UNLOCK);
        if (pool != TARN_S_OK) {
            std::abort();
        }
        return p;
    }();
    return *made;
}

// Sends one request; aborts unless it is answered with a message. The reply's values, for the
// id a create gives.
TARN_IODEV_MESSAGE_VIEW must_answer(FuzzMasterPeer& p, std::uint32_t service,
                                    const std::vector<std::vector<std::uint8_t>>& values,
                                    std::vector<std::uint8_t>* keep)
{
    const auto reply = p.remote.call_raw(message(service, values));
    TARN_IODEV_MESSAGE_VIEW view{};
    if (!reply.has_value() ||
        iodev_message_parse(reply->data(), reply->size(), &view) != TARN_S_OK) {
        std::abort();
    }
    *keep = *reply;
    // The view points into the bytes kept.
    iodev_message_parse(keep->data(), keep->size(), &view);
    return view;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    FuzzMasterPeer& p = peer();
    std::vector<Made> made;
    std::size_t at = 0;
    while (at + 2 <= length && made.size() < 16) {
        const Request& request = kRequests[bytes[at] % std::size(kRequests)];
        const std::uint8_t pick = bytes[at + 1];
        at += 2;
        std::uint32_t id = pick;
        if ((pick & 0xC0) == 0x00 && !made.empty()) {
            id = made[pick % made.size()].id;
        } else if ((pick & 0xC0) == 0x40) {
            id = p.queue;
        } else if ((pick & 0xC0) == 0x80) {
            id = p.master;
        }
        // Up to five values, each from a byte: with bit 6 the id, else as many of the next bytes
        // as its low four bits say; with bit 7 it is the step's last.
        std::vector<std::vector<std::uint8_t>> values;
        while (at < length && values.size() < 5) {
            const std::uint8_t form = bytes[at++];
            if ((form & 0x40) != 0) {
                values.push_back(u32(id));
            } else {
                const std::size_t take = (form & 0x0F) < length - at ? (form & 0x0F) : length - at;
                values.emplace_back(bytes + at, bytes + at + take);
                at += take;
            }
            if ((form & 0x80) != 0) {
                break;
            }
        }
        if (request.creates && request.family == Family::mailbox) {
            values.push_back(u32(p.queue)); // the sync queue a CoE request reports to
        }
        if (request.id == SVC_MAILBOX_REQUEST_REMOTE_WAIT.id) {
            values = {values.empty() ? u32(id) : values[0], u32(0)};
        }
        std::vector<std::uint8_t> reply;
        const TARN_IODEV_MESSAGE_VIEW view = must_answer(p, request.id, values, &reply);
        const std::uint8_t* value = nullptr;
        std::uint32_t size = 0;
        if (request.creates && view.word == TARN_S_OK && view.count >= 1 &&
            iodev_message_value(&view, 0, &value, &size) == TARN_S_OK && size == 4) {
            made.push_back({tarn::base::load_u32(value), request.family});
        }
    }
    for (const Made& m : made) {
        std::vector<std::uint8_t> reply;
        must_answer(p, destroy_of(m.family), {u32(m.id)}, &reply);
    }
    const auto size = p.remote.call(SVC_IODEV_TRANSACTION_SIZE_REQUEST.id, {});
    if (!size.has_value() || size->result != TARN_S_OK) {
        std::abort();
    }
    return 0;
}
