// Typed value records and command lists of the RPC protocol: what one remote command or one reply
// is in memory, and how a list of values is written into one byte buffer of records and read back.
//
// Every writer puts its native byte order on the wire and says so in each record's byte-order tag;
// a reader converts only the records of a writer whose tag differs from its own. The bytes a list
// parses come from the peer: a record that would make the reader loop or read outside the buffer
// refuses the whole list (Parse answers kRpcParseRefused and says why in one line of the log).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarn::remote {

// Type codes (the low byte of a record's type word).
enum RPC_VALUE_TYPE : std::uint32_t {
    RPC_VALUE_NONE = 0,
    RPC_VALUE_VALUE = 1,        // a 32-bit value
    RPC_VALUE_HEADER_VALUE = 2, // a 32-bit value of the command's header records
    RPC_VALUE_HANDLE = 3,       // a 32-bit handle of a server-side object
    RPC_VALUE_TEXT8 = 17,
    RPC_VALUE_TEXT16 = 18,
    RPC_VALUE_BYTES = 19,
    RPC_VALUE_ARRAY16 = 20,
    RPC_VALUE_ARRAY32 = 21,
    RPC_VALUE_ARRAY64 = 22,
};

// Bits of the type word above the code.
inline constexpr std::uint32_t RPC_VALUE_CODE_MASK = 0xFF;
inline constexpr std::uint32_t RPC_VALUE_GROW = 0x100;   // the client may put a larger buffer in
inline constexpr std::uint32_t RPC_VALUE_OWNED = 0x1000; // data belongs to the record
inline constexpr std::uint32_t RPC_VALUE_LOCAL_BITS = 0xF000; // never travel

enum RPC_DIRECTION : std::uint32_t {
    RPC_DIRECTION_IN = 1,
    RPC_DIRECTION_OUT = 2,
    RPC_DIRECTION_BOTH = 3,
};

// Keys of a command list.
enum RPC_RECORD_KEY : std::uint32_t {
    RPC_KEY_NAME = 0,
    RPC_KEY_SEQUENCE = 1,
    RPC_KEY_ONE = 2,
    RPC_KEY_STATUS = 3,
    RPC_KEY_FIRST_ARG = 5,
    RPC_KEY_TIMEOUT = 0x7FFFFFFF,
};

// The 20-byte header of a serialised record: five u32 in the writer's byte order.
struct RPC_RECORD_HEADER {
    std::uint32_t key;
    std::uint32_t type; // with bits 12 to 15 cleared
    std::uint32_t direction;
    std::uint32_t tag;    // RPC_BYTE_ORDER_TAG of the writer
    std::uint32_t length; // 20 + payload length
};
static_assert(sizeof(RPC_RECORD_HEADER) == 20);
inline constexpr std::uint32_t kRpcRecordHeaderSize = 20;

// The byte-order tag: 0 for a writer that stores the least significant byte first, 0xFFFFFFFF
// otherwise. Both read the same in either order, so a tag is compared as it stands.
inline constexpr std::uint32_t RPC_TAG_LITTLE = 0;
inline constexpr std::uint32_t RPC_TAG_BIG = 0xFFFFFFFF;
std::uint32_t RPC_BYTE_ORDER_TAG();

inline constexpr std::uint32_t kRpcStatusFailed = 0x80004005; // a command marked failed locally
inline constexpr std::uint32_t kRpcResultPreset = 0x8801; // argument 1 before the server sets it
inline constexpr std::uint32_t kRpcDefaultTimeoutMs = 20000;
inline constexpr std::uint32_t kRpcBufferInitialCapacity = 1024;
inline constexpr std::uint32_t kRpcListGrowth = 8;
inline constexpr int kRpcParseRefused = -1;

// One typed value. value: the 32-bit value (types 1 to 3), the text's address (17, 18) or the
// bytes used in data (19 to 22); size: the capacity of data (19 to 22).
typedef struct _TARN_VALUE_EX {
    std::uint32_t type;
    std::uint32_t direction;
    std::uintptr_t value;
    std::uintptr_t size;
    void* data;
} TARN_VALUE_EX;

// A reference-counted byte buffer: a list serialises into it or parses from it, every queued
// message that sends it and every received message hold it. Made with one reference, that of its
// maker; the last Release frees it. Releases on two threads are never lost against each other.
class CRPCBuffer {
public:
    static CRPCBuffer* Create(std::size_t capacity); // null when it cannot be allocated
    void AddRef();
    void Release();
    std::uint32_t References() const { return m_references.load(); }

    // Grows the capacity to at least `capacity` (to exactly that when it must grow); false when it
    // cannot be allocated (the buffer keeps its bytes).
    bool Reserve(std::size_t capacity);
    std::uint8_t* Data() { return m_data; }
    const std::uint8_t* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    std::size_t Capacity() const { return m_capacity; }
    void SetSize(std::size_t size) { m_size = size; }

