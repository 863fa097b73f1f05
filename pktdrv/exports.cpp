// The driver table "vove_driver5_exports". Every entry resolves its context word to a driver
// instance and catches everything at this boundary: no exception leaves the library.
#include "pktdrv/counted_slot.h"
#include "pktdrv/driver.h"
#include "pktdrv/raw_socket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tarn::pktdrv {

namespace {

// Context words are slot + 1 in the low byte and a generation above it, so that a closed
// context is not taken for a newer instance.
constexpr std::size_t kMaxInstances = 16;

// An entry finds its instance without a lock (see CountedSlot); the key is the context word.
using InstanceSlot = CountedSlot<TARN_PKTDRV_CONTEXT, Driver>;

struct Instances {
    std::mutex mutex; // opening and closing only
    std::array<InstanceSlot, kMaxInstances> slots{};
    TARN_PKTDRV_CONTEXT generation = 0;
};

// The table of instances lives as long as the process and is never destroyed: an instance ends
// only when its user closes it. At process exit the handlers that destroy this library's static
// objects may run before its user's last close (a library that stops from its own exit handler
// or destructor), and that close must still find its instance.
Instances& instances()
{
    static Instances* const table = new Instances();
    return *table;
}

// The instance of a context word for the length of one entry (empty when the word is unknown).
class Instance : public CountedRef<TARN_PKTDRV_CONTEXT, Driver> {
public:
    explicit Instance(TARN_PKTDRV_CONTEXT context) : CountedRef(find(context)) {}

private:
    static CountedRef find(TARN_PKTDRV_CONTEXT context)
    {
        const std::size_t slot = context & 0xFFu;
        if (slot == 0 || slot > kMaxInstances) {
            return {};
        }
        return CountedRef(instances().slots[slot - 1], context);
    }
};

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(const char16_t* text)
{
    std::string out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        std::uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) +
                   (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::u16string utf8_to_utf16(const std::string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0xFFFD;
        std::size_t extra = 0;
        if (byte < 0x80) {
            code = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            code = byte & 0x1Fu;
            extra = 1;
        } else if ((byte & 0xF0) == 0xE0) {
            code = byte & 0x0Fu;
            extra = 2;
        } else if ((byte & 0xF8) == 0xF0) {
            code = byte & 0x07u;
            extra = 3;
        }
        ++i;
        for (std::size_t k = 0; k < extra; ++k, ++i) {
            if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                code = 0xFFFD;
                break;
            }
            code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// A narrow name reaches the driver widened byte by byte (as signed characters); its low bytes
// are the caller's UTF-8 bytes again.
std::string narrowed(const char16_t* text)
{
    std::string out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        out += static_cast<char>(text[i] & 0xFF);
    }
    return out;
}

// A segment description is an XML file whose root element is <Segment>; the ESI files that may
// lie beside it are not adapters.
bool is_segment_description(const std::string& path)
{
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".xml") != 0) {
        return false;
    }
    std::ifstream file(path);
    std::string head(4096, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    std::size_t at = 0;
    for (;;) {
        at = head.find('<', at);
        if (at == std::string::npos) {
            return false;
        }
        if (head.compare(at, 2, "<?") == 0) {
            at = head.find("?>", at);
        } else if (head.compare(at, 4, "<!--") == 0) {
            at = head.find("-->", at);
        } else {
            return head.compare(at, 8, "<Segment") == 0 &&
                   (at + 8 < head.size() &&
                    (head[at + 8] == ' ' || head[at + 8] == '>' || head[at + 8] == '\n' ||
                     head[at + 8] == '\t' || head[at + 8] == '\r'));
        }
        if (at == std::string::npos) {
            return false;
        }
    }
}

// --- the eleven entries ----------------------------------------------------------------------

TARN_PKTDRV_RESULT drv_init(TARN_PKTDRV_CONTEXT, TARN_PKTDRV_CONTEXT* context_out,
                            const char* configuration) noexcept
{
    if (context_out == nullptr) {
        return kInvalidPointer;
    }
    try {
        auto driver = std::make_unique<Driver>(parse_configuration(configuration));
        Instances& all = instances();
        std::lock_guard<std::mutex> guard(all.mutex);
        for (std::size_t slot = 0; slot < kMaxInstances; ++slot) {
            InstanceSlot& entry = all.slots[slot];
            if (entry.object.load() == nullptr) {
                all.generation = (all.generation + 1) & 0xFFFFFFu;
                const TARN_PKTDRV_CONTEXT context = (all.generation << 8) | (slot + 1);
                entry.publish(driver.release(), context); // findable from here on
                *context_out = context;
                return kOk;
            }
        }
        return kDriverInit;
    } catch (...) {
        return kDriverInit;
    }
}

TARN_PKTDRV_RESULT drv_close(TARN_PKTDRV_CONTEXT context) noexcept
{
    try {
        const std::size_t slot = context & 0xFFu;
        if (slot == 0 || slot > kMaxInstances) {
            return kInvalidArguments;
        }
        Instances& all = instances();
        InstanceSlot& entry = all.slots[slot - 1];
        Driver* driver = nullptr;
        {
            std::lock_guard<std::mutex> guard(all.mutex);
            if (entry.key.load() != context) {
                return kInvalidArguments;
            }
            entry.key.store(0); // no entry finds it from here on
            driver = entry.object.load();
        }
        driver->close();
        // Entries that found the instance before it left the table are still counted in;
        // closing ends them (a wait returns), and the instance with its buffers ends here, not
        // whenever the last of them lets go.
        entry.drain();
        delete driver;
        std::lock_guard<std::mutex> guard(all.mutex);
        entry.object.store(nullptr); // the slot may be taken again
        return kOk;
    } catch (...) {
        return kGeneral;
    }
}

TARN_PKTDRV_ADAPTER_HANDLE drv_open_adapter(TARN_PKTDRV_CONTEXT context, const char16_t* name,
                                            TARN_PKTDRV_RECEIVE_FN receive, void* receive_context,
                                            std::uint32_t name_origin) noexcept
{
    try {
        const Instance driver(context);
        if (!driver) {
            return 0;
        }
        // An empty name goes on as well, so that the reason of the failure is kept with the others.
        const std::string utf8 = name == nullptr                          ? std::string()
                                 : name_origin == TARN_PKTDRV_NAME_NARROW ? narrowed(name)
                                                                          : utf16_to_utf8(name);
        return driver->open_adapter(utf8, receive, receive_context);
    } catch (...) {
        return 0;
    }
}

TARN_PKTDRV_RESULT drv_close_adapter(TARN_PKTDRV_CONTEXT context,
                                     TARN_PKTDRV_ADAPTER_HANDLE adapter) noexcept
{
    try {
        const Instance driver(context);
        return driver ? driver->close_adapter(adapter) : kInvalidArguments;
    } catch (...) {
        return kGeneral;
    }
}

TARN_PKTDRV_RESULT drv_get_buffer(TARN_PKTDRV_CONTEXT context, TARN_PKTDRV_ADAPTER_HANDLE adapter,
                                  TARN_FRAME_BUFFER** buffer_out) noexcept
{
    try {
        if (buffer_out == nullptr) {
            return kInvalidPointer;
        }
        const Instance driver(context);
        if (!driver) {
            return kInvalidArguments;
        }
        if (!driver->is_open(adapter)) {
            return kAdapterNotFound;
        }
        TARN_FRAME_BUFFER* buffer = driver->pool().take();
        if (buffer == nullptr) {
            return kNoMemory;
        }
        *buffer_out = buffer;
        return kOk;
    } catch (...) {
        return kGeneral;
    }
}

TARN_PKTDRV_RESULT drv_release_buffer(TARN_PKTDRV_CONTEXT context,
                                      TARN_FRAME_BUFFER* buffer) noexcept
{
    try {
        const Instance driver(context);
        if (!driver) {
            return kInvalidArguments;
        }
        if (buffer == nullptr) {
            return kInvalidPointer;
        }
        // A buffer that still links to others would lose them; the caller detaches first. Only
        // the caller's own buffers go back: not one that is free or in flight.
        return driver->pool().release_detached(buffer) ? kOk : kInvalidArguments;
    } catch (...) {
        return kGeneral;
    }
}

TARN_PKTDRV_RESULT drv_send(TARN_PKTDRV_CONTEXT context, TARN_FRAME_BUFFER* chain,
                            TARN_PKTDRV_ADAPTER_HANDLE adapter) noexcept
{
    try {
        const Instance driver(context);
        if (!driver) {
            return kInvalidArguments;
        }
        const AdapterRef target = driver->find(adapter);
        if (!target) {
            return kAdapterNotFound;
        }
        if (chain == nullptr) {
            return kInvalidPointer;
        }
        // The chain becomes the driver's before a back end walks it: a chain that loops, that is
        // longer than the pool or that holds a buffer the driver already owns is refused here.
        if (!driver->pool().claim_for_send(chain)) {
            return kInvalidArguments;
        }
        const TARN_PKTDRV_RESULT result = target->send(chain);
        if ((result & 0x8000u) != 0) {
            driver->pool().hand_back(chain); // refused as a whole: still the caller's
        }
        return result;
    } catch (...) {
        return kGeneral;
    }
}

TARN_PKTDRV_RESULT drv_receive(TARN_PKTDRV_CONTEXT context, TARN_FRAME_BUFFER** chain_out,
                               TARN_PKTDRV_ADAPTER_HANDLE adapter) noexcept
{
    try {
        if (chain_out == nullptr) {
            return kInvalidPointer;
        }
        const Instance driver(context);
        if (!driver) {
            return kInvalidArguments;
        }
        const AdapterRef target = driver->find(adapter);
        if (!target) {
            return kAdapterNotFound;
        }
        return target->receive(chain_out);
    } catch (...) {
        return kGeneral;
    }
}

TARN_PKTDRV_RESULT drv_get_adapter_list(TARN_PKTDRV_CONTEXT context, char16_t* buffer,
                                        std::uint32_t* size_bytes, std::uint16_t* count) noexcept
{
    try {
        if (size_bytes == nullptr || count == nullptr) {
            return kInvalidPointer;
        }
        if (!Instance(context)) {
            return kInvalidArguments;
        }
        std::u16string all;
        std::uint16_t names = 0;
        for (const std::string& name : list_adapter_names()) {
            if (names == 0xFFFF) {
                break;
            }
            all += utf8_to_utf16(name);
            all += u'\0';
            ++names;
        }
        const auto needed = static_cast<std::uint32_t>(all.size() * sizeof(char16_t));
        *count = names;
        if (buffer == nullptr || *size_bytes < needed) {
            *size_bytes = needed;
            return kBufferLimit;
        }
        std::memcpy(buffer, all.data(), needed);
        *size_bytes = needed;
        return kOk;
    } catch (...) {
        return kGeneral;
    }
}

TARN_PKTDRV_RESULT drv_control(TARN_PKTDRV_CONTEXT context, TARN_PKTDRV_ADAPTER_HANDLE adapter,
                               std::uint32_t code, const void* input, std::uint32_t input_size,
                               void* output, std::uint32_t* output_size) noexcept
{
    try {
        const Instance driver(context);
        if (!driver) {
            return kInvalidArguments;
        }
        if (adapter == 0) {
            return driver->control_common(code, input, input_size, output, output_size);
        }
        const AdapterRef target = driver->find(adapter);
        if (!target) {
            if (output_size != nullptr) {
                *output_size = 0;
            }
            return kAdapterNotFound;
        }
        return target->control(code, input, input_size, output, output_size);
    } catch (...) {
        return kGeneral;
    }
}

TARN_PKTDRV_RESULT drv_wait(TARN_PKTDRV_CONTEXT context, std::int32_t adapter, std::uint32_t a,
                            std::uint32_t, std::uint32_t, std::uint32_t) noexcept
{
    try {
        const Instance driver(context);
        if (!driver) {
            return kInvalidArguments;
        }
        return driver->wait(adapter, a);
    } catch (...) {
        return kGeneral;
    }
}

} // namespace

