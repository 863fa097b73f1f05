// Value records and command lists: serialise, parse (with the byte-order conversion of a writer
// of the other order) and the reply made from a received command.
#include "remote/transport/rpc_value.h"

#include "remote/transport/native_order.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarn::remote {

namespace {

// Reverses each whole unit in place and leaves a tail shorter than one unit as it is: with unit 2,
// the bytes 1 2 3 4 5 become 2 1 4 3 5.
void reverse_units(std::uint8_t* bytes, std::size_t length, std::size_t unit)
{
    for (std::size_t at = 0; at + unit <= length; at += unit) {
        for (std::size_t i = 0; i < unit / 2; ++i) {
            const std::uint8_t b = bytes[at + i];
            bytes[at + i] = bytes[at + unit - 1 - i];
            bytes[at + unit - 1 - i] = b;
        }
    }
}

// Units before the terminator; read byte by byte, as a text16 value parsed from a list points into
// the received bytes at any alignment.
std::size_t text16_units(const void* text)
{
    const auto* bytes = static_cast<const std::uint8_t*>(text);
    std::size_t units = 0;
    // A unit ends the text only when both its bytes are 0, so the single zero byte in the unit of
    // "A" does not. No length bounds the walk: the text must be terminated, which DecodeValue
    // checks for received text.
    while ((bytes[2 * units] | bytes[2 * units + 1]) != 0) {
        ++units;
    }
    return units;
}

// Ownership needs both the owned bit and a code from 19 to 22. On a text record the bit has no
// effect, as its address sits in value and not in data.
bool owns_buffer(const TARN_VALUE_EX& value)
{
    const std::uint32_t code = value.type & RPC_VALUE_CODE_MASK;
    return (value.type & RPC_VALUE_OWNED) != 0 && code >= RPC_VALUE_BYTES &&
           code <= RPC_VALUE_ARRAY64;
}

// Accepts 1 to 3 and 17 to 22; 0, the gap from 4 to 16 and everything from 23 up are unknown.
bool known_code(std::uint32_t code)
{
    return (code >= RPC_VALUE_VALUE && code <= RPC_VALUE_HANDLE) ||
           (code >= RPC_VALUE_TEXT8 && code <= RPC_VALUE_ARRAY64);
}

void stdout_sink(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Never null, as SetRemoteLogSink turns null into stdout_sink, so RemoteLog calls what it loads
// without a check.
std::atomic<RemoteLogSink> g_log_sink{stdout_sink};
std::atomic<std::uint32_t> g_sequence{0};

} // namespace

std::uint32_t RPC_BYTE_ORDER_TAG()
{
    const std::uint32_t probe = 0x1234;
    // The byte at the lowest address decides: 0x34 when the least significant byte comes first,
    // 0x00 on a big-endian host, which stores 00 00 12 34.
    std::uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 0x34 ? RPC_TAG_LITTLE : RPC_TAG_BIG;
}

void SetRemoteLogSink(RemoteLogSink sink)
{
    g_log_sink.store(sink != nullptr ? sink : stdout_sink);
}

void RemoteLog(const char* format, ...)
{
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    // Longer messages are cut to 511 characters and the terminator.
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // The line lives on this stack frame, so a sink that keeps it must copy it. It carries no
    // newline of its own; stdout_sink adds one.
    g_log_sink.load()(line);
}

std::uint32_t NextRpcSequence()
{
    // fetch_add returns the count before the addition, hence the + 1; being atomic, it gives two
    // threads different numbers.
    return g_sequence.fetch_add(1) + 1;
}

void ReleaseValueEx(TARN_VALUE_EX* value)
{
    if (value == nullptr) {
        return;
    }
    // Once the type is 0 the value owns nothing, so a second call frees nothing. The value and
    // size fields keep their contents.
    if (owns_buffer(*value)) {
        std::free(value->data);
        value->data = nullptr;
    }
    value->type = RPC_VALUE_NONE;
}

// --- CRPCBuffer ---

CRPCBuffer* CRPCBuffer::Create(std::size_t capacity)
{
    auto* buffer = new (std::nothrow) CRPCBuffer();
    // With capacity 0 nothing is allocated here, and Data() stays null until the first Reserve.
    if (buffer != nullptr && capacity != 0 && !buffer->Reserve(capacity)) {
        delete buffer;
        return nullptr;
    }
    return buffer;
}

CRPCBuffer::~CRPCBuffer()
{
    std::free(m_data);
}

void CRPCBuffer::AddRef()
{
    m_references.fetch_add(1, std::memory_order_relaxed);
}

void CRPCBuffer::Release()
{
    // Each pass tries to swap the count it read for one less; when another thread got in between,
    // held is reloaded and the step repeated. Every successful release thus takes a different
    // count, and only the one that took it from 1 to 0 deletes.
    std::uint32_t held = m_references.load(std::memory_order_relaxed);
    do {
        if (held == 0) {
            return;
        }
    } while (!m_references.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel));
    if (held == 1) {
        delete this;
    }
}