    CRPCBuffer(const CRPCBuffer&) = delete;
    CRPCBuffer& operator=(const CRPCBuffer&) = delete;

private:
    CRPCBuffer() = default;
    ~CRPCBuffer();

    std::atomic<std::uint32_t> m_references{1};
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::uint8_t* m_data = nullptr;
};

// A list of keyed values with its serialisation buffer.
class CTarnArray {
public:
    struct Entry {
        std::uint32_t key;
        TARN_VALUE_EX value;
    };

    CTarnArray();
    virtual ~CTarnArray();
    CTarnArray(const CTarnArray&) = delete;
    CTarnArray& operator=(const CTarnArray&) = delete;

    int Append(std::uint32_t key, const TARN_VALUE_EX& value); // its index, or -1
    void Clear();
    std::uint32_t GetCount() const { return m_count; }
    std::uint32_t GetCapacity() const { return m_capacity; }
    TARN_VALUE_EX* GetAt(std::uint32_t index);
    std::uint32_t GetKeyAt(std::uint32_t index) const;

    // The payload of a value as it is written: its length, and *data its bytes (null and 0 for a
    // type without payload).
    static std::size_t GetValueData(const TARN_VALUE_EX& value, const void** data);

    bool Serialize();
    // The number of entries read; 0 for a missing or empty buffer; kRpcParseRefused (the list is
    // then empty) for a buffer that is no list of records.
    int Parse();
    // Fills *value from the record at `record` (its header already in this reader's order);
    // false for a record the reader refuses (*why names the fault).
    bool DecodeValue(std::uint8_t* record, std::uint32_t record_length, std::uint32_t tag,
                     TARN_VALUE_EX* value, const char** why);

    CRPCBuffer* GetBuffer() { return m_buffer; }
    // Drops the reference to the current buffer and takes one to `buffer` (may be null).
    void SetBuffer(CRPCBuffer* buffer);
    std::uint32_t GetTag() const { return m_tag; }
    void SetTag(std::uint32_t tag) { m_tag = tag; } // a writer of another order, for tests

private:
    Entry* m_entries = nullptr;
    std::uint32_t m_count = 0;
    std::uint32_t m_capacity = 0;
    CRPCBuffer* m_buffer = nullptr;
    std::uint32_t m_tag;
};

// One command or one reply: the list it sends and the list it received.
class CRPCCommand {
public:
    CRPCCommand();
    virtual ~CRPCCommand() = default;
    virtual void OnReply(CRPCBuffer* buffer);

    void SetHeader(const char* name);
    // Appends an argument under key 5 + the argument counter; the counter grows by one.
    int AddArg(const TARN_VALUE_EX& value);
    TARN_VALUE_EX* FindValue(std::uint32_t key);
    TARN_VALUE_EX* GetArg(std::uint32_t n) { return FindValue(n + RPC_KEY_FIRST_ARG); }
    std::uint32_t GetSequence() const { return m_sequence; }
    bool MakeReply(std::uint32_t status);
    void SetError();

    CTarnArray& Outgoing() { return m_outgoing; }
    CTarnArray& Incoming() { return m_incoming; }
    std::uint32_t GetTimeout() const { return m_timeout; }
    void SetTimeout(std::uint32_t milliseconds) { m_timeout = milliseconds; }
    std::uint32_t GetSendTime() const { return m_send_time; }
    void SetSendTime(std::uint32_t milliseconds) { m_send_time = milliseconds; }

private:
    CTarnArray m_outgoing;
    CTarnArray m_incoming;
    std::uint32_t m_sequence;
    std::uint32_t m_arguments = 0;
    std::uint32_t m_timeout = kRpcDefaultTimeoutMs;
    std::uint32_t m_send_time = 0;
};

// A command on whose reply a thread waits: OnReply signals an auto-reset event.
class CRPCCommandEx : public CRPCCommand {
public:
    void OnReply(CRPCBuffer* buffer) override;
    // Waits for the event up to `milliseconds`; true when it was signalled (and resets it).
    bool WaitReply(std::uint32_t milliseconds);
    void Signal();

private:
    std::mutex m_mutex;
    std::condition_variable m_signal;
    bool m_signalled = false;
};

// The library's command sequence: 1 for the first command, wrapping modulo 2^32.
std::uint32_t NextRpcSequence();

// Releases the value's buffer when it owns one and sets its type word to 0.
void ReleaseValueEx(TARN_VALUE_EX* value);

// Where the transport's diagnostic lines go (standard output unless a test takes them).
using RemoteLogSink = void (*)(const char* line);
void SetRemoteLogSink(RemoteLogSink sink);
void RemoteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tarn::remote

// The heap of every buffer the client library hands to the application: the C heap; a negative
// size fails.
extern "C" {
__attribute__((visibility("default"))) void* TarnRPCMalloc(int size);
__attribute__((visibility("default"))) void* TarnRPCRealloc(void* pointer, int size);
__attribute__((visibility("default"))) void TarnRPCFree(void* pointer);
}
