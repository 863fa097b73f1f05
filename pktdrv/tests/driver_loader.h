// Loads libpktdrv.so with dlopen and takes its table, as the master does; one driver instance per
// object.
#pragma once

#include "pktdrv/pktdrv.h"

#include <string>

namespace tarn::pktdrv::test {

class LoadedDriver {
public:
    // Loads the library at `path` and calls init with the configuration string.
    LoadedDriver(const std::string& path, const char* configuration);
    ~LoadedDriver();
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    bool ok() const { return table_ != nullptr && context_ != 0; }
    const std::string& error() const { return error_; }
    const TARN_PKTDRV_EXPORTS& table() const { return *table_; }
    TARN_PKTDRV_CONTEXT context() const { return context_; }

    // Opens an adapter by its UTF-8 name, passed as a narrow name widened byte by byte.
    TARN_PKTDRV_ADAPTER_HANDLE open(const std::string& name, TARN_PKTDRV_RECEIVE_FN receive,
                                    void* receive_context) const;
    // Releases every buffer of a chain, one at a time, as the master's binding does. Returns the
    // number of buffers, or -1 when a release failed.
    int release_chain(TARN_FRAME_BUFFER* chain) const;
    // Driver-wide statistic (control call 54).
    std::uint64_t statistic(std::uint32_t selector) const;

private:
    void* library_ = nullptr;
    const TARN_PKTDRV_EXPORTS* table_ = nullptr;
    TARN_PKTDRV_CONTEXT context_ = 0;
    std::string error_;
};

} // namespace tarn::pktdrv::test
