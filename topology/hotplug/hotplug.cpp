// The hot-plug groups module (module 0x29): the groups of the ENI, built while its Slave elements
// are read, checked against the configured slaves and marked in the slave table at the
// configuration load.
//
// A group starts at a slave that carries HotConnect/GroupMemberCnt (and then takes exactly that
// many slaves, beginning with that slave, whatever their own marks) or at a hot-plug slave whose
// first port is of physics 'Y'; hot-plug slaves that follow without a 'Y' first port join the
// last group started by a 'Y' slave.
//
// In every full scan the groups are looked for among the bus slaves that nothing has placed yet,
// anywhere on the segment: a group is found where its members follow one another (slaves placed
// already may stand between them, a foreign one may not), each matched by its station address
// once it is beyond INIT, else by its vendor and product code, and confirmed by its explicit
// identification where the ENI gives one. A group found gives its bus slaves their configuration
// indexes before the adapter-order matching places the mandatory slaves; a group not found stays
// unplaced, which the scan accepts for hot-plug members.
#include "topology/hotplug/hotplug.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"
#include "topology/explicit/explicit_services.h"
#include "topology/topology/topology_services.h"
#include "transport/router/router_services.h"

#include <cstring>
#include <iterator>

namespace {

// Where a member was found in the running search.
struct HotplugPlace {
    std::uint32_t adapter;
    std::uint32_t position;
    std::uint8_t by_address; // its station address confirmed it
};

struct HotplugGroup {
    std::uint16_t capacity;  // the group's member count
    std::uint16_t filled;    // members added so far while the ENI is read
    std::uint8_t fixed_size; // from HotConnect/GroupMemberCnt
    std::uint16_t* members;  // configuration indexes, capacity of them
    HotplugPlace* places;    // capacity of them, made at the configuration load
    std::uint8_t assigned;   // placed in the current scan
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
    // The search of a scan (work executor).
    std::uint32_t adapters; // to search: the router's channels at the scan's start; 0 outside
    std::uint32_t current;  // the group looked for
    std::uint32_t resume_adapter;
    std::uint32_t resume_position;
    std::uint8_t abort;
    std::uint8_t assigned_in_pass;
    std::uint32_t checks_pending;
    std::uint32_t checks_done;
    TARN_ASYNC_REQUEST* request; // the search's, left for the next identifying module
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
TARN_RESULT hotplug_on_identify(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** request);
TARN_RESULT hotplug_on_scan_start(TARN_ENV* env, void* context);
TARN_RESULT hotplug_on_scan_end(TARN_ENV* env, void* context);
TARN_RESULT hotplug_on_scan_abort(TARN_ENV* env, void* context);
TARN_RESULT hotplug_search_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT hotplug_on_identified(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);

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
    registrar_hook<SVC_TOPOLOGY_EVT_SCAN_START, hotplug_on_scan_start>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TOPOLOGY_EVT_SCAN_END, hotplug_on_scan_end>(TARN_ENV_KIND_WORK),
    // Before the adapter-order matching (127): the members are placed first.
    registrar_hook<SVC_TOPOLOGY_EVT_IDENTIFY, hotplug_on_identify>(TARN_ENV_KIND_WORK, 159),
    registrar_hook<SVC_TOPOLOGY_EVT_ABORT, hotplug_on_scan_abort>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_HOTPLUG_SEARCH_STEP, hotplug_search_step>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_HOTPLUG_ON_IDENTIFIED, hotplug_on_identified>(TARN_ENV_KIND_WORK),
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
    *group = HotplugGroup{capacity, 0, fixed_size, members, nullptr, 0};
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
        env_free(env, self->groups[g].places);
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
    HotplugContext* self = hotplug_context(context);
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
    for (std::uint32_t g = 0; g < self->group_count; ++g) {
        HotplugGroup& group = self->groups[g];
        if (group.places == nullptr && group.capacity != 0) {
            group.places = static_cast<HotplugPlace*>(
                env_alloc_zeroed(env, sizeof(HotplugPlace) * group.capacity));
            if (group.places == nullptr) {
                return TARN_E_NO_MEMORY;
            }
        }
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

// ---------------------------------------------------------------------------------------------
// The search for the groups in a full scan (work executor)

const TARN_TASK_DESC kSearchStepDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_HOTPLUG_SEARCH_STEP.id};
const TARN_TASK_DESC kOnIdentifiedDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                          SVC_HOTPLUG_ON_IDENTIFIED.id};

constexpr std::uint32_t kStateInit = 1;
constexpr std::uint16_t kUnknownSlave = 0xFFFF;

void complete_search(TARN_ENV* env, HotplugContext* self, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* request = self->request;
    self->request = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, result);
    }
}

