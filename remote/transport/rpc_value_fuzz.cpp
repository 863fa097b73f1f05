// Parses any byte string as a received command list: every value the reader accepts must lie
// inside the received bytes (text with its terminator), and the reply made of it must serialise.
#include "remote/transport/rpc_value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void quiet(const char*) {}

bool inside(const tarn::remote::CRPCBuffer* buffer, const void* at, std::size_t length)
{
    const auto* begin = buffer->Data();
    const auto* p = static_cast<const std::uint8_t*>(at);
    return p >= begin && length <= buffer->Size() &&
           p - begin <= static_cast<std::ptrdiff_t>(buffer->Size() - length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    using namespace tarn::remote;
    SetRemoteLogSink(quiet);
    CRPCCommand command;
    CRPCBuffer* buffer = CRPCBuffer::Create(length);
    if (buffer == nullptr) {
        return 0;
    }
    if (length != 0) {
        std::memcpy(buffer->Data(), bytes, length);
    }
    buffer->SetSize(length);
    command.OnReply(buffer);
    buffer->Release();
    const int count = command.Incoming().Parse();
    if (count < 0) {
        if (command.Incoming().GetCount() != 0) {
            std::abort();
        }
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const TARN_VALUE_EX* value = command.Incoming().GetAt(static_cast<std::uint32_t>(i));
        const void* data = nullptr;
        const std::size_t size = CTarnArray::GetValueData(*value, &data);
        const std::uint32_t code = value->type & RPC_VALUE_CODE_MASK;
        if ((value->type & RPC_VALUE_LOCAL_BITS) != 0) {
            std::abort();
        }
        if (code >= RPC_VALUE_TEXT8 && data != nullptr &&
            !inside(command.Incoming().GetBuffer(), data, size)) {
            std::abort();
        }
    }
    // What the server does with a received command: its reply goes out again.
    if (command.MakeReply(0) && !command.Outgoing().Serialize()) {
        std::abort();
    }
    // A second parse of the converted bytes reads the same count.
    if (command.Incoming().Parse() != count) {
        std::abort();
    }
    return 0;
}
