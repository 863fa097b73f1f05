// What the tests of the modules' remote request handlers share beside the loopback client of
// configurator_remote_test_support.h: requests of byte values asked, their replies read as the
// library's reader of messages reads them, and the little-endian values they carry.
#pragma once

#include "core/registrar/registrar_services.h"
#include "lib/tarncore/configurator_remote_test_support.h"
#include "mailbox/request/mailbox_request.h"
#include "runtime/iodev/iodev_message.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace remote_testing {

// A reply as the library's reader of messages reads it: its result and each value's bytes.
struct Answer {
    std::uint32_t result = 0xFFFFFFFFu;
    std::vector<std::vector<std::uint8_t>> values;
};

// The little-endian number of a value's bytes.
inline std::uint32_t u32_of(const std::vector<std::uint8_t>& bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

inline std::vector<std::uint8_t> u16(std::uint16_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

// The request of byte values sent and its reply read; a reply that does not come fails the test
// and answers 0xFFFFFFFF, one that does not read answers that without values.
inline Answer ask(RemoteMaster& remote, std::uint32_t service,
                  const std::vector<std::vector<std::uint8_t>>& values)
{
    Answer answer;
    const auto payload = remote.call_raw(message(service, values));
    EXPECT_TRUE(payload.has_value()) << "no reply to 0x" << std::hex << service;
    TARN_IODEV_MESSAGE_VIEW view{};
    if (!payload.has_value() ||
        iodev_message_parse(payload->data(), payload->size(), &view) != TARN_S_OK) {
        return answer;
    }
    answer.result = view.word;
    for (std::uint32_t i = 0; i < view.count; ++i) {
        const std::uint8_t* bytes = nullptr;
        std::uint32_t size = 0;
        if (iodev_message_value(&view, i, &bytes, &size) == TARN_S_OK) {
            answer.values.emplace_back(bytes, bytes + size);
        }
    }
    return answer;
}

// The master's pool of 32 mailbox requests, which a configuration would make; under the master's
// lock.
inline TARN_RESULT make_mailbox_request_pool(TARN_ENV* master)
{
    TARN_MODULE_CONTEXT found = nullptr;
    service_call(master, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_MAILBOX_REQUEST, &found);
    auto* context = static_cast<TARN_MAILBOX_REQUEST_CONTEXT*>(found);
    return context != nullptr ? mailbox_request_make_pool(master, context, 32)
                              : TARN_RESULT{TARN_E_BAD_CONTEXT};
}

} // namespace remote_testing
