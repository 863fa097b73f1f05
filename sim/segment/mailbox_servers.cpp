// The protocol servers a segment offers its slaves, in one explicit list. A slave whose
// description names a protocol that has no server here answers its requests with the mailbox
// error reply "unsupported protocol".
#include "sim/segment/segment.h"

namespace tarn::sim {

std::span<const MailboxServerEntry> default_mailbox_servers()
{
    return {};
}

} // namespace tarn::sim
