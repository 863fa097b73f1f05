// Slave module: reading the slave table from the ENI's "EtherCATConfig/Config/Slave" elements
// (slave.h). Every Slave element makes a record; its Info and ProcessData children fill the last
// record; its end keeps the record when it has a PhysAddr and all required fields, drops it
// without a PhysAddr, and refuses the ENI (0x802B) otherwise.
#include "master/xml/xml_services.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/slave/slave.h"

#include <cstring>

namespace {

// Three handlers, called at the start, the text and the end of an XML element, ask the XML module
// which path is open and act only on the paths below. They share one piece of state, the last
// record of the table: the start appends it, the texts fill it and set bits in its fields word,
// and the end judges it by those bits. The calls must come in that order. Process-data ranges take
// one more step: the start of Send or Recv only sets a mark, and the first value read afterwards
// appends the entry.
constexpr char kSlavePath[] = "EtherCATConfig/Config/Slave";
constexpr char kNamePath[] = "EtherCATConfig/Config/Slave/Info/Name";
constexpr char kPhysAddrPath[] = "EtherCATConfig/Config/Slave/Info/PhysAddr";
constexpr char kAutoIncAddrPath[] = "EtherCATConfig/Config/Slave/Info/AutoIncAddr";
constexpr char kPhysicsPath[] = "EtherCATConfig/Config/Slave/Info/Physics";
constexpr char kVendorIdPath[] = "EtherCATConfig/Config/Slave/Info/VendorId";
constexpr char kProductCodePath[] = "EtherCATConfig/Config/Slave/Info/ProductCode";
constexpr char kRevisionNoPath[] = "EtherCATConfig/Config/Slave/Info/RevisionNo";
constexpr char kSerialNoPath[] = "EtherCATConfig/Config/Slave/Info/SerialNo";
constexpr char kProductRevisionPath[] = "EtherCATConfig/Config/Slave/Info/ProductRevision";
constexpr char kSendPath[] = "EtherCATConfig/Config/Slave/ProcessData/Send";
constexpr char kSendBitStartPath[] = "EtherCATConfig/Config/Slave/ProcessData/Send/BitStart";
constexpr char kSendBitLengthPath[] = "EtherCATConfig/Config/Slave/ProcessData/Send/BitLength";
constexpr char kRecvPath[] = "EtherCATConfig/Config/Slave/ProcessData/Recv";
constexpr char kRecvBitStartPath[] = "EtherCATConfig/Config/Slave/ProcessData/Recv/BitStart";
constexpr char kRecvBitLengthPath[] = "EtherCATConfig/Config/Slave/ProcessData/Recv/BitLength";

// A name of this many characters or more is refused.
constexpr std::uint32_t kNameLimit = 256;
// The count is a 16-bit word, so one more slave would wrap it from 65535 to 0 and the table would
// look empty.
constexpr std::uint16_t kMaxSlaves = 0xFFFF;

// A failed query reads as no match, so the handlers pass the element over and do not report the
// failure.
bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t match = 0;
    const TARN_RESULT result = service_call_upward(env, SVC_XML_PATH_IS, pattern, &match);
    return TARN_SUCCEEDED(result) && match != 0;
}

// Between a Slave's start and its end this is the record being filled. After the end it stays the
// last finished slave, so callers must check the path before they write to it. Null while the
// table is empty.
TARN_SLAVE_RECORD* last_record(const TARN_SLAVE_CONTEXT* self)
{
    return self->count != 0 ? self->records[self->count - 1] : nullptr;
}