// The search's request, released when the next subscriber (or the scan) fires its completion.
TARN_RESULT release_search(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

void post_search(TARN_ENV* env, HotplugContext* self)
{
    if (TARN_FAILED(service_call(env, SVC_TASK_POST_LOCAL, &kSearchStepDesc, std::uintptr_t{0}))) {
        complete_search(env, self, TARN_E_NO_MEMORY);
    }
}

void next_group(HotplugContext* self)
{
    ++self->current;
    self->resume_adapter = 0;
    self->resume_position = 0;
}

// What a member is compared with: its configured address, identity and state.
struct Expected {
    std::uint16_t address;
    TARN_SLAVE_IDENTITY identity;
    std::uint32_t state;
};

TARN_RESULT expected_of(TARN_ENV* env, std::uint16_t index, Expected* expected)
{
    *expected = Expected{};
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS, index, &expected->address);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SLAVE_GET_IDENTITY, expected->address, &expected->identity);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_SLAVE_GET_CURRENT_STATE_BY_INDEX, index, &expected->state);
    }
    return result;
}

// Whether the bus slave at (a, p) is the member: by its station address once both sides are
// beyond INIT, else by vendor and product code; by_address tells which.
bool member_matches(TARN_ENV* env, std::uint32_t a, std::uint16_t p, const Expected& member,
                    std::uint8_t* by_address)
{
    std::uint16_t station = 0;
    std::uint8_t al_state = 0;
    const std::uint32_t state = member.state & 0x0Fu;
    if (TARN_SUCCEEDED(service_call(env, SVC_TOPOLOGY_SCAN_GET_STATION_ADDRESS, a, p, &station)) &&
        TARN_SUCCEEDED(service_call(env, SVC_TOPOLOGY_SCAN_GET_AL_STATE, a, p, &al_state)) &&
        state != 0 && state != kStateInit && (al_state & 0x0Fu) != kStateInit &&
        station == member.address) {
        *by_address = 1;
        return true;
    }
    TARN_SLAVE_IDENTITY identity{};
    *by_address = 0;
    return TARN_SUCCEEDED(service_call(env, SVC_TOPOLOGY_SCAN_GET_IDENTITY, a, p, &identity)) &&
           identity.vendor_id == member.identity.vendor_id &&
           identity.product_code == member.identity.product_code;
}

// Looks for the group from the resume point on: its members, one after the other along the
// adapters, with nothing between them but slaves that are assigned already. 0 with the members'
// places (the resume point at the run's start); 0x8805 when there is no such place; a failing
// look-up's error.
TARN_RESULT find_place(TARN_ENV* env, HotplugContext* self, HotplugGroup* group)
{
    std::uint16_t k = 0;
    Expected member{};
    TARN_RESULT result = expected_of(env, group->members[0], &member);
    std::uint32_t start_adapter = 0;
    std::uint32_t start_position = 0;
    std::uint32_t a = self->resume_adapter;
    std::uint32_t p = self->resume_position;
    while (TARN_SUCCEEDED(result) && a < self->adapters) {
        std::uint16_t count = 0;
        result = service_call(env, SVC_TOPOLOGY_SCAN_GET_SLAVE_COUNT, a, &count);
        if (TARN_FAILED(result)) {
            break;
        }
        if (p >= count) {
            ++a;
            p = 0;
            continue;
        }
        const auto position = static_cast<std::uint16_t>(p);
        std::uint16_t index = kUnknownSlave;
        result = service_call(env, SVC_TOPOLOGY_SCAN_GET_SLAVE_INDEX, a, position, &index);
        if (TARN_FAILED(result)) {
            break;
        }
        ++p;
        if (index != kUnknownSlave) {
            continue; // assigned already: the run goes on over it
        }
        std::uint8_t by_address = 0;
        if (member_matches(env, a, position, member, &by_address)) {
            group->places[k] = {a, position, by_address};
            if (k == 0) {
                start_adapter = a;
                start_position = position;
            }
            if (++k == group->capacity) {
                self->resume_adapter = start_adapter;
                self->resume_position = start_position;
                return TARN_S_OK;
            }
            result = expected_of(env, group->members[k], &member);
        } else if (k > 0) {
            // A foreign slave breaks the run: it starts again one place after its start.
            k = 0;
            result = expected_of(env, group->members[0], &member);
            a = start_adapter;
            p = start_position + 1;
        }
    }
    return TARN_FAILED(result) ? result : TARN_E_NO_CONTENT;
}

void accept_group(TARN_ENV* env, HotplugContext* self, HotplugGroup* group)
{
    group->assigned = 1;
    self->assigned_in_pass = 1;
    for (std::uint16_t m = 0; m < group->capacity; ++m) {
        service_call(env, SVC_TOPOLOGY_SCAN_SET_SLAVE_INDEX, group->places[m].adapter,
                     static_cast<std::uint16_t>(group->places[m].position), group->members[m]);
    }
    next_group(self);
}

