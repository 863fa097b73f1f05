// The hot-plug groups module (module 0x29): the groups of the ENI, built while its Slave elements
// are read, checked against the configured slaves and marked in the slave table at the
// configuration load.
//
// A group starts at a slave that carries HotConnect/GroupMemberCnt (and then takes exactly that
// many slaves, beginning with that slave, whatever their own marks) or at a hot-plug slave whose
// first port is of physics 'Y'; hot-plug slaves that follow without a 'Y' first port join the
// last group started by a 'Y' slave.
#include "topology/hotplug/hotplug.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/slave/slave_services.h"

#include <cstring>
#include <iterator>

namespace {

struct HotplugGroup {
    std::uint16_t capacity;  // the group's member count
    std::uint16_t filled;    // members added so far while the ENI is read
    std::uint8_t fixed_size; // from HotConnect/GroupMemberCnt
    std::uint16_t* members;  // configuration indexes, capacity of them
};

struct HotplugContext {
    std::uint16_t slave_elements; // Slave elements seen; the n-th has configuration index n - 1
    HotplugGroup* groups;         // in ENI order
    std::uint32_t group_count;
    std::uint32_t group_capacity;
    // The Slave element being read.
    std::uint8_t hotplug;
    std::uint8_t first_port_y;
    std::uint16_t phys_addr; // 0xFFFF when absent
};

constexpr std::uint16_t kNoAddress = 0xFFFF;

TARN_RESULT hotplug_element_start(TARN_ENV* env, void* context);
TARN_RESULT hotplug_element_text(TARN_ENV* env, void* context);
TARN_RESULT hotplug_element_end(TARN_ENV* env, void* context);
TARN_RESULT hotplug_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT hotplug_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                     TARN_ASYNC_REQUEST** request);
TARN_RESULT hotplug_get_group_size(TARN_ENV* env, void* context, std::uint16_t index,
                                   std::uint16_t* size);
void hotplug_state_fini(TARN_ENV* env, void* state);

constexpr TarnEventText kTexts[] = {
    {TARN_EVENT_HOTPLUG_GROUPS,
     "Sum of hotplug slaves (%u) is greater then total sum of slaves (%u)"},
};

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<HotplugContext>(TARN_ENV_KIND_MASTER, nullptr, hotplug_state_fini),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, hotplug_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, hotplug_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, hotplug_element_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, hotplug_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, hotplug_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_HOTPLUG_GET_GROUP_SIZE, hotplug_get_group_size>(kMasterAndWork),
};

HotplugContext* hotplug_context(void* context)
{
    return static_cast<HotplugContext*>(context);
}

bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t match = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &match)) && match != 0;
}

// A new group at the end of the list; null without memory.
HotplugGroup* append_group(TARN_ENV* env, HotplugContext* self, std::uint16_t capacity,
                           std::uint8_t fixed_size)
{
    if (self->group_count == self->group_capacity) {
        const std::uint32_t grown_capacity =
            self->group_capacity == 0 ? 4 : self->group_capacity * 2;
        auto* grown =
            static_cast<HotplugGroup*>(env_alloc(env, sizeof(HotplugGroup) * grown_capacity));
        if (grown == nullptr) {
            return nullptr;
        }
        if (self->group_count != 0) {
            std::memcpy(static_cast<void*>(grown), self->groups,
                        sizeof(HotplugGroup) * self->group_count);
        }
        env_free(env, self->groups);
        self->groups = grown;
        self->group_capacity = grown_capacity;
    }
    auto* members = static_cast<std::uint16_t*>(
        env_alloc_zeroed(env, sizeof(std::uint16_t) * (capacity == 0 ? 1u : capacity)));
    if (members == nullptr) {
        return nullptr;
    }
    HotplugGroup* group = &self->groups[self->group_count++];
    *group = HotplugGroup{capacity, 0, fixed_size, members};
    return group;
}

// The group one member longer; false without memory.
bool extend_group(TARN_ENV* env, HotplugGroup* group)
{
    auto* members = static_cast<std::uint16_t*>(
        env_alloc_zeroed(env, sizeof(std::uint16_t) * (group->capacity + 1u)));
    if (members == nullptr) {
        return false;
    }
    if (group->filled != 0) {
        std::memcpy(members, group->members, sizeof(std::uint16_t) * group->filled);
    }
    env_free(env, group->members);
    group->members = members;
    ++group->capacity;
    return true;
}

void free_groups(TARN_ENV* env, HotplugContext* self)
{
    for (std::uint32_t g = 0; g < self->group_count; ++g) {
        env_free(env, self->groups[g].members);
    }
    env_free(env, self->groups);
    self->groups = nullptr;
    self->group_count = 0;
    self->group_capacity = 0;
    self->slave_elements = 0;
}

TARN_RESULT hotplug_element_start(TARN_ENV* env, void* context)
{
    HotplugContext* self = hotplug_context(context);
    if (path_is(env, "EtherCATConfig/Config/Slave")) {
        ++self->slave_elements;
        self->hotplug = 0;
        self->first_port_y = 0;
        self->phys_addr = kNoAddress;
    }
    return TARN_S_OK;
}