// The current text into heap storage of its own; the length without the terminator.
TARN_RESULT read_text(TARN_ENV* env, char** storage, std::uint32_t* text_length)
{
    // Asked without a buffer, the service is expected to answer TARN_E_BUFFER_LIMIT and the size
    // needed, terminator included. "Drive" gives 6 here and a text length of 5 at the end.
    std::uint32_t length = 0;
    TARN_RESULT result =
        service_call_upward(env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &length);
    // Success without a buffer gives no size to rely on, so it counts as a bad configuration; real
    // failures keep their own code.
    if (result != TARN_E_BUFFER_LIMIT) {
        return TARN_FAILED(result) ? result : TARN_E_CONFIG_VERIFICATION;
    }
    // A size of 1 is the terminator alone. Refusing it keeps an empty name out of the record.
    if (length <= 1) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    auto* text = static_cast<char*>(env_alloc(env, length));
    if (text == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t size = length;
    result = service_call_upward(env, SVC_XML_GET_STRING, text, &size);
    if (TARN_FAILED(result)) {
        env_free(env, text);
        return result;
    }
    // The old text goes only after the new one has been read, so a repeated element replaces it
    // and a failed read leaves the record as it was.
    env_free(env, *storage);
    *storage = text;
    *text_length = static_cast<std::uint32_t>(std::strlen(text));
    return TARN_S_OK;
}

// A 32-bit word of the ENI: unsigned in decimal or hexadecimal ("#x80000000"), or a negative
// decimal that a tool wrote for a word at or above 0x80000000.
TARN_RESULT read_word(TARN_ENV* env, std::uint32_t* value)
{
    // Only a decode error leads to the signed attempt; other failures return at once. A text of -1
    // becomes 0xFFFFFFFF, and -2147483648 becomes 0x80000000.
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, value);
    if (result != TARN_E_DECODE) {
        return result;
    }
    std::int32_t signed_value = 0;
    result = service_call_upward(env, SVC_XML_GET_INT32, &signed_value);
    if (TARN_SUCCEEDED(result)) {
        *value = static_cast<std::uint32_t>(signed_value);
    }
    return result;
}

TARN_RESULT read_physics(TARN_ENV* env, TARN_SLAVE_RECORD* record)
{
    // Room for one letter for each of four ports and the terminator.
    char text[5] = {};
    std::uint32_t size = sizeof(text);
    const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_STRING, text, &size);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A space leaves its port at 0, so "YY K" gives Y, Y, 0, K. At least one port needs a letter:
    // an empty or blank text is refused.
    bool letter = false;
    std::uint8_t physics[4] = {};
    const std::size_t length = std::strlen(text);
    for (std::size_t port = 0; port < 4 && port < length; ++port) {
        const char c = text[port];
        // 'H' is the MII port with fast hot connect that ESI files (and the ENIs written from
        // them) give as well.
        if (c == 'Y' || c == 'K' || c == 'F' || c == 'H') {
            physics[port] = static_cast<std::uint8_t>(c);
            letter = true;
        } else if (c != ' ') {
            return TARN_E_CONFIG_VERIFICATION;
        }
    }
    if (!letter) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    // Copied only once the whole text has passed, so a refused text leaves no half-written ports
    // in the record.
    std::memcpy(record->physics, physics, sizeof(physics));
    return TARN_S_OK;
}

// The entry of the open Send or Recv element: appended on its first value.
TARN_RESULT range_entry(TARN_ENV* env, TARN_SLAVE_RANGES* ranges, TARN_SLAVE_PI_RANGE** entry)
{
    // The mark is cleared with the append, so BitStart and BitLength of one element share an
    // entry, whichever comes first. Two Send elements with 0/16 and 32/8 give the entries {0, 16}
    // and {32, 8}. A count of 0 also appends, because there is no entry to return yet.
    if (ranges->element_open != 0 || ranges->count == 0) {
        if (ranges->count == 0xFFFF) {
            return TARN_E_BUFFER_LIMIT;
        }
        // The service works on a local copy, so the entries pointer and the count stay unchanged
        // when it leaves null.
        void* grown = ranges->entries;
        service_call(env, SVC_MEMORY_REALLOC, sizeof(TARN_SLAVE_PI_RANGE) * (ranges->count + 1u),
                     &grown);
        if (grown == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        ranges->entries = static_cast<TARN_SLAVE_PI_RANGE*>(grown);
        // The grown part has no defined content, so it is zeroed; a start or length that the
        // element omits then reads as 0.
        ranges->entries[ranges->count] = TARN_SLAVE_PI_RANGE{};
        ++ranges->count;
        ranges->element_open = 0;
    }
    *entry = &ranges->entries[ranges->count - 1];
    return TARN_S_OK;
}

TARN_RESULT read_range_value(TARN_ENV* env, TARN_SLAVE_RECORD* record, TARN_SLAVE_RANGES* ranges,
                             bool start, std::uint32_t field)
{
    std::uint32_t value = 0;
    // The value is read before the entry is asked for, so an unreadable number appends nothing.
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &value);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_SLAVE_PI_RANGE* entry = nullptr;
    result = range_entry(env, ranges, &entry);
    if (TARN_FAILED(result)) {
        return result;
    }
    (start ? entry->bit_start : entry->bit_length) = value;
    // The bit belongs to the slave, not to the range: it tells that at least one element of this
    // direction gave the value.
    record->fields |= field;
    return TARN_S_OK;
}