TARN_RESULT hotplug_on_identify(TARN_ENV* env, void* context, TARN_ASYNC_REQUEST** request)
{
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    HotplugContext* self = hotplug_context(context);
    TARN_ASYNC_REQUEST* made = nullptr;
    if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_CREATE, &made)) || made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    asyncreq_set_completion(made, release_search, reinterpret_cast<std::uintptr_t>(made), &handle);
    self->request = made;
    self->current = 0;
    self->resume_adapter = 0;
    self->resume_position = 0;
    self->abort = 0;
    self->assigned_in_pass = 0;
    TARN_ASYNC_REQUEST* before = *request;
    const TARN_RESULT result =
        before != nullptr
            ? service_call(env, SVC_ASYNCREQ_ADD_TASK, before, &kSearchStepDesc,
                           reinterpret_cast<std::uintptr_t>(before))
            : service_call(env, SVC_TASK_POST_LOCAL, &kSearchStepDesc, std::uintptr_t{0});
    if (TARN_FAILED(result)) {
        self->request = nullptr;
        service_call(env, SVC_ASYNCREQ_RELEASE, made);
        return result;
    }
    *request = handle;
    return TARN_S_OK;
}

TARN_RESULT hotplug_search_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    HotplugContext* self = hotplug_context(context);
    if (argument != 0) {
        auto* before = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
        TARN_RESULT result = TARN_S_OK;
        asyncreq_get_result(before, &result);
        asyncreq_fire_completion(env, before);
        if (TARN_FAILED(result)) {
            complete_search(env, self, result);
            return TARN_S_OK;
        }
    }
    if (self->abort != 0) {
        complete_search(env, self, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    for (; self->current < self->group_count; next_group(self)) {
        HotplugGroup* group = &self->groups[self->current];
        if (group->assigned != 0 || group->places == nullptr || group->filled < group->capacity ||
            TARN_FAILED(find_place(env, self, group))) {
            continue;
        }
        // The members that their address does not confirm are checked by their identification.
        self->checks_pending = 0;
        self->checks_done = 0;
        for (std::uint16_t m = 0; m < group->capacity; ++m) {
            const HotplugPlace& place = group->places[m];
            if (place.by_address != 0) {
                continue;
            }
            TARN_ASYNC_REQUEST* check = nullptr;
            if (TARN_FAILED(service_call(env, SVC_EXPLICIT_CHECK, group->members[m], place.adapter,
                                         static_cast<std::uint16_t>(place.position), &check,
                                         std::uint32_t{0xF})) ||
                check == nullptr) {
                continue; // no identification: counts as identified
            }
            if (TARN_FAILED(service_call(env, SVC_ASYNCREQ_ADD_TASK, check, &kOnIdentifiedDesc,
                                         reinterpret_cast<std::uintptr_t>(check)))) {
                asyncreq_fire_completion(env, check);
                continue;
            }
            ++self->checks_pending;
        }
        if (self->checks_pending != 0) {
            return TARN_S_OK; // SVC_HOTPLUG_ON_IDENTIFIED goes on
        }
        accept_group(env, self, group);
        post_search(env, self);
        return TARN_S_OK;
    }
    if (self->assigned_in_pass != 0) {
        // A pass that placed a group may let another be found: a new pass.
        self->current = 0;
        self->resume_adapter = 0;
        self->resume_position = 0;
        self->assigned_in_pass = 0;
        self->abort = 0;
        post_search(env, self);
        return TARN_S_OK;
    }
    complete_search(env, self, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT hotplug_on_identified(TARN_RESULT, TARN_ENV* env, void* context,
                                  std::uintptr_t argument)
{
    HotplugContext* self = hotplug_context(context);
    if (argument != 0) {
        asyncreq_fire_completion(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    }
    if (++self->checks_done < self->checks_pending) {
        return TARN_S_OK;
    }
    if (self->abort != 0) {
        complete_search(env, self, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    if (self->current >= self->group_count) {
        complete_search(env, self, TARN_S_OK);
        return TARN_S_OK;
    }
    HotplugGroup* group = &self->groups[self->current];
    bool rejected = false;
    for (std::uint16_t m = 0; m < group->capacity && !rejected; ++m) {
        const HotplugPlace& place = group->places[m];
        std::uint8_t found = 1;
        rejected = place.by_address == 0 &&
                   TARN_SUCCEEDED(service_call(env, SVC_EXPLICIT_GET_RESULT, group->members[m],
                                               place.adapter,
                                               static_cast<std::uint16_t>(place.position),
                                               &found)) &&
                   found == 0;
    }
    if (rejected) {
        // Not this place: the group is looked for again one place further on.
        ++self->resume_position;
    } else {
        accept_group(env, self, group);
    }
    post_search(env, self);
    return TARN_S_OK;
}

TARN_RESULT hotplug_on_scan_start(TARN_ENV* env, void* context)
{
    HotplugContext* self = hotplug_context(context);
    std::uint32_t channels = 0;
    const TARN_RESULT result = service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &channels);
    if (TARN_FAILED(result)) {
        return result;
    }
    self->adapters = channels;
    for (std::uint32_t g = 0; g < self->group_count; ++g) {
        self->groups[g].assigned = 0;
    }
    return TARN_S_OK;
}

TARN_RESULT hotplug_on_scan_end(TARN_ENV*, void* context)
{
    hotplug_context(context)->adapters = 0;
    return TARN_S_OK;
}

TARN_RESULT hotplug_on_scan_abort(TARN_ENV*, void* context)
{
    hotplug_context(context)->abort = 1;
    return TARN_S_OK;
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
