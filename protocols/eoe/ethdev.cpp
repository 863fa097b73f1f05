// The Ethernet device (module 0x44, see ethdev_services.h) with its host adapter: on Linux a TAP
// device of /dev/net/tun, named by "eoe.adapter", opened at a configuration load that has an EoE
// slave (the host port joins the switch then) and read by a thread of its own until the
// configuration is unloaded. Frames for the host are written to the device on the WORK executor
// as the switch delivers them; frames the read thread reads go through receive slots (taken and
// given back without a lock) to a task of the WORK executor, which hands them to the switch.
#include "protocols/eoe/ethdev.h"

#include "core/env/env_services.h"
#include "core/ini/ini_services.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_master.h"
#include "mailbox/machine/mailbox_services.h"
#include "protocols/eoe/vswitch_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/if_tun.h>
#include <net/if.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kDefaultQueueLength = 64;
constexpr std::uint32_t kAdapterNameSize = 64;
constexpr std::uint32_t kAddressTextSize = 32;
constexpr std::uint32_t kReadBufferSize = 1600;
constexpr std::uint8_t kMailboxTypeEoe = 2;
// The master's section of the INI file.
const char* const kDefaultSection = nullptr;

struct EthdevState;

struct RxSlot {
    std::atomic<std::uint8_t> free;
    std::uint32_t length;
    std::uint8_t data[TARN_VSWITCH_BUFFER_SIZE];
};

struct EthdevState {
    EthdevState* master; // the master environment's state (itself there)
    TARN_ENV* env;
    // Settings.
    std::uint32_t rx_queue_length;
    std::uint32_t tx_queue_length;
    std::uint8_t ipv6_allowed;
    char adapter[kAdapterNameSize];
    char address_text[kAddressTextSize];
    char mask_text[kAddressTextSize];
    std::uint32_t address; // network order bytes, first number first
    std::uint32_t mask;
    // Master: the device while a configuration with EoE slaves is loaded.
    std::uint8_t eoe_present;
    std::atomic<int> fd;
    TARN_THREAD* reader;
    RxSlot* slots;
    std::uint32_t slot_count;
};

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_parameters_read(TARN_ENV* env, void* context);
TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**);
TARN_RESULT on_config_unload(TARN_ENV*, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**);
TARN_RESULT on_deliver(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t port,
                       std::uint8_t frame_number, const std::uint8_t* frame, std::uint32_t length);
TARN_RESULT to_host(TARN_ENV* env, void* context, const std::uint8_t* frame, std::uint32_t length);
TARN_RESULT from_host(TARN_ENV* env, void* context, const std::uint8_t* frame,
                      std::uint32_t length);
TARN_RESULT rx_deliver(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);

int error_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size, "Ethernet device error is occurred: error code 0x%04X",
                         static_cast<unsigned>(e.p3));
}

constexpr TarnEventText kTexts[] = {
    {TARN_EVT_ETHDEV_ERROR, nullptr, error_text},
};

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
constexpr TARN_TASK_DESC kRxDeliverDesc = {TARN_EXECUTOR_WORK, 127, 0, SVC_ETHDEV_RX_DELIVER.id};

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<EthdevState>(kMasterAndWork, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, on_parameters_read>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_VSWITCH_EVT_DELIVER, on_deliver>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_ETHDEV_TO_HOST, to_host>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_ETHDEV_FROM_HOST, from_host>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_ETHDEV_RX_DELIVER, rx_deliver>(TARN_ENV_KIND_WORK),
};

EthdevState* state_of(void* context)
{
    return static_cast<EthdevState*>(context);
}

EthdevState* master_state(TARN_ENV* env, EthdevState* state)
{
    return registrar_master_state(env, state, TARN_MODULE_ETHDEV);
}

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block)
{
    EthdevState* state = state_of(block);
    state->env = env;
    state->fd.store(-1);
    if ((kind & TARN_ENV_KIND_EXECUTORS) == 0) {
        state->master = state;
    }
    return TARN_S_OK;
}

void stop_reader(EthdevState* state)
{
    if (state->reader != nullptr) {
        (void)TarnStopThread(state->reader, 0xFFFFFFFFu);
        state->reader = nullptr;
    }
}

