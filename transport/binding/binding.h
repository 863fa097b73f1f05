// The packet-driver binding: the one process-wide object through which the master reaches
// libpktdrv.so. It loads the library with dlopen, holds the driver's table and context, keeps the
// adapters opened through it with their traffic counters, and serialises open, close, send,
// poll, the counter operations and the control and wait entries behind one lock. get_buffer,
// release_buffer, the adapter list and the receive callback run without it, as pktdrv.h allows.
//
// The binding is reference-counted: every load needs its release, and only the last release
// closes the adapters and the driver. The driver's close ends the ownership of every buffer it
// handed out, so after the last release the binding, and whoever held chains through it, touch
// none of them again.
//
// The network driver module is its only caller; it is called directly, from any thread. Its
// records come from the process heap, not from an environment: one binding serves every master.
#pragma once

#include "pktdrv/pktdrv.h"
#include "tarn/tarn_result.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

struct TARN_CRITICAL_SECTION;
struct TARN_PKTDRV;

// The library's file and the variable that names its folder.
inline constexpr char TARN_PKTDRV_LIBRARY_NAME[] = "libpktdrv.so";
inline constexpr char TARN_PKTDRV_PATH_VARIABLE[] = "QOR_TARN_WIN32_MASTER2_PATH";
inline constexpr char TARN_PKTDRV_EXPORTS_SYMBOL[] = "vove_driver5_exports";
// The path of the library, terminator included, as the binding builds it.
inline constexpr std::size_t TARN_PKTDRV_PATH_SIZE = 256;
// An adapter name: at most 259 UTF-16 characters and its terminator.
inline constexpr std::size_t TARN_PKTDRV_NAME_SIZE = 260;

// Eleven words: reserved, frames received, frames sent, bytes received, bytes sent, receive
// errors, send errors, four reserved. They wrap silently; send, receive and the receive callback
// count theirs atomically beside the lock.
struct TARN_PKTDRV_COUNTERS {
    std::uint32_t reserved0;
    std::uint32_t frames_received;
    std::uint32_t frames_sent;
    std::uint32_t bytes_received;
    std::uint32_t bytes_sent;
    std::uint32_t receive_errors;
    std::uint32_t send_errors;
    std::uint32_t reserved[4];
};
static_assert(sizeof(TARN_PKTDRV_COUNTERS) == 44);

// One adapter opened through the binding.
struct TARN_PKTDRV_ADAPTER {
    TARN_PKTDRV* owner;
    char16_t name[TARN_PKTDRV_NAME_SIZE];
    TARN_PKTDRV_ADAPTER_HANDLE handle;
    TARN_PKTDRV_RECEIVE_FN master_receive; // none: the master polls
    void* master_context;
    TARN_PKTDRV_COUNTERS counters;
    TARN_PKTDRV_ADAPTER* next;
};

// The adapter list is changed under the lock; send and receive walk it without the lock, between
// raising and lowering `calls` (atomically), and a closed adapter's record is freed only once no
// such call is in progress.
struct TARN_PKTDRV {
    void* library;
    TARN_PKTDRV_CONTEXT context;
    const TARN_PKTDRV_EXPORTS* exports;
    TARN_PKTDRV_ADAPTER* adapters; // newest first
    TARN_CRITICAL_SECTION* lock;
    std::uint32_t extra_references; // references beyond the first
    std::uint32_t calls;            // sends and receives walking the list now
};

// Loads the binding into *slot, or shares the one there (one more reference). The library is
// libpktdrv.so in the folder that QOR_TARN_WIN32_MASTER2_PATH names (a separator is added when
// missing); when the variable is not set, in the folder of the library that holds the binding,
// then wherever the dynamic loader's search path finds it. A path longer than 255 characters,
// a library or symbol that cannot be had, an empty entry of the table or a failing init give
// 0x800C with nothing kept, and an error line in the log that says which and why; 0x8001 when
// memory is short.
TARN_RESULT pktdrv_load(TARN_PKTDRV** slot, const char* configuration);
// Drops one reference; the last closes every adapter, then the driver, and frees the binding.
// The caller clears its slot. The library stays loaded.
TARN_RESULT pktdrv_release(TARN_PKTDRV* binding);