bool CRPCBuffer::Reserve(std::size_t capacity)
{
    // The null check makes Reserve(0) on a fresh buffer allocate one byte, so Data() is not null
    // after any success.
    if (capacity <= m_capacity && m_data != nullptr) {
        return true;
    }
    // realloc leaves the old block valid when it fails, so the members change only after the
    // check. On success the bytes may have moved: pointers into the old block, parsed text and
    // data among them, are then stale.
    void* grown = std::realloc(m_data, capacity == 0 ? 1 : capacity);
    if (grown == nullptr) {
        return false;
    }
    m_data = static_cast<std::uint8_t*>(grown);
    m_capacity = capacity;
    return true;
}

// --- CTarnArray ---

CTarnArray::CTarnArray() : m_buffer(CRPCBuffer::Create(0)), m_tag(RPC_BYTE_ORDER_TAG()) {}

CTarnArray::~CTarnArray()
{
    Clear();
    if (m_buffer != nullptr) {
        m_buffer->Release();
    }
}

int CTarnArray::Append(std::uint32_t key, const TARN_VALUE_EX& value)
{
    // The list grows 8 entries at a time: capacity 0, 8, 16 and so on. The old array is freed only
    // after the copy, so a failed allocation leaves the list intact. Growing moves the entries,
    // which makes pointers from an earlier GetAt stale.
    if (m_count == m_capacity) {
        const std::uint32_t grown = m_count + kRpcListGrowth;
        // The sum wraps below m_count near 2^32.
        if (grown < m_count) {
            return -1;
        }
        auto* entries = static_cast<Entry*>(std::malloc(sizeof(Entry) * std::size_t{grown}));
        if (entries == nullptr) {
            return -1;
        }
        if (m_count != 0) {
            std::memcpy(entries, m_entries, sizeof(Entry) * m_count);
        }
        std::free(m_entries);
        m_entries = entries;
        m_capacity = grown;
    }
    // Only the record is copied, not what it points to: text and borrowed data must outlive the
    // list's use of them, and an owned block now belongs to the list.
    m_entries[m_count] = {key, value};
    return static_cast<int>(m_count++);
}

void CTarnArray::Clear()
{
    for (std::uint32_t i = 0; i < m_count; ++i) {
        // Entries made by Parse point into m_buffer and carry no owned bit, so they are skipped;
        // freeing them would hand free() an address inside another block.
        if (owns_buffer(m_entries[i].value)) {
            std::free(m_entries[i].value.data);
        }
    }
    std::free(m_entries);
    m_entries = nullptr;
    m_count = 0;
    m_capacity = 0;
}

TARN_VALUE_EX* CTarnArray::GetAt(std::uint32_t index)
{
    return index < m_count ? &m_entries[index].value : nullptr;
}

std::uint32_t CTarnArray::GetKeyAt(std::uint32_t index) const
{
    return index < m_count ? m_entries[index].key : 0;
}

void CTarnArray::SetBuffer(CRPCBuffer* buffer)
{
    // The new reference is taken before the old one is dropped; in the other order, setting the
    // buffer already held could free it first.
    if (buffer != nullptr) {
        buffer->AddRef();
    }
    if (m_buffer != nullptr) {
        m_buffer->Release();
    }
    m_buffer = buffer;
}

