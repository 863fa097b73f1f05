// The protocol servers a segment offers its slaves, in one explicit list. A slave whose
// description names a protocol that has no server here answers its requests with the mailbox
// error reply "unsupported protocol".
#include "sim/segment/aoe_server.h"
#include "sim/segment/coe_server.h"
#include "sim/segment/eoe_server.h"
#include "sim/segment/foe_server.h"
#include "sim/segment/segment.h"
#include "sim/segment/soe_server.h"
#include "sim/segment/voe_server.h"

#include <memory>

namespace tarn::sim {

namespace {

const MailboxServerEntry kServers[] = {
    {MAILBOX_TYPE_AOE,
     [](const SlaveDescription& slave) -> std::unique_ptr<MailboxServer> {
         return std::make_unique<AoeServer>(slave);
     }},
    {MAILBOX_TYPE_COE,
     [](const SlaveDescription& slave) -> std::unique_ptr<MailboxServer> {
         return std::make_unique<CoeServer>(slave);
     }},
    {MAILBOX_TYPE_EOE,
     [](const SlaveDescription& slave) -> std::unique_ptr<MailboxServer> {
         return std::make_unique<EoeServer>(slave);
     }},
    {MAILBOX_TYPE_SOE,
     [](const SlaveDescription& slave) -> std::unique_ptr<MailboxServer> {
         return std::make_unique<SoeServer>(slave);
     }},
    {MAILBOX_TYPE_FOE,
     [](const SlaveDescription& slave) -> std::unique_ptr<MailboxServer> {
         return std::make_unique<FoeServer>(slave);
     }},
    {MAILBOX_TYPE_VOE,
     [](const SlaveDescription& slave) -> std::unique_ptr<MailboxServer> {
         return std::make_unique<VoeServer>(slave);
     }},
};

} // namespace

std::span<const MailboxServerEntry> default_mailbox_servers()
{
    return kServers;
}

} // namespace tarn::sim