// Opens an adapter by its UTF-8 name (widened to UTF-16) or its UTF-16 name. With a receive
// function the driver's chains reach it on the driver's thread; a chain it answers with a failure
// is counted as a receive error and goes back to the driver's pool. 0x8002 for a name that is not
// valid UTF-8 or has more than 259 UTF-16 characters (never cut), 0x8060 when the driver refuses.
// With a reason buffer, a refusal leaves there why, as the driver tells it (control call 58) in
// the same hold of the lock, so that no other open comes between; always terminated, empty when
// the driver gives no reason.
TARN_RESULT pktdrv_open_adapter(TARN_PKTDRV* binding, const char* name,
                                TARN_PKTDRV_RECEIVE_FN receive, void* context,
                                std::uint32_t* handle, char* reason = nullptr,
                                std::size_t reason_size = 0);
TARN_RESULT pktdrv_open_adapter_w(TARN_PKTDRV* binding, const char16_t* name,
                                  TARN_PKTDRV_RECEIVE_FN receive, void* context,
                                  std::uint32_t* handle, char* reason = nullptr,
                                  std::size_t reason_size = 0);
// 0x8002 when no open adapter has the handle; the driver is then not called.
TARN_RESULT pktdrv_close_adapter(TARN_PKTDRV* binding, std::uint32_t handle);

// A transmit buffer with the caller's flags ORed in; the driver's result.
TARN_RESULT pktdrv_get_buffer(TARN_PKTDRV* binding, std::uint32_t handle,
                              TARN_FRAME_BUFFER** buffer, std::uint32_t flags);
// Gives every buffer of the chain back alone, its next link cleared; 0x803F when any failed.
TARN_RESULT pktdrv_release_buffers(TARN_PKTDRV* binding, std::uint32_t handle,
                                   TARN_FRAME_BUFFER* chain);
// Sends one frame's chain; 0x8060 for a handle that is not open. Counts at least 60 bytes.
TARN_RESULT pktdrv_send(TARN_PKTDRV* binding, std::uint32_t handle, TARN_FRAME_BUFFER* chain);
// Polls an adapter opened without receive function. A handle that is not open gives 0 and leaves
// *chain as it was.
TARN_RESULT pktdrv_receive(TARN_PKTDRV* binding, std::uint32_t handle, TARN_FRAME_BUFFER** chain);

// The adapter names one after another, each with its terminator: UTF-8 (the narrow form) or
// UTF-16. *size holds the buffer's size in bytes on entry and the bytes written on return; 0x8027
// with the size needed when the buffer is too small. *count is the number of names.
TARN_RESULT pktdrv_get_adapter_list(TARN_PKTDRV* binding, char* buffer, std::uint32_t* size,
                                    std::uint32_t* count);
TARN_RESULT pktdrv_get_adapter_list_w(TARN_PKTDRV* binding, char16_t* buffer, std::uint32_t* size,
                                      std::uint32_t* count);

// The driver's control entry under the lock; 0 whatever it answered (the output carries it).
TARN_RESULT pktdrv_call6(TARN_PKTDRV* binding, std::uint32_t handle, std::uint32_t code,
                         const void* input, std::uint32_t input_size, void* output,
                         std::uint32_t* output_size);
// The driver's wait entry under the lock, with the caller's words; 0 whatever it answered.
TARN_RESULT pktdrv_call5(TARN_PKTDRV* binding, std::int32_t adapter, std::uint32_t a,
                         std::uint32_t b, std::uint32_t c, std::uint32_t d);

// The counter block of an open adapter: 0x8015 for no output, 0x8002 for a handle not open.
TARN_RESULT pktdrv_get_adapter_counters(TARN_PKTDRV* binding, std::uint32_t handle,
                                        TARN_PKTDRV_COUNTERS* counters);
TARN_RESULT pktdrv_reset_adapter_counters(TARN_PKTDRV* binding, std::uint32_t handle);
TARN_RESULT pktdrv_is_adapter_open(TARN_PKTDRV* binding, std::uint32_t handle, std::uint8_t* open);

// The length of a chain: each buffer's length plus its attached buffer's; 0 for none.
std::uint32_t pktdrv_chain_length(const TARN_FRAME_BUFFER* chain);

// Adapter names between their two forms, as the binding stores and lists them. The UTF-8 name
// widened into out (TARN_PKTDRV_NAME_SIZE characters): false for a null or malformed name or one
// of more than 259 UTF-16 characters, which is never cut.
bool pktdrv_widen_name(const char* name, char16_t* out);
// The UTF-8 bytes of the UTF-16 name of length characters (stopping at a terminator before),
// its terminator included; a lone surrogate becomes U+FFFD. Writes only what fits below room and
// returns the count it needs.
std::size_t pktdrv_narrow_name(const char16_t* name, std::size_t length, char* out,
                               std::size_t room);