std::size_t CTarnArray::GetValueData(const TARN_VALUE_EX& value, const void** data)
{
    *data = nullptr;
    switch (value.type & RPC_VALUE_CODE_MASK) {
    case RPC_VALUE_VALUE:
    case RPC_VALUE_HEADER_VALUE:
    case RPC_VALUE_HANDLE: {
        // The low half of the pointer-sized field holds the 32-bit value.
        const auto* field = reinterpret_cast<const std::uint8_t*>(&value.value);
        // With an 8-byte field the low half starts at byte 8 - 4 = 4 on a big-endian host; with a
        // 4-byte field the shift is 0.
        if constexpr (std::endian::native == std::endian::big) {
            field += sizeof(value.value) - sizeof(std::uint32_t);
        }
        *data = field;
        return sizeof(std::uint32_t);
    }
    case RPC_VALUE_TEXT8:
        if (value.value == 0) {
            return 0;
        }
        *data = reinterpret_cast<const void*>(value.value);
        // The terminator counts as payload, since DecodeValue refuses non-empty text without one:
        // "hi" gives 3 bytes.
        return std::strlen(static_cast<const char*>(*data)) + 1;
    case RPC_VALUE_TEXT16:
        if (value.value == 0) {
            return 0;
        }
        *data = reinterpret_cast<const void*>(value.value);
        return 2 * (text16_units(*data) + 1);
    case RPC_VALUE_BYTES:
    case RPC_VALUE_ARRAY16:
    case RPC_VALUE_ARRAY32:
    case RPC_VALUE_ARRAY64:
        if (value.data == nullptr) {
            return 0;
        }
        *data = value.data;
        // The bytes in use, not the capacity in size: a 64-byte block holding 5 bytes sends 5.
        return value.value;
    default:
        return 0;
    }
}

bool CTarnArray::Serialize()
{
    if (m_buffer == nullptr) {
        return false;
    }
    m_buffer->SetSize(0);
    // Gives even an empty list a non-null Data().
    if (!m_buffer->Reserve(kRpcBufferInitialCapacity)) {
        return false;
    }
    for (std::uint32_t i = 0; i < m_count; ++i) {
        const Entry& entry = m_entries[i];
        const void* payload = nullptr;
        const std::size_t payload_length = GetValueData(entry.value, &payload);
        // The record length is a u32 on the wire: a payload it cannot say is not written.
        const std::uint64_t record_length = std::uint64_t{payload_length} + kRpcRecordHeaderSize;
        if (record_length > 0xFFFFFFFFu) {
            return false;
        }
        const std::size_t at = m_buffer->Size();
        // The sum is made in 64 bits and compared with SIZE_MAX, so it cannot wrap where size_t
        // has 32 bits.
        const std::uint64_t end = at + record_length;
        if (end > SIZE_MAX || !m_buffer->Reserve(static_cast<std::size_t>(end))) {
            return false;
        }
        // Fetched anew for each record, because the Reserve above may have moved the block.
        std::uint8_t* record = m_buffer->Data() + at;
        store_native_u32(record + 0, entry.key);
        store_native_u32(record + 4, entry.value.type & ~RPC_VALUE_LOCAL_BITS);
        store_native_u32(record + 8, entry.value.direction);
        store_native_u32(record + 12, m_tag);
        store_native_u32(record + 16, static_cast<std::uint32_t>(record_length));
        if (payload != nullptr && payload_length != 0) {
            std::memcpy(record + kRpcRecordHeaderSize, payload, payload_length);
        }
        // The size advances only once a record is complete, so a failure on a later one leaves
        // whole records behind.
        m_buffer->SetSize(static_cast<std::size_t>(end));
    }
    return true;
}

int CTarnArray::Parse()
{
    if (m_buffer == nullptr || m_buffer->Data() == nullptr || m_buffer->Size() == 0) {
        return 0;
    }
    // Frees what the old entries own before they are replaced, so parsing again does not append to
    // them.
    Clear();
    std::uint8_t* bytes = m_buffer->Data();
    const std::size_t size = m_buffer->Size();
    std::size_t offset = 0;
    while (offset < size) {
        const char* why = nullptr;
        if (size - offset < kRpcRecordHeaderSize) {
            why = "a record header cut short by the end of the list";
        }
        std::uint8_t* record = bytes + offset;
        std::uint32_t length = 0;
        std::uint32_t tag = 0;
        if (why == nullptr) {
            // The local tag keeps the writer's order for DecodeValue even after the header's own
            // tag is overwritten below.
            tag = load_native_u32(record + 12);
            if (tag != m_tag) {
                // Converts key, type and direction, then the length at 16. The tag at 12 is
                // skipped, as it reads the same in either order.
                reverse_units(record, 12, 4);
                reverse_units(record + 16, 4, 4);
                // Marks the header as converted, so that a parse of the same bytes again does not
                // turn it back; the payload below is converted once in the same way.
                store_native_u32(record + 12, m_tag);
            }
            length = load_native_u32(record + 16);
            // Accepting a length of 0 would leave offset where it is and loop for ever; at least
            // 20 per record guarantees progress.
            if (length < kRpcRecordHeaderSize) {
                // Comparing with the bytes left, rather than adding length to offset, cannot
                // overflow.
                why = "a record length below the record header";
            } else if (length > size - offset) {
                why = "a record length past the end of the list";
            }
        }
        TARN_VALUE_EX value{};
        // Runs left to right: Append is tried only for a record that decoded, and a refused one
        // has already set why.
        if (why == nullptr && DecodeValue(record, length, tag, &value, &why) &&
            Append(load_native_u32(record), value) < 0) {
            why = "no memory for the list";
        }
        if (why != nullptr) {
            RemoteLog("RPC: command list of %zu bytes refused at offset %zu: %s", size, offset,
                      why);
            // Entries accepted before the faulty record go too, so the caller never sees half a
            // list.
            Clear();
            return kRpcParseRefused;
        }
        offset += length;
    }
    return static_cast<int>(m_count);
}

