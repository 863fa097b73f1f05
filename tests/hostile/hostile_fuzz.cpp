// The hostile responder reads whatever comes over the wire from both sides: any bytes as the
// master's frame and as the segment's answer, under every mutation and with every hook set.
#include "tests/hostile/hostile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tarn_test::hostile;
    if (size < 2) {
        return 0;
    }
    const std::size_t split = 1 + data[0] % (size - 1);
    const Bytes sent(data + 1, data + split);
    const Bytes answer(data + split, data + size);
    Mutator mutator;
    mutator.set_datagram_hook([](Datagram& d) { d.wkc = static_cast<std::uint16_t>(d.wkc + 1); });
    mutator.set_sii_hook([](SiiAnswer& a) { a.data[a.length - 1] ^= 1; });
    mutator.set_mailbox_hook([](MailboxAnswer& a) { a.packet[a.size - 1] ^= 1; });
    for (const MutationInfo& m : mutations()) {
        mutator.set({m.kind, {}, data[1], 1000});
        mutator.sent(sent);
        mutator.sent(answer);
        (void)mutator.answer(answer);
        (void)mutator.answer(sent);
    }
    return 0;
}
