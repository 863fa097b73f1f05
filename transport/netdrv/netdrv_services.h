// Services of the network driver (module 0x0F): the master's front end to the packet driver.
//
// Where they live and who calls them:
// - master environment (any thread that holds the master, never the RT executor): open, close,
//   find and the driver wait. Open and close block for one request to the resource manager (at
//   most 1 s); the wait blocks for the driver's wait.
// - RT executor environment (the RT executor thread): transmit buffers, send, poll, release,
//   control calls, delivery of received frames and the receive task. None of them blocks but on
//   the binding's lock, which the driver wait may hold.
// - root environment (any thread): the adapter lists and the driver's availability.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_NETDRV = 0x0F;

struct TARN_FRAME_BUFFER;

// Master: (UTF-8 name, out handle) opens the adapter for this master and claims "NIC:" + name at
// the resource manager; 0x8002 for a name that is not UTF-8 or longer than
// TARN_NETDRV_MAX_NAME_BYTES, the claim's error (0x803F when another master holds it), 0x8060
// when the driver cannot open it.
inline constexpr Service<0xF0000, const char*, std::uint32_t*> SVC_NETDRV_OPEN_ADAPTER{};
// Master: event (handle); every hook runs. The module's own hook closes the adapter and
// releases its claim; 0x8002 when the master has no adapter with that handle.
inline constexpr Service<0xF0001, std::uint32_t> SVC_NETDRV_CLOSE_ADAPTER{};
// RT: (handle, out buffer, flags) a transmit buffer with the flags ORed in.
inline constexpr Service<0xF0002, std::uint32_t, TARN_FRAME_BUFFER**, std::uint32_t>
    SVC_NETDRV_GET_BUFFER{};
// RT: event (handle, chain of one frame); the module's hook sends it. After a successful send the
// chain is the driver's; after a failed one the caller releases it.
inline constexpr Service<0xF0003, std::uint32_t, TARN_FRAME_BUFFER*> SVC_NETDRV_SEND{};
// RT: event (handle, frame) raised for every received frame; the frame is the hooks' only during
// the call.
inline constexpr Service<0xF0004, std::uint32_t, TARN_FRAME_BUFFER*> SVC_NETDRV_FRAME_RECEIVED{};
// RT: (handle, chain) gives every buffer of the chain back to the driver.
inline constexpr Service<0xF0005, std::uint32_t, TARN_FRAME_BUFFER*> SVC_NETDRV_RELEASE_BUFFERS{};
// Root: (driver number, out available) 1 when that driver is loaded and usable; driver 0 is the
// packet driver, the only one there is.
inline constexpr Service<0xF0007, std::uint32_t, std::uint8_t*> SVC_NETDRV_IS_AVAILABLE{};
// Root: (UTF-8 buffer, in/out size in bytes, out count) the adapter names one after another.
inline constexpr Service<0xF0008, char*, std::uint32_t*, std::uint32_t*>
    SVC_NETDRV_GET_ADAPTER_LIST{};
// Master: (UTF-8 name, out handle) the first-opened adapter of this master of that name; 0x8002
// when none.
inline constexpr Service<0xF0009, const char*, std::uint32_t*> SVC_NETDRV_FIND_ADAPTER{};
// Master, reached upward from any environment of the master and any thread: (buffer, size) the
// names of this master's open adapters in opening order, separated by ", ", terminated and cut to
// the size; an empty text when none is open. 0x8015 for a null buffer or a size of 0.
inline constexpr Service<0xF0018, char*, std::uint32_t> SVC_NETDRV_GET_OPEN_NAMES{};
// Root: (out array of names, out count) the adapters' UTF-16 names. The array and the names
// belong to the module and stay valid until the library stops, whatever other calls do.
inline constexpr Service<0xF000A, const char16_t* const**, std::uint16_t*>
    SVC_NETDRV_GET_ADAPTER_NAMES{};
// Root: (UTF-16 buffer, in/out size in bytes, out count) as SVC_NETDRV_GET_ADAPTER_LIST.
inline constexpr Service<0xF000B, char16_t*, std::uint32_t*, std::uint32_t*>
    SVC_NETDRV_GET_ADAPTER_LIST_W{};
// RT: the receive task; its argument is a receive entry of the master.
inline constexpr TaskService<0xF000C> SVC_NETDRV_RECEIVE_TASK{};
// Master: the close of the receive path at the shutdown, once the work that the shutdown's
// earlier hooks left (the detach of every channel) has ended; its argument is that work's request.
inline constexpr TaskService<0xF0011> SVC_NETDRV_RECEIVE_CLOSE{};
// RT: the receive of the adapters whose frames the RT executor waits for itself (their driver
// offers a receive descriptor): posted by the RT executor's own wait when one of them is
// readable; it takes what the driver holds and hands it on as the receive task does. Its argument
// is the master's state.
inline constexpr TaskService<0xF0017> SVC_NETDRV_POLL_TASK{};
// RT: event (handle, in/out chain); the module's hook polls an adapter opened without receive
// function. A handle that is not open leaves the chain as the caller set it.
inline constexpr Service<0xF000D, std::uint32_t, TARN_FRAME_BUFFER**> SVC_NETDRV_POLL{};
// RT: (handle or 0, code, input, input size, output, in/out output size) the driver's control
// call; 0 whatever the driver answered (0x8806 when the binding's lock fails).
inline constexpr Service<0xF000E, std::uint32_t, std::uint32_t, const void*, std::uint32_t, void*,
                         std::uint32_t*>
    SVC_NETDRV_CONTROL6{};
// Master: (UTF-16 name, out handle) as SVC_NETDRV_OPEN_ADAPTER.
inline constexpr Service<0xF000F, const char16_t*, std::uint32_t*> SVC_NETDRV_OPEN_ADAPTER_W{};
// Master: (UTF-16 name, out handle) as SVC_NETDRV_FIND_ADAPTER, whole characters compared.
inline constexpr Service<0xF0010, const char16_t*, std::uint32_t*> SVC_NETDRV_FIND_ADAPTER_W{};
// RT: (handle, frame) hands one received frame to the master's hooks; always 0.
inline constexpr Service<0xF0013, std::uint32_t, TARN_FRAME_BUFFER*> SVC_NETDRV_DELIVER{};
// Master: (adapter or -1, four words) the driver's wait; 0 whatever the driver answered.
inline constexpr Service<0xF0015, std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t>
    SVC_NETDRV_CONTROL5{};

// The notes of master redundancy (module 0x57), which the network driver gives for every frame and
// which that module serves in RT (and CLEAR_RECEIVED in the master environment) only when
// "master.redundancy.enable" is set; without it the calls find no handler and nothing happens.
// RT: an ordinary frame was received (none of the status flags 0x08, 0x20, 0x80, 0x200); 0.
inline constexpr Service<0x570007> SVC_REDUNDANCY_NOTE_FRAME{};
// RT: a frame other than a transmit stamp was handed to the driver; 0.
inline constexpr Service<0x570008> SVC_REDUNDANCY_NOTE_SEND{};
// Master: an adapter was opened; the note of a received frame starts again; 0.
inline constexpr Service<0x570009> SVC_REDUNDANCY_CLEAR_RECEIVED{};

// The longest adapter name, in UTF-8 bytes without terminator: "NIC:" and the name travel whole
// as one resource name of the resource manager, at most 255 bytes.
inline constexpr std::uint32_t TARN_NETDRV_MAX_NAME_BYTES = 251;