bool CTarnArray::DecodeValue(std::uint8_t* record, std::uint32_t record_length, std::uint32_t tag,
                             TARN_VALUE_EX* value, const char** why)
{
    // The local bits are the reader's: a peer cannot make a record own a buffer.
    *value = {load_native_u32(record + 4) & ~RPC_VALUE_LOCAL_BITS, load_native_u32(record + 8), 0,
              0, nullptr};
    // Keeps the subtraction below from wrapping; Parse has already refused such lengths.
    if (record_length < kRpcRecordHeaderSize) {
        value->type = RPC_VALUE_NONE;
        return true;
    }
    std::uint8_t* payload = record + kRpcRecordHeaderSize;
    const std::size_t length = record_length - kRpcRecordHeaderSize;
    const bool swap = tag != m_tag;
    const std::uint32_t code = value->type & RPC_VALUE_CODE_MASK;
    // An unknown code is no error: the entry stays in the list with its key and direction but type
    // 0, and Parse goes on with the next record.
    if (!known_code(code)) {
        value->type = RPC_VALUE_NONE;
        return true;
    }
    switch (code) {
    case RPC_VALUE_VALUE:
    case RPC_VALUE_HEADER_VALUE:
    case RPC_VALUE_HANDLE:
        // A payload below 4 bytes leaves the value at 0 instead of reading into the next record.
        if (length >= 4) {
            if (swap) {
                reverse_units(payload, 4, 4);
            }
            value->value = load_native_u32(payload);
        }
        break;
    case RPC_VALUE_TEXT8:
        if (length != 0) {
            // The search stays within the payload, so later strlen calls on this pointer end
            // inside the record.
            if (std::memchr(payload, 0, length) == nullptr) {
                *why = "a text8 record without its terminating 0";
                return false;
            }
            value->value = reinterpret_cast<std::uintptr_t>(payload);
        }
        break;
    case RPC_VALUE_TEXT16:
        if (length != 0) {
            std::size_t units = 0;
            // Only whole units are looked at: 5 bytes give 2 units, and the odd last byte cannot
            // serve as a terminator. Empty text skips all this and keeps value 0.
            while (units < length / 2 && (payload[2 * units] | payload[2 * units + 1]) != 0) {
                ++units;
            }
            if (units == length / 2) {
                *why = "a text16 record without its terminating 0";
                return false;
            }
            if (swap) {
                // The terminator needs no conversion, being 0 in either order.
                reverse_units(payload, 2 * units, 2);
            }
            value->value = reinterpret_cast<std::uintptr_t>(payload);
        }
        break;
    default: // bytes and arrays
        // Both fields take the payload length, since the received bytes have no spare capacity.
        // The data is borrowed from the buffer, which must stay alive and unmoved while the entry
        // is used.
        value->value = length;
        value->size = length;
        value->data = length != 0 ? payload : nullptr;
        if (swap && code != RPC_VALUE_BYTES) {
            const std::size_t unit = code == RPC_VALUE_ARRAY16   ? 2
                                     : code == RPC_VALUE_ARRAY32 ? 4
                                                                 : 8;
            reverse_units(payload, length, unit);
        }
        break;
    }
    return true;
}

// --- CRPCCommand ---

CRPCCommand::CRPCCommand() : m_sequence(NextRpcSequence()) {}

void CRPCCommand::OnReply(CRPCBuffer* buffer)
{
    // Only takes the buffer; the values can be looked up after Incoming().Parse().
    m_incoming.SetBuffer(buffer);
}