void close_device(EthdevState* state)
{
    stop_reader(state);
    const int fd = state->fd.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

// The receive slots stay until the master goes: a frame of the last read may still wait for the
// WORK executor in one of them.
void free_slots(TARN_ENV* env, EthdevState* state)
{
    if (state->slots != nullptr) {
        (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(state->slots));
        state->slots = nullptr;
    }
    state->slot_count = 0;
}

void state_fini(TARN_ENV* env, void* block)
{
    EthdevState* state = state_of(block);
    if (state->master == state) {
        close_device(state);
        free_slots(env, state);
    }
}

// "%u.%u.%u.%u", first number first; 0 when the text is no address.
std::uint32_t parse_address(const char* text)
{
    unsigned b[4] = {};
    if (std::sscanf(text, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]) != 4 || b[0] > 255 ||
        b[1] > 255 || b[2] > 255 || b[3] > 255) {
        return 0;
    }
    return b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    EthdevState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    state->rx_queue_length = kDefaultQueueLength;
    state->tx_queue_length = kDefaultQueueLength;
    state->ipv6_allowed = 0;
    state->adapter[0] = '\0';
    std::snprintf(state->address_text, sizeof(state->address_text), "192.168.10.1");
    std::snprintf(state->mask_text, sizeof(state->mask_text), "255.255.255.0");
    TARN_RESULT result =
        service_call_upward(env, SVC_INI_ATTACH_VARIABLE, kDefaultSection, "ethdev.rx.queuelength",
                            TARN_INI_TYPE_INT32, &state->rx_queue_length, 4);
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(env, SVC_INI_ATTACH_VARIABLE, kDefaultSection,
                                     "ethdev.tx.queuelength", TARN_INI_TYPE_INT32,
                                     &state->tx_queue_length, 4);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(env, SVC_INI_ATTACH_VARIABLE, kDefaultSection,
                                     "ethdev.ipv6.master", TARN_INI_TYPE_FLAG,
                                     static_cast<void*>(&state->ipv6_allowed), std::uint32_t{1});
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(env, SVC_INI_ATTACH_VARIABLE, kDefaultSection, "EoEDevIp",
                                     TARN_INI_TYPE_STRING, state->address_text, kAddressTextSize);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(env, SVC_INI_ATTACH_VARIABLE, kDefaultSection, "EoEDevMask",
                                     TARN_INI_TYPE_STRING, state->mask_text, kAddressTextSize);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(env, SVC_INI_ATTACH_VARIABLE, kDefaultSection, "eoe.adapter",
                                     TARN_INI_TYPE_STRING, state->adapter, kAdapterNameSize);
    }
    return result;
}

TARN_RESULT on_parameters_read(TARN_ENV*, void* context)
{
    EthdevState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    if (state->rx_queue_length == 0) {
        state->rx_queue_length = kDefaultQueueLength;
    }
    if (state->tx_queue_length == 0) {
        state->tx_queue_length = kDefaultQueueLength;
    }
    state->address = parse_address(state->address_text);
    state->mask = parse_address(state->mask_text);
    return TARN_S_OK;
}

// ---- the TAP device ---------------------------------------------------------------------------

// Opens the TAP device of the name and brings its link up: 0x8050 for no name or a device that
// cannot be made, 0x800D for a link that does not come up.
TARN_RESULT open_tap(const char* name, int* out)
{
    if (name[0] == '\0' || std::strlen(name) >= IFNAMSIZ) {
        return TARN_E_FILE_OPEN;
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return TARN_E_FILE_OPEN;
    }
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::memcpy(request.ifr_name, name, std::strlen(name));
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        ::close(fd);
        return TARN_E_FILE_OPEN;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    if (control >= 0) {
        ::close(control);
    }
    if (!up) {
        ::close(fd);
        return TARN_E_DRIVER_INIT;
    }
    *out = fd;
    return TARN_S_OK;
}