std::vector<std::string> list_adapter_names()
{
    std::vector<std::string> names = list_ethernet_interfaces();
    const char* configured = std::getenv(kSimDirVariable);
    std::string folder = configured != nullptr && configured[0] != '\0' ? configured : "segments";
    std::vector<std::string> files;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(directory)) {
            const std::string file = entry->d_name;
            if (file.empty() || file[0] == '.') {
                continue;
            }
            std::string path = folder;
            if (path.back() != '/') {
                path += '/';
            }
            path += file;
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                is_segment_description(path)) {
                files.push_back(std::string(kSimPrefix) + path);
            }
        }
        ::closedir(directory);
    }
    std::sort(files.begin(), files.end());
    names.insert(names.end(), files.begin(), files.end());
    return names;
}

} // namespace tarn::pktdrv

extern "C" {

const TARN_PKTDRV_EXPORTS vove_driver5_exports = {
    tarn::pktdrv::drv_init,
    tarn::pktdrv::drv_close,
    tarn::pktdrv::drv_open_adapter,
    tarn::pktdrv::drv_close_adapter,
    tarn::pktdrv::drv_get_buffer,
    tarn::pktdrv::drv_release_buffer,
    tarn::pktdrv::drv_send,
    tarn::pktdrv::drv_receive,
    tarn::pktdrv::drv_get_adapter_list,
    tarn::pktdrv::drv_control,
    tarn::pktdrv::drv_wait,
};

} // extern "C"
