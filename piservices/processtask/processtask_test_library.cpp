// A process task library of the tests: built twice, as a control-callback library (it records the
// codes and user texts it is called with) and, with TARN_PT_TEST_CYCLE, as one whose
// GetProcessTaskPtr gives a per-cycle function that counts its calls. The test reads the records
// through the library's own functions.
#include "tarn/tarn_processtask.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_lock;
std::vector<std::uint32_t> g_codes;
std::string g_user;
std::atomic<std::uint32_t> g_cycles{0};

} // namespace

extern "C" {

#ifndef TARN_PT_TEST_CYCLE
__attribute__((visibility("default"))) TARN_RESULT
tarncore_process_task_control_callback(TARN_HANDLE, const char* user_text, uint32_t code)
{
    const std::lock_guard<std::mutex> lock(g_lock);
    g_codes.push_back(code);
    g_user = user_text != nullptr ? user_text : "";
    return TARN_S_OK;
}
#else
void count_cycle(void*, uint8_t* inputs, uint8_t* outputs)
{
    if (inputs != nullptr && outputs != nullptr) {
        g_cycles.fetch_add(1);
    }
}

__attribute__((visibility("default"))) TarnProcessTaskFunction GetProcessTaskPtr(void)
{
    return count_cycle;
}
#endif

// The codes so far as digits ("13" for 1 then 3) and the last user text, "codes|user".
__attribute__((visibility("default"))) void pt_test_record(char* buffer, size_t size)
{
    const std::lock_guard<std::mutex> lock(g_lock);
    std::string codes;
    for (const std::uint32_t code : g_codes) {
        codes += static_cast<char>('0' + code);
    }
    std::snprintf(buffer, size, "%s|%s", codes.c_str(), g_user.c_str());
}

__attribute__((visibility("default"))) uint32_t pt_test_cycles(void)
{
    return g_cycles.load();
}

} // extern "C"