// The read thread: each frame the device gives goes into a free receive slot and to the WORK
// executor; without a free slot, or when the post fails, it is lost.
void read_thread(void* argument)
{
    auto* state = static_cast<EthdevState*>(argument);
    std::uint8_t buffer[kReadBufferSize];
    while (!TarnThreadStopRequested()) {
        const int fd = state->fd.load();
        if (fd < 0) {
            return;
        }
        pollfd readable = {fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0 || (readable.revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            continue;
        }
        RxSlot* slot = nullptr;
        for (std::uint32_t i = 0; i < state->slot_count && slot == nullptr; ++i) {
            std::uint8_t expected = 1;
            if (state->slots[i].free.compare_exchange_strong(expected, 0,
                                                             std::memory_order_acquire)) {
                slot = &state->slots[i];
            }
        }
        if (slot == nullptr) {
            continue;
        }
        // A frame longer than a slot is cut; the switch refuses what is then still too long.
        slot->length = static_cast<std::uint32_t>(n) < TARN_VSWITCH_BUFFER_SIZE
                           ? static_cast<std::uint32_t>(n)
                           : TARN_VSWITCH_BUFFER_SIZE;
        std::memcpy(slot->data, buffer, slot->length);
        if (TARN_FAILED(service_call(state->env, SVC_TASK_POST, &kRxDeliverDesc,
                                     reinterpret_cast<std::uintptr_t>(slot), TARN_EXECUTOR_WORK))) {
            slot->free.store(1, std::memory_order_release);
        }
    }
}

// ---- life cycle -------------------------------------------------------------------------------

TARN_RESULT on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    EthdevState* state = state_of(context);
    if (state == nullptr || TARN_FAILED(service_call(env, SVC_MAILBOX_IS_PROTOCOL_SUPPORTED,
                                                     TARN_MAILBOX_TYPE{kMailboxTypeEoe}))) {
        return TARN_S_OK; // no EoE slave: the device stays stopped
    }
    state->eoe_present = 1;
    TARN_RESULT result = service_call(env, SVC_VSWITCH_JOIN, std::uint16_t{0});
    if (TARN_FAILED(result)) {
        return result;
    }
    if (state->slots == nullptr) {
        void* block = nullptr;
        if (TARN_FAILED(service_call(
                env, SVC_MEMORY_ALLOC,
                static_cast<std::uint32_t>(state->rx_queue_length * sizeof(RxSlot)), &block)) ||
            block == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        state->slots = static_cast<RxSlot*>(block);
        state->slot_count = state->rx_queue_length;
        for (std::uint32_t i = 0; i < state->slot_count; ++i) {
            new (&state->slots[i].free) std::atomic<std::uint8_t>(1);
            state->slots[i].length = 0;
        }
    }
    int fd = -1;
    result = open_tap(state->adapter, &fd);
    if (TARN_FAILED(result)) {
        // The configuration loads without a host adapter; frames for the host are lost.
        (void)service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_ETHDEV_ERROR, std::uint32_t{0},
                           std::uint32_t{0}, std::uint32_t{result});
        return TARN_S_OK;
    }
    state->fd.store(fd);
    // The host's frames are read for as long as the configuration is loaded, in every state:
    // EoE works from PRE-OP on.
    result = TarnCreateThread("tarn_eoe_rx", 0, TARN_THREAD_PRIORITY_NORMAL, 0, read_thread, state,
                              &state->reader);
    if (TARN_FAILED(result)) {
        (void)service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVT_ETHDEV_ERROR, std::uint32_t{0},
                           std::uint32_t{0}, std::uint32_t{TARN_E_DRIVER_LOAD});
        state->reader = nullptr;
        close_device(state);
    }
    return TARN_S_OK;
}

TARN_RESULT on_config_unload(TARN_ENV*, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    EthdevState* state = state_of(context);
    if (state != nullptr) {
        state->eoe_present = 0;
        close_device(state);
    }
    return TARN_S_OK;
}

// ---- frames -----------------------------------------------------------------------------------

bool dropped_ipv6(const EthdevState* master, const std::uint8_t* frame, std::uint32_t length)
{
    return master->ipv6_allowed == 0 && length > 13 && frame[12] == 0x86 && frame[13] == 0xDD;
}

TARN_RESULT on_deliver(TARN_ENV* env, void*, std::uint16_t station, std::uint8_t, std::uint8_t,
                       const std::uint8_t* frame, std::uint32_t length)
{
    if (station != 0) {
        return TARN_S_OK;
    }
    return service_broadcast(env, SVC_ETHDEV_TO_HOST, frame, length);
}

TARN_RESULT to_host(TARN_ENV* env, void* context, const std::uint8_t* frame, std::uint32_t length)
{
    const EthdevState* master = master_state(env, state_of(context));
    if (master == nullptr || dropped_ipv6(master, frame, length)) {
        return TARN_S_OK;
    }
    const int fd = master->fd.load();
    if (fd < 0) {
        return TARN_S_OK; // no host adapter: the frame is lost
    }
    const ssize_t written = ::write(fd, frame, length);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return TARN_E_BUSY;
    }
    return TARN_S_OK; // a failed write is not reported
}

TARN_RESULT from_host(TARN_ENV* env, void* context, const std::uint8_t* frame, std::uint32_t length)
{
    const EthdevState* master = master_state(env, state_of(context));
    if (master == nullptr || dropped_ipv6(master, frame, length)) {
        return TARN_S_OK;
    }
    (void)service_call(env, SVC_VSWITCH_FORWARD, std::uint16_t{0}, std::uint8_t{0}, frame, length);
    return TARN_S_OK;
}

TARN_RESULT rx_deliver(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* slot = reinterpret_cast<RxSlot*>(argument);
    (void)service_broadcast(env, SVC_ETHDEV_FROM_HOST, static_cast<const std::uint8_t*>(slot->data),
                            slot->length);
    slot->free.store(1, std::memory_order_release);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT ethdev_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_ETHDEV, kRegistrations,
                                  std::size(kRegistrations));
}