// The record itself goes last, since the pointers to the other four blocks are read from it.
void free_record(TARN_ENV* env, TARN_SLAVE_RECORD* record)
{
    env_free(env, record->name);
    env_free(env, record->product_revision);
    env_free(env, record->outputs.entries);
    env_free(env, record->inputs.entries);
    env_free(env, record);
}

} // namespace

TARN_RESULT slave_on_element_start(TARN_ENV* env, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    if (path_is(env, kSlavePath)) {
        if (self->count == kMaxSlaves) {
            return TARN_E_NO_MEMORY;
        }
        // Doubles from 16 up to 65536, one more than a 16-bit word holds, which is why the
        // capacity is 32 bits wide. Growing moves only the array of pointers, never the records.
        if (self->count == self->capacity) {
            const std::uint32_t capacity = self->capacity == 0 ? 16 : self->capacity * 2;
            void* grown = self->records;
            service_call(env, SVC_MEMORY_REALLOC, sizeof(TARN_SLAVE_RECORD*) * capacity, &grown);
            if (grown == nullptr) {
                return TARN_E_NO_MEMORY;
            }
            self->records = static_cast<TARN_SLAVE_RECORD**>(grown);
            self->capacity = capacity;
        }
        // Zeroed, so the text and range pointers start as null and no field bit is set.
        auto* record =
            static_cast<TARN_SLAVE_RECORD*>(env_alloc_zeroed(env, sizeof(TARN_SLAVE_RECORD)));
        if (record == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        record->fixed_address = 0xFFFF;
        // The pointer is in place before the count is raised with release order, so a reader that
        // sees the new count also finds the record behind it.
        self->records[self->count] = record;
        slave_store(self->count, static_cast<std::uint16_t>(self->count + 1));
        return service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0,
                                   reinterpret_cast<TARN_SLAVE_HANDLE>(record));
    }
    TARN_SLAVE_RECORD* record = last_record(self);
    if (record == nullptr) {
        return TARN_S_OK;
    }
    // Only a mark: a Send or Recv without BitStart and BitLength leaves no empty range behind.
    if (path_is(env, kSendPath)) {
        record->outputs.element_open = 1;
    } else if (path_is(env, kRecvPath)) {
        record->inputs.element_open = 1;
    }
    return TARN_S_OK;
}