TARN_RESULT hotplug_element_text(TARN_ENV* env, void* context)
{
    HotplugContext* self = hotplug_context(context);
    if (path_is(env, "EtherCATConfig/Config/Slave#HotPlug")) {
        std::uint16_t value = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT16, &value);
        self->hotplug = value == 1 ? 1 : 0;
        return result;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/Info/Physics")) {
        char physics[5] = {};
        std::uint32_t size = sizeof(physics);
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_STRING, physics, &size);
        self->first_port_y = TARN_SUCCEEDED(result) && physics[0] == 'Y' ? 1 : 0;
        return TARN_S_OK;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/Info/PhysAddr")) {
        return service_call_upward(env, SVC_XML_GET_UINT16, &self->phys_addr);
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/HotConnect/GroupMemberCnt")) {
        std::uint16_t members = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT16, &members);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (append_group(env, self, members, 1) == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        self->first_port_y = 0;
    }
    return TARN_S_OK;
}

TARN_RESULT hotplug_element_end(TARN_ENV* env, void* context)
{
    HotplugContext* self = hotplug_context(context);
    if (!path_is(env, "EtherCATConfig/Config/Slave")) {
        return TARN_S_OK;
    }
    const auto index = static_cast<std::uint16_t>(self->slave_elements - 1u);
    // The last group that is not yet filled takes the slave, whatever its own marks.
    for (std::uint32_t g = self->group_count; g-- > 0;) {
        HotplugGroup& group = self->groups[g];
        if (group.filled < group.capacity) {
            group.members[group.filled++] = index;
            return TARN_S_OK;
        }
    }
    if (self->hotplug != 1) {
        return TARN_S_OK; // belongs to no group
    }
    if (self->first_port_y != 0) {
        HotplugGroup* group = append_group(env, self, 1, 0);
        if (group == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        group->members[group->filled++] = index;
        return TARN_S_OK;
    }
    if (self->group_count == 0) {
        return TARN_E_CONFIG_VERIFICATION; // a hot-plug slave with no group before it
    }
    HotplugGroup& last = self->groups[self->group_count - 1];
    if (last.fixed_size != 0 || self->phys_addr == kNoAddress) {
        return TARN_S_OK; // left out
    }
    if (!extend_group(env, &last)) {
        return TARN_E_NO_MEMORY;
    }
    last.members[last.filled++] = index;
    return TARN_S_OK;
}

TARN_RESULT hotplug_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                   TARN_ASYNC_REQUEST**)
{
    const HotplugContext* self = hotplug_context(context);
    std::uint32_t sum = 0;
    for (std::uint32_t g = 0; g < self->group_count; ++g) {
        sum += self->groups[g].capacity;
    }
    sum &= 0xFFFFu;
    std::uint16_t slaves = 0;
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_COUNT, &slaves);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_HOTPLUG_GROUPS,
                     static_cast<std::uint32_t>(result), 0u, 0u);
        return result;
    }
    if (sum > slaves) {
        service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_HOTPLUG_GROUPS, sum,
                     std::uint32_t{slaves}, 0u);
        return TARN_E_CONFIG_VERIFICATION;
    }
    // A group the ENI did not fill (it ended first) marks the members it has.
    for (std::uint32_t g = 0; g < self->group_count; ++g) {
        const HotplugGroup& group = self->groups[g];
        for (std::uint16_t m = 0; m < group.filled; ++m) {
            result =
                service_call(env, SVC_SLAVE_SET_HOTPLUG_FLAG, group.members[m], std::uint8_t{1});
            if (TARN_FAILED(result)) {
                service_call(env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_HOTPLUG_GROUPS,
                             std::uint32_t{group.members[m]}, static_cast<std::uint32_t>(result),
                             0u);
                return result;
            }
        }
    }
    return TARN_S_OK;
}

TARN_RESULT hotplug_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                     TARN_ASYNC_REQUEST**)
{
    free_groups(env, hotplug_context(context));
    return TARN_S_OK;
}

TARN_RESULT hotplug_get_group_size(TARN_ENV*, void* context, std::uint16_t index,
                                   std::uint16_t* size)
{
    if (size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const HotplugContext* self = hotplug_context(context);
    if (index <= self->slave_elements) {
        for (std::uint32_t g = 0; g < self->group_count; ++g) {
            const HotplugGroup& group = self->groups[g];
            if (group.filled != 0 && group.members[0] == index) {
                *size = group.capacity;
                return TARN_S_OK;
            }
        }
    }
    return TARN_E_INVALID_ARGUMENTS;
}

void hotplug_state_fini(TARN_ENV* env, void* state)
{
    free_groups(env, hotplug_context(state));
}

} // namespace

TARN_RESULT hotplug_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_HOTPLUG, kRegistrations,
                                  std::size(kRegistrations));
}