void CRPCCommand::SetHeader(const char* name)
{
    // The name is stored by address, so it must stay valid until the list is serialised.
    m_outgoing.Append(RPC_KEY_NAME, {RPC_VALUE_TEXT8, RPC_DIRECTION_BOTH,
                                     reinterpret_cast<std::uintptr_t>(name), 0, nullptr});
    m_outgoing.Append(RPC_KEY_ONE, {RPC_VALUE_HEADER_VALUE, RPC_DIRECTION_BOTH, 1, 0, nullptr});
    m_outgoing.Append(RPC_KEY_SEQUENCE,
                      {RPC_VALUE_HEADER_VALUE, RPC_DIRECTION_BOTH, m_sequence, 0, nullptr});
    // The timeout is copied now: SetTimeout has to come before SetHeader to reach the wire.
    m_outgoing.Append(RPC_KEY_TIMEOUT,
                      {RPC_VALUE_HEADER_VALUE, RPC_DIRECTION_BOTH, m_timeout, 0, nullptr});
}

int CRPCCommand::AddArg(const TARN_VALUE_EX& value)
{
    const int index = m_outgoing.Append(RPC_KEY_FIRST_ARG + m_arguments, value);
    // A failed Append does not use up a key, so the arguments keep consecutive keys from 5 on.
    if (index >= 0) {
        ++m_arguments;
    }
    return index;
}

TARN_VALUE_EX* CRPCCommand::FindValue(std::uint32_t key)
{
    // A linear search; when a key occurs twice, the first entry wins.
    for (std::uint32_t i = 0; i < m_incoming.GetCount(); ++i) {
        if (m_incoming.GetKeyAt(i) == key) {
            return m_incoming.GetAt(i);
        }
    }
    return nullptr;
}

bool CRPCCommand::MakeReply(std::uint32_t status)
{
    m_outgoing.Clear();
    for (const std::uint32_t key : {RPC_KEY_NAME, RPC_KEY_ONE, RPC_KEY_SEQUENCE}) {
        const TARN_VALUE_EX* header = FindValue(key);
        if (header == nullptr) {
            return false;
        }
        // The copies still point at the received text and bytes, so the incoming buffer must live
        // until the reply is serialised. Clearing the local bits leaves ownership with the
        // incoming list; otherwise both lists would free the same block.
        TARN_VALUE_EX copy = *header;
        copy.type &= ~RPC_VALUE_LOCAL_BITS;
        m_outgoing.Append(key, copy);
        if (key == RPC_KEY_SEQUENCE) {
            // Replaces the number drawn by the constructor with the sender's, so that the reply
            // carries the number of its command.
            m_sequence = static_cast<std::uint32_t>(header->value);
        }
    }
    m_outgoing.Append(RPC_KEY_STATUS, {RPC_VALUE_VALUE, RPC_DIRECTION_BOTH, status, 0, nullptr});
    for (std::uint32_t n = 0;; ++n) {
        // Arguments end at the first missing key: with keys 5, 6, 7 and 9 present, n = 3 finds
        // nothing and the reply carries three.
        const TARN_VALUE_EX* argument = GetArg(n);
        if (argument == nullptr) {
            break;
        }
        TARN_VALUE_EX copy = *argument;
        copy.type &= ~RPC_VALUE_LOCAL_BITS;
        m_outgoing.Append(RPC_KEY_FIRST_ARG + n, copy);
    }
    return true;
}

void CRPCCommand::SetError()
{
    // Goes into the incoming list, where FindValue reads it like a status from the server.
    m_incoming.Append(RPC_KEY_STATUS,
                      {RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcStatusFailed, 0, nullptr});
}

void CRPCCommandEx::OnReply(CRPCBuffer* buffer)
{
    // The buffer is set before the signal, so the woken thread finds the reply in place.
    CRPCCommand::OnReply(buffer);
    Signal();
}

void CRPCCommandEx::Signal()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_signalled = true;
    }
    m_signal.notify_one();
}

bool CRPCCommandEx::WaitReply(std::uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The flag remembers a signal that came before the wait, and the predicate sends spurious
    // wake-ups back to waiting.
    const bool signalled = m_signal.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                             [this] { return m_signalled; });
    m_signalled = false;
    return signalled;
}

} // namespace tarn::remote

extern "C" {

void* TarnRPCMalloc(int size)
{
    // Checked before the cast, which would turn -1 into the largest size_t.
    if (size < 0) {
        return nullptr;
    }
    return std::malloc(static_cast<std::size_t>(size));
}

void* TarnRPCRealloc(void* pointer, int size)
{
    // Returns before realloc is reached, so the caller's block stays valid and still has to be
    // freed.
    if (size < 0) {
        return nullptr;
    }
    return std::realloc(pointer, static_cast<std::size_t>(size));
}

void TarnRPCFree(void* pointer)
{
    std::free(pointer);
}
}