TARN_RESULT slave_on_element_text(TARN_ENV* env, void* context)
{
    TARN_SLAVE_RECORD* record = last_record(slave_context(context));
    // One test up front spares other texts the comparisons below. A null record means no Slave has
    // been kept or begun.
    if (record == nullptr || !path_is(env, "EtherCATConfig/Config/Slave/~")) {
        return TARN_S_OK;
    }
    TARN_RESULT result = TARN_S_OK;
    if (path_is(env, kNamePath)) {
        result = read_text(env, &record->name, &record->name_length);
        if (TARN_SUCCEEDED(result)) {
            record->fields |= TARN_SLAVE_FIELD_NAME;
        }
    } else if (path_is(env, kPhysAddrPath)) {
        // The field bit, not the value, tells later whether an address was given, since an ENI
        // could also state 0xFFFF.
        result = service_call_upward(env, SVC_XML_GET_UINT16, &record->fixed_address);
        if (TARN_SUCCEEDED(result)) {
            record->fields |= TARN_SLAVE_FIELD_PHYS_ADDR;
        }
    } else if (path_is(env, kAutoIncAddrPath)) {
        std::uint16_t value = 0;
        result = service_call_upward(env, SVC_XML_GET_UINT16, &value);
        if (result == TARN_E_DECODE) {
            // Written as a negative number by some tools: the same 16 bits.
            std::int16_t signed_value = 0;
            result = service_call_upward(env, SVC_XML_GET_INT16, &signed_value);
            value = static_cast<std::uint16_t>(signed_value);
        }
        // The value is negated as an int and cut to 16 bits: 0xFFFD gives -65533, which becomes 3,
        // and 0 stays 0. The element is not among the required fields; without it the position
        // keeps the 0 of the zeroed record.
        if (TARN_SUCCEEDED(result)) {
            // The auto-increment address of the n-th slave is -n.
            record->global_position = static_cast<std::int16_t>(static_cast<std::uint16_t>(-value));
            record->fields |= TARN_SLAVE_FIELD_AUTO_INC_ADDR;
        }
    } else if (path_is(env, kPhysicsPath)) {
        // Physics has no field bit, so its absence goes unreported, but a text that is present
        // must be valid.
        result = read_physics(env, record);
    } else if (path_is(env, kVendorIdPath)) {
        result = read_word(env, &record->identity.vendor_id);
        record->fields |= TARN_SUCCEEDED(result) ? TARN_SLAVE_FIELD_VENDOR_ID : 0u;
    } else if (path_is(env, kProductCodePath)) {
        result = read_word(env, &record->identity.product_code);
        record->fields |= TARN_SUCCEEDED(result) ? TARN_SLAVE_FIELD_PRODUCT_CODE : 0u;
    } else if (path_is(env, kRevisionNoPath)) {
        result = read_word(env, &record->identity.revision_no);
        record->fields |= TARN_SUCCEEDED(result) ? TARN_SLAVE_FIELD_REVISION_NO : 0u;
    } else if (path_is(env, kSerialNoPath)) {
        result = read_word(env, &record->identity.serial_no);
        record->fields |= TARN_SUCCEEDED(result) ? TARN_SLAVE_FIELD_SERIAL_NO : 0u;
    } else if (path_is(env, kProductRevisionPath)) {
        // Optional as well, yet read_text still refuses an empty text.
        result = read_text(env, &record->product_revision, &record->revision_length);
    } else if (path_is(env, kSendBitStartPath)) {
        result =
            read_range_value(env, record, &record->outputs, true, TARN_SLAVE_FIELD_SEND_BIT_START);
    } else if (path_is(env, kSendBitLengthPath)) {
        result = read_range_value(env, record, &record->outputs, false,
                                  TARN_SLAVE_FIELD_SEND_BIT_LENGTH);
    } else if (path_is(env, kRecvBitStartPath)) {
        result =
            read_range_value(env, record, &record->inputs, true, TARN_SLAVE_FIELD_RECV_BIT_START);
    } else if (path_is(env, kRecvBitLengthPath)) {
        result =
            read_range_value(env, record, &record->inputs, false, TARN_SLAVE_FIELD_RECV_BIT_LENGTH);
    }
    return result;
}

TARN_RESULT slave_on_element_end(TARN_ENV* env, void* context)
{
    TARN_SLAVE_CONTEXT* self = slave_context(context);
    TARN_SLAVE_RECORD* record = last_record(self);
    if (record == nullptr || !path_is(env, kSlavePath)) {
        return TARN_S_OK;
    }
    // Tested before the required fields, so a slave without an address may lack others too and is
    // dropped without an event.
    if ((record->fields & TARN_SLAVE_FIELD_PHYS_ADDR) == 0) {
        // A slave without a station address is no configured slave and takes no index.
        slave_store(self->count, static_cast<std::uint16_t>(self->count - 1));
        // The count is lowered first and the memory freed last, so a look-up bounded by the count
        // no longer reaches the record. The next Slave element takes over this index.
        self->records[self->count] = nullptr;
        free_record(env, record);
        return TARN_S_OK;
    }
    // The event carries the missing bits: fields of 0xB3 give 0xF1 & ~0xB3 = 0x40, the RevisionNo.
    // A refused record stays in the table and is left for slave_free_table.
    const std::uint32_t missing = TARN_SLAVE_FIELDS_REQUIRED & ~record->fields;
    if (missing != 0) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_SLAVE_MISSING_FIELD,
                     std::uint32_t{record->fixed_address}, missing, 0u);
        return TARN_E_CONFIG_VERIFICATION;
    }
    // Checked here and not when the name is read, because Name may come before PhysAddr and the
    // event needs the address. 255 characters pass, 256 do not.
    if (record->name_length >= kNameLimit) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_SLAVE_NAME_TOO_LONG,
                     std::uint32_t{record->fixed_address}, 0u, 0u);
        return TARN_E_CONFIG_VERIFICATION;
    }
    return TARN_S_OK;
}
