#include "pktdrv/tests/driver_loader.h"

#include <dlfcn.h>
#include <string>

namespace tarn::pktdrv::test {

LoadedDriver::LoadedDriver(const std::string& path, const char* configuration)
{
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        error_ = dlerror();
        return;
    }
    table_ = static_cast<const TARN_PKTDRV_EXPORTS*>(dlsym(library_, "vove_driver5_exports"));
    if (table_ == nullptr) {
        error_ = "no vove_driver5_exports";
        return;
    }
    const TARN_PKTDRV_RESULT result = table_->init(0, &context_, configuration);
    if ((result & 0x8000u) != 0) {
        error_ = "init failed: " + std::to_string(result);
        context_ = 0;
    }
}

LoadedDriver::~LoadedDriver()
{
    if (table_ != nullptr && context_ != 0) {
        table_->close(context_);
    }
    // The library stays loaded, as the master leaves it.
}

TARN_PKTDRV_ADAPTER_HANDLE LoadedDriver::open(const std::string& name,
                                              TARN_PKTDRV_RECEIVE_FN receive,
                                              void* receive_context) const
{
    std::u16string wide;
    for (char c : name) {
        // widened as a signed character, as the binding does with narrow names
        wide += static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(c)));
    }
    return table_->open_adapter(context_, wide.c_str(), receive, receive_context,
                                TARN_PKTDRV_NAME_NARROW);
}

int LoadedDriver::release_chain(TARN_FRAME_BUFFER* chain) const
{
    int count = 0;
    bool failed = false;
    while (chain != nullptr) {
        TARN_FRAME_BUFFER* next = chain->next;
        chain->next = nullptr;
        if ((table_->release_buffer(context_, chain) & 0x8000u) != 0) {
            failed = true;
        }
        ++count;
        chain = next;
    }
    return failed ? -1 : count;
}

std::uint64_t LoadedDriver::statistic(std::uint32_t selector) const
{
    std::uint64_t value = 0;
    std::uint32_t size = sizeof(value);
    table_->control(context_, 0, TARN_PKTDRV_CONTROL_STATISTIC, &selector, sizeof(selector), &value,
                    &size);
    return value;
}

} // namespace tarn::pktdrv::test
