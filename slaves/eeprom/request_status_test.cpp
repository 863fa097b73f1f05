// The status of a request whose completion has run: a caller woken by the completion gets the
// result, also when the engine has not stored it yet.
#include "runtime/asyncreq/asyncreq.h"
#include "slaves/eeprom/eeprom.h"
#include "slaves/requestkit/request_kit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(RequestStatus, ACompletedRequestAnswersItsResultNotPending)
{
    TARN_ASYNC_REQUEST completion{};
    TARN_EEPROM_REQUEST request{};
    request.completion = &completion;
    request.status = TARN_S_PENDING;
    std::uint32_t status = 0;

    // Still running: 7 at once.
    ASSERT_EQ(tarn::requestkit::get_status(nullptr, nullptr, &request, &status), TARN_S_OK);
    EXPECT_EQ(status, TARN_S_PENDING);

    // The completion has run, the engine stores the result a little later.
    completion.completed = 1;
    std::thread engine([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tarn::requestkit::status_word(&request).store(TARN_E_NO_MEMORY, std::memory_order_release);
    });
    ASSERT_EQ(tarn::requestkit::get_status(nullptr, nullptr, &request, &status), TARN_S_OK);
    engine.join();
    EXPECT_EQ(status, static_cast<std::uint32_t>(TARN_E_NO_MEMORY));
}

} // namespace
