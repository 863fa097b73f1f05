// Process-image module (module 0x12): contexts, services, ENI sizes, the configuration's blocks,
// the settings and the event texts. pi.h and pi_image.h tell the whole story.
#include "process/image/pi.h"

#include "base/byteorder.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "process/image/pi_image.h"
#include "process/image/pi_publish.h"
#include "process/image/pi_request.h"
#include "process/vars/pispec.h"
#include "process/vars/pivars.h"
#include "process/vars/pivars_names.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/params/param_keys.h"
#include "runtime/pipublish/pipublish_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn_ini.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Keeps a master's two process-image areas, inputs and outputs, and serves them through the
// registrar table below. The element handlers collect the two byte sizes from the configuration
// document, the load hook places a block at offset 0 for a size other than 0, and the unload hook
// drops the non-static blocks. Clients are created, mapped to bit ranges and then used to exchange
// data, with the area work done by the pi_area_ and pi_client_ helpers. PiContext is the shared
// state: its lock guards the areas, and events are raised after that lock is left.
struct PiContext;

// The registration table below takes these functions as template arguments, so they are declared
// ahead of it. A signature that changes has to change here and at the definition together.
TARN_RESULT pi_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT pi_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT pi_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT pi_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                              TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_on_element_start(TARN_ENV* env, void* context);
TARN_RESULT pi_on_element_text(TARN_ENV* env, void* context);
TARN_RESULT pi_on_element_end(TARN_ENV* env, void* context);
TARN_RESULT pi_client_create(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT** client,
                             std::uint32_t flags);
TARN_RESULT pi_client_create_prio(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT** client,
                                  std::uint32_t flags, std::uint32_t priority);
TARN_RESULT pi_client_destroy(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                              TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_client_map_service(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                  std::uint32_t bit_offset, std::uint32_t bit_count,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_client_map_custom(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                 std::uint32_t bit_offset, std::uint32_t bit_count,
                                 std::uint32_t buffer_bit_offset, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_client_get_buffer_size(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                      std::uint32_t* size);
TARN_RESULT pi_client_write_bits_service(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                         std::uint32_t bit_offset, std::uint32_t bit_count,
                                         const void* source, void* buffer);
TARN_RESULT pi_client_read_bits_service(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                        std::uint32_t bit_offset, std::uint32_t bit_count,
                                        void* destination, const void* buffer);
TARN_RESULT pi_client_put_bits(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                               std::uint32_t bit_offset, std::uint32_t bit_count,
                               const void* source, void* buffer);
TARN_RESULT pi_write_attached(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                              void* buffer);
TARN_RESULT pi_read_attached(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                             void* buffer);
TARN_RESULT pi_copy_range(TARN_ENV* env, void* context, std::uint32_t flags, std::uint32_t priority,
                          std::uint32_t byte_offset, std::uint32_t byte_count, const void* source,
                          void* destination);
TARN_RESULT pi_client_is_idle(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                              std::uint8_t* idle);
TARN_RESULT pi_client_get_state(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                std::uint8_t* state);
TARN_RESULT pi_client_find_mapping(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                   std::uint32_t offset, std::uint32_t* image_offset,
                                   std::uint32_t* length, std::uint32_t* buffer_offset);
TARN_RESULT pi_client_is_writer(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                std::uint8_t* writer);
TARN_RESULT pi_client_set_passive(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                  std::uint32_t on);
TARN_RESULT pi_client_set_name(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                               const char* name);
TARN_RESULT pi_trigger_create_ex(TARN_ENV* env, void* context, std::uintptr_t key,
                                 std::uint32_t flags, std::uint32_t bit_offset,
                                 TARN_TASK_NODE* node, std::uint32_t* pending,
                                 TARN_PI_TRIGGER** trigger);
TARN_RESULT pi_trigger_create(TARN_ENV* env, void* context, std::uint32_t flags,
                              std::uint32_t bit_offset, TARN_TASK_NODE* node,
                              TARN_PI_TRIGGER** trigger);
TARN_RESULT pi_trigger_destroy_ex(TARN_ENV* env, void* context, std::uintptr_t key,
                                  TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_trigger_destroy(TARN_ENV* env, void* context, TARN_PI_TRIGGER* trigger,
                               TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_find_owner_name(TARN_ENV* env, void* context, std::uint32_t flags,
                               std::uint32_t bit_offset, std::uint32_t bit_count,
                               std::uint32_t size, char* name, std::uint32_t* start,
                               std::uint32_t* count);
TARN_RESULT pi_variable_attach(TARN_ENV* env, void* context, const TARN_PI_VARIABLE_SPEC* list,
                               TARN_PI_AREA_CLIENT** out, TARN_SYNC_QUEUE* queue,
                               TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_get_area_size(TARN_ENV* env, void* context, std::uint32_t flags,
                             std::uint32_t* size);
TARN_RESULT pi_get_area_extent(TARN_ENV* env, void* context, std::uint32_t flags,
                               std::uint32_t* size);
TARN_RESULT pi_block_alloc(TARN_ENV* env, void* context, std::uint32_t flags,
                           std::uint32_t fixed_offset, std::uint32_t size, std::uint32_t* offset,
                           TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_block_free(TARN_ENV* env, void* context, std::uint32_t flags, std::uint32_t offset,
                          TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** request);
TARN_RESULT pi_get_size(TARN_ENV* env, void* context, std::uint16_t* inputs,
                        std::uint16_t* outputs);
TARN_RESULT pi_get_size_ex(TARN_ENV* env, void* context, std::uint32_t* inputs,
                           std::uint32_t* outputs);

// p is the value that area_parameter puts into an event, 1 for inputs and 0 for outputs. The two
// functions have to agree, or the texts name the wrong area.
const char* area_text(std::uint32_t p)
{
    return p != 0 ? "inputs" : "outputs";
}

// Texts that name an area need a function of their own, since a plain format string could only
// print the parameter as a number.
int no_byte_size_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "PI module: no bytes size for pi %s", area_text(event.p1));
}
int static_intersects_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size, "PI module: static PI %s intersects with ENI configuration",
                         area_text(event.p1));
}
// p2 is the size asked for and p3 the end of the non-static part, in the order in which
// place_block raises them.
int configuration_full_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "PI module: cannot allocate PI %s of size %u before static block, "
                         "non-static ends at %u",
                         area_text(event.p1), event.p2, event.p3);
}

// The texts of the module's events, cut to the caller's buffer as the variables' are.
constexpr TarnEventText kTexts[] = {
    {0x10120001u, "PI module: failed get pi variable, error 0x%04X"},
    {0x10120002u, "PI module: invalid Master.Runtime.Timestamp pi variable type, error 0x%04X"},
    {0x10120003u, "PI module: failed create pidelivery client, error 0x%04X"},
    {TARN_EVENT_PI_NO_BYTE_SIZE, nullptr, no_byte_size_text},
    {TARN_EVENT_PI_ALLOCATION_FAILED, "PI module: PI allocation failed with error 0x%04X"},
    {TARN_EVENT_PI_STATIC_INTERSECTS, nullptr, static_intersects_text},
    {TARN_EVENT_PI_CONFIGURATION_FULL, nullptr, configuration_full_text},
    {0x10120008u, "PI module: PI request limit is reached! Limit = %u"},
    {TARN_EVENT_PI_INPUT_MAPPED, "PI module: Cannot map PI input region {0x%08X, 0x%08X}, offset "
                                 "{0x%08X} already mapped."},
    {TARN_EVENT_PI_OUTPUT_MAPPED, "PI module: Cannot map PI output region {0x%08X, 0x%08X}, "
                                  "offset {0x%08X} already mapped."},
};

// The keys as the parameter interface lists them, read in the WORK environments from the
// master's context, which the module's handlers there are given.
void inputs_offset_text(const void* owner, char* buffer, std::uint32_t size);
void outputs_offset_text(const void* owner, char* buffer, std::uint32_t size);
void extendable_text(const void* owner, char* buffer, std::uint32_t size);
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"processimage.inputs.staticoffset", "Static PI inputs allocation offset", inputs_offset_text},
    {"processimage.outputs.staticoffset", "Static PI outputs allocation offset",
     outputs_offset_text},
    {"processimage.extendable",
     "Extend ENI defined PI size if no space reserved for ENI variables (TwinCAT workaround)",
     extendable_text},
};
// The owner handed to the text functions is the PiContext itself, which they cast back from a
// plain pointer. Returning something else here would make those casts read foreign memory.
const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}
using PiParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// Every environment but the root serves the clients and the exchange; the master serves the
// blocks and sizes.
constexpr TARN_ENV_KIND_MASK kClientEnvs = TARN_ENV_KIND_ALL & ~TARN_ENV_KIND_ROOT;

// pi_on_env_created is registered for the root because the master has no context for this module
// until it has run; it sets the pointer that the other handlers receive as their context.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, pi_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, pi_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, pi_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, PiParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, PiParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, PiParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, PiParams::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, pi_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_START_STEP, pi_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, pi_on_config_unload>(TARN_ENV_KIND_MASTER, 63),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, pi_on_config_load>(TARN_ENV_KIND_MASTER, 191),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, pi_on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, pi_on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, pi_on_element_end>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE,
                   event_text_hook<kTexts, TarnEventTextFit::kFilled>>(TARN_ENV_KIND_ROOT |
                                                                       TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_AREA_CLIENT_CREATE, pi_client_create>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_CREATE_PRIO, pi_client_create_prio>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_DESTROY, pi_client_destroy>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_MAP, pi_client_map_service>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_MAP_CUSTOM, pi_client_map_custom>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, pi_client_get_buffer_size>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_WRITE_BITS, pi_client_write_bits_service>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_READ_BITS, pi_client_read_bits_service>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_PUT_BITS, pi_client_put_bits>(kClientEnvs),
    registrar_implement<SVC_PI_WRITE_ATTACHED, pi_write_attached>(kClientEnvs),
    registrar_implement<SVC_PI_READ_ATTACHED, pi_read_attached>(kClientEnvs),
    registrar_implement<SVC_PI_COPY_RANGE, pi_copy_range>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_IS_IDLE, pi_client_is_idle>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_GET_STATE, pi_client_get_state>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_FIND_MAPPING, pi_client_find_mapping>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_IS_WRITER, pi_client_is_writer>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_SET_PASSIVE, pi_client_set_passive>(kClientEnvs),
    registrar_implement<SVC_PI_AREA_CLIENT_SET_NAME, pi_client_set_name>(kClientEnvs),
    registrar_implement<SVC_PI_TRIGGER_CREATE_EX, pi_trigger_create_ex>(kClientEnvs),
    registrar_implement<SVC_PI_TRIGGER_CREATE, pi_trigger_create>(kClientEnvs),
    registrar_implement<SVC_PI_TRIGGER_DESTROY_EX, pi_trigger_destroy_ex>(kClientEnvs),
    registrar_implement<SVC_PI_TRIGGER_DESTROY, pi_trigger_destroy>(kClientEnvs),
    registrar_implement<SVC_PI_FIND_OWNER_NAME, pi_find_owner_name>(kClientEnvs),
    registrar_implement<SVC_PI_VARIABLE_ATTACH, pi_variable_attach>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_GET_AREA_SIZE, pi_get_area_size>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_GET_AREA_EXTENT, pi_get_area_extent>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_BLOCK_ALLOC, pi_block_alloc>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_BLOCK_FREE, pi_block_free>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_GET_SIZE, pi_get_size>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PI_GET_SIZE_EX, pi_get_size_ex>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIPUBLISH_BLOCK, pi_publish_block>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIPUBLISH_WRITE, pi_publish_write>(kClientEnvs),
    registrar_implement<SVC_PIPUBLISH_CLOSE, pi_publish_close>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIPUBLISH_READER, pi_publish_reader>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIPUBLISH_READ, pi_publish_read>(kClientEnvs),
    registrar_implement<SVC_PIPUBLISH_WATCH, pi_publish_watch>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_PIPUBLISH_UNWATCH, pi_publish_unwatch>(TARN_ENV_KIND_MASTER),
};

// Full element paths, as pivars_xml_path_is compares them. The ByteSize paths lie inside the area
// paths, so a size text arrives between the start and the end of its area element.
constexpr char kInputs[] = "EtherCATConfig/Config/ProcessImage/Inputs";
constexpr char kOutputs[] = "EtherCATConfig/Config/ProcessImage/Outputs";
constexpr char kInputsByteSize[] = "EtherCATConfig/Config/ProcessImage/Inputs/ByteSize";
constexpr char kOutputsByteSize[] = "EtherCATConfig/Config/ProcessImage/Outputs/ByteSize";
// Marks a size whose element has begun and whose ByteSize has not been read. It shares the field
// with the size itself, so a document that states 4294967295 is treated like one that states no
// size.
constexpr std::uint32_t kSizeOpen = 0xFFFFFFFFu;

// Allocated zeroed in pi_on_env_created and freed in pi_on_env_destroyed after its areas. The lock
// guards the areas with their blocks, clients and triggers; the ENI sizes and the marks beside
// them are also read without it.
struct PiContext {
    TARN_ENV* master;
    TARN_CRITICAL_SECTION* lock;
    TARN_PI_AREA inputs;
    TARN_PI_AREA outputs;
    std::uint32_t inputs_size; // ENI size; kSizeOpen while its element is open
    std::uint32_t outputs_size;
    std::uint32_t extendable; // "processimage.extendable", a one-byte flag in 4 bytes
    std::uint8_t configured;  // both ProcessImage sizes read, until the next unload
    std::uint32_t open_areas; // area flags of the ProcessImage elements begun and not ended
    // The runtime timestamp variables, from the master's start step to its shutdown.
    std::uint32_t counter_offset; // the counter's bit offset
    std::uint8_t frequency[8];    // ticks per second, the frequency's value (little-endian)
    TARN_PI_AREA_CLIENT* counter; // writer of the counter
    // Held so that the mapping of the frequency variable lasts until shutdown. Nothing here writes
    // through it, as the value goes in as the variable's default.
    TARN_PI_AREA_CLIENT* frequency_client;
};

PiContext* context_of(void* context)
{
    return static_cast<PiContext*>(context);
}

// Prints the field that pi_read_parameters attaches to the settings, so the text shows the offset
// that end_area checks against.
void inputs_offset_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const PiContext*>(owner)->inputs.static_offset);
}

void outputs_offset_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const PiContext*>(owner)->outputs.static_offset);
}

void extendable_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%u", static_cast<const PiContext*>(owner)->extendable);
}

// Looks at bits 2 and 3 alone, so client flags and block flags can be passed as they are: 5 and 6
// both give the inputs. Neither bit or both bits (0 or 0xC) give null, which a caller has to test
// unless it has checked the flags before.
TARN_PI_AREA* area_of(PiContext& self, std::uint32_t flags)
{
    switch (flags & 0xC) {
    case TARN_PI_AREA_INPUTS:
        return &self.inputs;
    case TARN_PI_AREA_OUTPUTS:
        return &self.outputs;
    default:
        return nullptr;
    }
}

std::uint32_t area_parameter(const TARN_PI_AREA& area)
{
    // The counterpart of area_text: the number goes into an event here and becomes a word again
    // there.
    return area.flag == TARN_PI_AREA_INPUTS ? 1u : 0u;
}

// Requests: every step is done when its service returns, so a service's out-request slot stays
// empty. A slot that may hold the caller's own request (the master's shutdown, configuration unload
// and load events, which every hook may hand work on to, and a client's destruction) is left as it
// was: its owner completes and releases that request, and would lose it if it were cleared here.
void no_request(TARN_ASYNC_REQUEST** request)
{
    // Null is allowed, because attach_entry maps without a request slot.
    if (request != nullptr) {
        *request = nullptr;
    }
}

// The callers here raise their events after the image lock is left, so that a handler does not run
// with the areas locked. Keep to that when adding an event: note the values under the lock and
// raise them afterwards.
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// The block must be out of its area's list, or not linked yet as on the failure path of
// place_block. Its data pointer is null when the block has size 0.
void free_block(TARN_ENV* master, TARN_PI_BLOCK* block)
{
    env_free(master, block->data);
    env_free(master, block);
}

// pi_client_release needs the record whole, so it runs before the name and the record are freed.
// Callers hold the lock, apart from free_area, which runs when the master goes away.
void free_client(TARN_ENV* master, TARN_PI_AREA_CLIENT* client)
{
    pi_client_release(master, *client);
    env_free(master, client->name);
    env_free(master, client);
}

// Frees every client of the area's groups, every trigger and every block (the master is going
// away).
void free_area(TARN_ENV* master, TARN_PI_AREA& area)
{
    // Each turn takes the first client of the first group. This relies on pi_client_release taking
    // the client out of its group and dropping a group that becomes empty; otherwise the loop
    // would meet the freed record again.
    while (area.group_count != 0) {
        free_client(master, area.groups[0].clients);
    }
    // Comes after the clients, so that triggers which lose their writer and land in this list are
    // freed as well.
    while (area.unattached != nullptr) {
        TARN_PI_TRIGGER* trigger = area.unattached;
        // The list head moves on before the record is freed, because next lies inside that record.
        area.unattached = trigger->next;
        env_free(master, trigger);
    }
    while (area.blocks != nullptr) {
        TARN_PI_BLOCK* block = area.blocks;
        area.blocks = block->next;
        free_block(master, block);
    }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TARN_RESULT pi_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    // Zeroed memory already means empty lists, sizes of 0 and no timestamp clients, so just the
    // fields that differ from that are set below.
    auto* self = static_cast<PiContext*>(env_alloc_zeroed(master, sizeof(PiContext)));
    if (self == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    self->master = master;
    self->inputs.flag = TARN_PI_AREA_INPUTS;
    self->outputs.flag = TARN_PI_AREA_OUTPUTS;
    self->inputs.static_offset = TARN_PI_DEFAULT_STATIC_OFFSET;
    self->outputs.static_offset = TARN_PI_DEFAULT_STATIC_OFFSET;
    TarnInitializeCriticalSection(&self->lock, "TARN_PI");
    // The context is registered last, when area flags, offsets and lock are in place, because
    // handlers can use it from then on. If the lock or the registration fails, the lock is deleted
    // where there is one and the record is freed, so nothing is left behind.
    if (self->lock == nullptr ||
        TARN_FAILED(service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_PI,
                                 static_cast<TARN_MODULE_CONTEXT>(self)))) {
        if (self->lock != nullptr) {
            TarnDeleteCriticalSection(self->lock);
        }
        env_free(master, self);
        return TARN_E_MODULE_INIT;
    }
    return TARN_S_OK;
}

TARN_RESULT pi_on_env_destroyed(TARN_ENV* env, void* context)
{
    PiContext* self = context_of(context);
    // No context was set if pi_on_env_created failed, and then there is nothing to free.
    if (self == nullptr) {
        return TARN_S_OK;
    }
    // The counter client is among the clients about to be freed, so the area gives up its pointer
    // to it first.
    self->inputs.counter = nullptr;
    // The areas are emptied without the lock, so no other call may still be using the image when
    // this hook runs. The lock goes next, and the record that holds its pointer goes last.
    free_area(env, self->inputs);
    free_area(env, self->outputs);
    TarnDeleteCriticalSection(self->lock);
    env_free(env, self);
    return TARN_S_OK;
}

// Puts the three settings back to their defaults before handing the addresses of their fields to
// the ini services, so a value from an earlier read does not linger in a field that is left
// unwritten.
TARN_RESULT pi_read_parameters(TARN_ENV* env, void* context)
{
    PiContext& self = *context_of(context);
    self.inputs.static_offset = TARN_PI_DEFAULT_STATIC_OFFSET;
    self.outputs.static_offset = TARN_PI_DEFAULT_STATIC_OFFSET;
    self.extendable = 0;
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "processimage.inputs.staticoffset",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&self.inputs.static_offset), 4u);
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "processimage.outputs.staticoffset",
                        TARN_INI_TYPE_INT32, static_cast<void*>(&self.outputs.static_offset), 4u);
    // One byte is attached to a 4-byte field. The zero stored above clears the other three bytes,
    // so a test against 0 sees the flag alone.
    service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, "processimage.extendable",
                        TARN_INI_TYPE_FLAG, static_cast<void*>(&self.extendable), 1u);
    return TARN_S_OK;
}

// Frees the block at offset 0 of the area, if there is one.
void free_eni_block(PiContext& self, TARN_PI_AREA& area)
{
    // Finding, unlinking and freeing share one hold of the lock, so a service that takes the lock
    // sees the block either in place or gone.
    TarnCriticalSectionGuard guard(self.lock);
    TARN_PI_BLOCK* block = pi_area_block_at(area, 0);
    // There may be no block, for example when the ENI size was 0 or an unload has already dropped
    // it.
    if (block != nullptr) {
        pi_area_unlink_block(area, block);
        free_block(self.master, block);
    }
}

// The area's counter pointer is cleared before the client behind it is freed, within the same hold
// of the lock, so an exchange cannot follow it into freed memory. Both members go back to null,
// which makes a second call do nothing and lets pi_on_start_step build them again.
void drop_timestamp_clients(PiContext& self)
{
    TarnCriticalSectionGuard guard(self.lock);
    pi_area_set_counter(self.inputs, nullptr);
    for (TARN_PI_AREA_CLIENT** client : {&self.counter, &self.frequency_client}) {
        if (*client != nullptr) {
            free_client(self.master, *client);
            *client = nullptr;
        }
    }
}

// Undoes pi_on_start_step and the placements of pi_on_config_load. The sizes and the configured
// mark stay until pi_on_config_unload clears them.
TARN_RESULT pi_on_shutdown(TARN_ENV*, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    PiContext& self = *context_of(context);
    drop_timestamp_clients(self);
    free_eni_block(self, self.inputs);
    free_eni_block(self, self.outputs);
    return TARN_S_OK;
}

// Declared ahead for the load hook. A null offset asks for placement at exactly fixed_offset,
// which is how the two calls below put the ENI blocks at 0.
TARN_RESULT place_block(TARN_ENV* env, PiContext& self, std::uint32_t flags,
                        std::uint32_t fixed_offset, std::uint32_t size, std::uint32_t* offset);

TARN_RESULT pi_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    PiContext& self = *context_of(context);
    // A document abandoned inside its ProcessImage left a size unchecked: nothing is placed.
    if (self.open_areas != 0) {
        // end_area clears an area's bit when its checks pass and leaves it set when they fail, so
        // an area that was ended but refused stops the load here as well.
        return TARN_E_CONFIG_VERIFICATION;
    }
    TARN_RESULT result = TARN_S_OK;
    // A size of 0 stands for an absent element as well as for a ByteSize of 0, and neither gets a
    // block.
    if (self.inputs_size != 0) {
        result = place_block(env, self, TARN_PI_AREA_INPUTS, 0, self.inputs_size, nullptr);
    }
    if (self.outputs_size != 0) {
        // The outputs are placed even if the inputs failed, and the first failure is the one
        // returned. A block that was placed beside a failed one stays in its area until shutdown
        // or unload removes it.
        const TARN_RESULT outputs =
            place_block(env, self, TARN_PI_AREA_OUTPUTS, 0, self.outputs_size, nullptr);
        result = TARN_FAILED(result) ? result : outputs;
    }
    return result;
}

// Moves every block of the configuration part out of the area onto the list.
void drop_configuration_blocks(TARN_PI_AREA& area, TARN_PI_BLOCK** dropped)
{
    for (TARN_PI_BLOCK* block = area.blocks; block != nullptr;) {
        // Read before the block is unlinked, because the block's own next is then reused to chain
        // it into the dropped list.
        TARN_PI_BLOCK* next = block->next;
        // Blocks with the static flag stay in the area across an unload and keep their offsets and
        // data.
        if ((block->flags & TARN_PI_BLOCK_STATIC) == 0) {
            pi_area_unlink_block(area, block);
            block->next = *dropped;
            *dropped = block;
        }
        block = next;
    }
}

// Brings the image back to where it was before a document was read: non-static blocks go, and
// sizes and marks are cleared so that the next document starts from 0. Static blocks, clients and
// triggers are not touched here.
TARN_RESULT pi_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                TARN_ASYNC_REQUEST**)
{
    PiContext& self = *context_of(context);
    TarnCriticalSectionGuard guard(self.lock);
    TARN_PI_BLOCK* dropped = nullptr;
    drop_configuration_blocks(self.inputs, &dropped);
    drop_configuration_blocks(self.outputs, &dropped);
    while (dropped != nullptr) {
        TARN_PI_BLOCK* next = dropped->next;
        // The hook is registered for the master, so env is the same environment from which
        // place_block allocated the block.
        free_block(env, dropped);
        dropped = next;
    }
    self.inputs_size = 0;
    self.outputs_size = 0;
    self.configured = 0;
    // Clearing the bits lets a later document load after one that was abandoned inside its
    // ProcessImage.
    self.open_areas = 0;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// ENI sizes

TARN_RESULT pi_on_element_start(TARN_ENV* env, void* context)
{
    PiContext& self = *context_of(context);
    // Opens an area: the size holds kSizeOpen until a ByteSize text replaces it, and the area's
    // bit stays in open_areas until end_area accepts the area.
    if (pivars_xml_path_is(env, kInputs)) {
        self.inputs_size = kSizeOpen;
        self.open_areas |= TARN_PI_AREA_INPUTS;
    } else if (pivars_xml_path_is(env, kOutputs)) {
        self.outputs_size = kSizeOpen;
        self.open_areas |= TARN_PI_AREA_OUTPUTS;
    }
    return TARN_S_OK;
}

TARN_RESULT pi_on_element_text(TARN_ENV* env, void* context)
{
    PiContext& self = *context_of(context);
    // The number goes straight into the context, replacing kSizeOpen. If the XML service fails,
    // its error becomes the result of this hook.
    if (pivars_xml_path_is(env, kInputsByteSize)) {
        return service_call_upward(env, SVC_XML_GET_UINT32, &self.inputs_size);
    }
    if (pivars_xml_path_is(env, kOutputsByteSize)) {
        return service_call_upward(env, SVC_XML_GET_UINT32, &self.outputs_size);
    }
    return TARN_S_OK;
}

// Grows the size to cover every variable of the configuration in the area's direction.
TARN_RESULT extend_size(TARN_ENV* env, std::uint8_t direction, std::uint32_t* size)
{
    std::uint32_t count = 0;
    // If the count cannot be had, there is nothing to grow by, and the size stays as the document
    // gave it.
    if (TARN_FAILED(service_call(env, SVC_PIVARS_GET_COUNT, &count))) {
        return TARN_S_OK;
    }
    // Variables are numbered from their master's base on; the first one's id tells the base.
    std::uint32_t base = 0;
    // The upper four bits of a variable's number are the slot, which leaves 16 bases to try: slot
    // 2 starts at 0x20000000. The last number of a slot is tried too, in case the first one was
    // passed over. If no slot answers, base stays 0.
    for (std::uint32_t slot = 0; slot < 16; ++slot) {
        std::uint32_t id = 0;
        if (TARN_SUCCEEDED(service_call(env, SVC_PIVARS_GET, slot << 28, &id)) ||
            TARN_SUCCEEDED(service_call(env, SVC_PIVARS_GET, (slot << 28) + count - 1, &id))) {
            base = slot << 28;
            break;
        }
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        std::uint32_t id = 0;
        TARN_RESULT result = service_call(env, SVC_PIVARS_GET, base + index, &id);
        if (result == TARN_E_INVALID_ARGUMENTS) {
            continue; // a number that the variables module passed over
        }
        TARN_PI_VARIABLE_INFO_EX info{};
        std::uint8_t is_static = 0;
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_PIVARS_GET_INFO_EX, id, &info);
        }
        // This service is asked with the variable's number, while the one above takes its id.
        // Mixing the two up would ask about a different variable.
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_PIVARS_GET_FLAG, base + index, &is_static);
        }
        // Ends the pass with the size as far as it had grown. end_area passes the error on and
        // leaves the area open, so the load is refused too.
        if (TARN_FAILED(result)) {
            return result;
        }
        // Summed in 64 bits, so that an offset near the 32-bit limit does not wrap to a small end.
        const std::uint64_t end = static_cast<std::uint64_t>(info.bit_offset) + info.bit_size;
        // Compares bits with bits and then rounds up to whole bytes. With a size of 13 (104 bits)
        // and a variable of 5 bits at bit 100, end is 105 and the size becomes (104 >> 3) + 1 =
        // 14. A variable that already fits changes nothing, and static ones and those of the other
        // direction do not count.
        if (info.direction == direction && is_static == 0 && 8ull * *size < end) {
            *size = static_cast<std::uint32_t>(((end - 1) >> 3) + 1);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT end_area(TARN_ENV* env, PiContext& self, TARN_PI_AREA& area, std::uint32_t* size)
{
    // Still the mark from the element's start, so no ByteSize was read in between.
    if (*size == kSizeOpen) {
        raise(env, TARN_EVENT_PI_NO_BYTE_SIZE, area_parameter(area));
        return TARN_E_CONFIG_VERIFICATION;
    }
    // Growing comes before the static check below, so that the check sees the final size.
    if (self.extendable != 0) {
        const TARN_RESULT result = extend_size(
            env,
            area.flag == TARN_PI_AREA_INPUTS ? TARN_PI_VARIABLE_INPUT : TARN_PI_VARIABLE_OUTPUT,
            size);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    // A size equal to the static offset passes: with an offset of 1000 and a size of 1000 the ENI
    // part covers bytes 0 to 999, and the static part begins right after it.
    if (area.static_offset < *size) {
        raise(env, TARN_EVENT_PI_STATIC_INTERSECTS, area_parameter(area));
        return TARN_E_CONFIG_VERIFICATION;
    }
    // Set as soon as one area has passed. The other one may still be open at that time, which is
    // why pi_get_size_ex looks at open_areas as well.
    self.configured = 1;
    self.open_areas &= ~area.flag;
    return TARN_S_OK;
}

TARN_RESULT pi_on_element_end(TARN_ENV* env, void* context)
{
    PiContext& self = *context_of(context);
    // The end of an element checks and perhaps grows the size; the block itself is made later, by
    // pi_on_config_load.
    if (pivars_xml_path_is(env, kInputs)) {
        return end_area(env, self, self.inputs, &self.inputs_size);
    }
    if (pivars_xml_path_is(env, kOutputs)) {
        return end_area(env, self, self.outputs, &self.outputs_size);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Blocks and sizes

TARN_RESULT place_block(TARN_ENV* env, PiContext& self, std::uint32_t flags,
                        std::uint32_t fixed_offset, std::uint32_t size, std::uint32_t* offset)
{
    TARN_PI_AREA* area = area_of(self, flags);
    // The end of the block has to fit in 32 bits: offset 0xFFFFFFF0 with size 0xF ends at
    // 0xFFFFFFFF and passes, while size 0x10 is refused.
    if (area == nullptr || static_cast<std::uint64_t>(fixed_offset) + size > 0xFFFFFFFFull) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The placing helpers fill the note under the lock. It is read after the lock is left, so
    // events and log lines go out without holding up the image.
    TARN_PI_PLACEMENT_NOTE note{};
    TARN_RESULT result = TARN_S_OK;
    std::uint32_t placed_at = 0;
    {
        TarnCriticalSectionGuard guard(self.lock);
        auto* block =
            static_cast<TARN_PI_BLOCK*>(env_alloc_zeroed(self.master, sizeof(TARN_PI_BLOCK)));
        // A block of size 0 is kept without data, so a null data pointer is a failure just when a
        // size was asked for.
        std::uint8_t* data =
            size == 0 ? nullptr : static_cast<std::uint8_t*>(env_alloc_zeroed(self.master, size));
        if (block == nullptr || (size != 0 && data == nullptr)) {
            // One of the two may have been allocated, so both are handed back. The guard leaves
            // the lock on this return.
            env_free(self.master, block);
            env_free(self.master, data);
            return TARN_E_NO_MEMORY;
        }
        block->size = size;
        block->data = data;
        // Of the caller's flags just the static one is kept. It decides whether
        // pi_on_config_unload drops the block or leaves it.
        block->flags = flags & TARN_PI_BLOCK_STATIC;
        // A caller with an offset slot leaves the position to the first fit, and its fixed_offset
        // then matters for the range check above alone. Without a slot the block goes to
        // fixed_offset or fails.
        result = offset != nullptr ? pi_area_place_first_fit(*area, block, note)
                                   : pi_area_place_fixed(*area, block, fixed_offset, note);
        if (TARN_FAILED(result)) {
            free_block(self.master, block);
        } else {
            // Copied while the lock is held, because once it is left another call may free the
            // block.
            placed_at = block->offset;
        }
    }
    if (note.configuration_full != 0) {
        raise(env, TARN_EVENT_PI_CONFIGURATION_FULL, area_parameter(*area), size,
              note.non_static_end);
    }
    // A static block that had to go past the static offset is still a success, so this is a
    // warning in the log and the caller gets the real position.
    if (note.pushed_past != 0 && TARN_SUCCEEDED(result)) {
        tarn_log(TARN_LOG_WARNING,
                 "PI module: static PI %s block of size %u placed at %u, after a non-static block "
                 "that reaches past the static offset %u",
                 area_parameter(*area) != 0 ? "inputs" : "outputs", size, placed_at,
                 area->static_offset);
    }
    if (note.eni_conflict != 0) {
        raise(env, TARN_EVENT_PI_STATIC_INTERSECTS, area_parameter(*area));
    }
    if (TARN_FAILED(result) && offset != nullptr) {
        raise(env, TARN_EVENT_PI_ALLOCATION_FAILED, 0);
    }
    // On failure the caller's slot keeps its old value.
    if (TARN_SUCCEEDED(result) && offset != nullptr) {
        *offset = placed_at;
    }
    return result;
}

TARN_RESULT pi_block_alloc(TARN_ENV* env, void* context, std::uint32_t flags,
                           std::uint32_t fixed_offset, std::uint32_t size, std::uint32_t* offset,
                           TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST** request)
{
    no_request(request);
    return place_block(env, *context_of(context), flags, fixed_offset, size, offset);
}

TARN_RESULT pi_block_free(TARN_ENV*, void* context, std::uint32_t flags, std::uint32_t offset,
                          TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST** request)
{
    PiContext& self = *context_of(context);
    no_request(request);
    TARN_PI_AREA* area = area_of(self, flags);
    if (area == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TarnCriticalSectionGuard guard(self.lock);
    // The offset is the one that pi_block_alloc gave out or the caller had fixed. Where no block
    // is found the answer is TARN_E_REGION_OUTSIDE_PI, which is also what a second free gets while
    // nothing new lies there.
    TARN_PI_BLOCK* block = pi_area_block_at(*area, offset);
    if (block == nullptr) {
        return TARN_E_REGION_OUTSIDE_PI;
    }
    pi_area_unlink_block(*area, block);
    free_block(self.master, block);
    return TARN_S_OK;
}

TARN_RESULT pi_get_area_size(TARN_ENV*, void* context, std::uint32_t flags, std::uint32_t* size)
{
    PiContext& self = *context_of(context);
    // Moves bits 2 and 3 down: 4 gives 1 for the inputs and 8 gives 2 for the outputs. The values
    // 0 and 3, no area or both, are refused.
    const std::uint32_t which = (flags >> 2) & 3;
    if ((which != 1 && which != 2) || size == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *size = which == 1 ? self.inputs_size : self.outputs_size;
    return TARN_S_OK;
}

TARN_RESULT pi_get_area_extent(TARN_ENV* env, void* context, std::uint32_t flags,
                               std::uint32_t* size)
{
    // Checks flags and pointer in one go and leaves the ENI size in *size as the lower bound for
    // what follows.
    const TARN_RESULT sized = pi_get_area_size(env, context, flags, size);
    if (TARN_FAILED(sized)) {
        return sized;
    }
    PiContext& self = *context_of(context);
    TARN_PI_AREA* area = area_of(self, flags);
    if (area != nullptr) {
        TarnCriticalSectionGuard guard(self.lock);
        // The larger value wins: an ENI size of 100 with a contiguous end of 140 gives 140, while
        // an end of 0 leaves the 100. The lock is needed here because the block list is walked,
        // not for the size above.
        const std::uint32_t end = pi_area_contiguous_end(*area);
        *size = end > *size ? end : *size;
    }
    return TARN_S_OK;
}

TARN_RESULT pi_get_size_ex(TARN_ENV* env, void* context, std::uint32_t* inputs,
                           std::uint32_t* outputs)
{
    PiContext& self = *context_of(context);
    // One null pointer means that this size is not wanted; with both null there is nothing to
    // answer.
    if (inputs == nullptr && outputs == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The master says whether a configuration is loaded: a load that failed after the image
    // read its sizes leaves none, and one without a process-image section has sizes 0. An image
    // without its master (the module's own tests) goes by the sizes it read.
    std::uint8_t configured = 0;
    const TARN_RESULT asked = service_call(env, SVC_MASTER_IS_CONFIGURED, &configured);
    // Just the answer that the service does not exist opens the fallback; another failure counts
    // as not configured. The fallback wants open_areas to be 0 too, because the configured mark is
    // already set when the first of two areas passes.
    if (asked == TARN_E_NOT_IMPLEMENTED) {
        configured = self.configured != 0 && self.open_areas == 0 ? 1 : 0;
    } else if (TARN_FAILED(asked)) {
        configured = 0;
    }
    if (configured == 0) {
        return TARN_E_NOT_CONFIGURED;
    }
    TARN_RESULT result = TARN_S_OK;
    if (inputs != nullptr) {
        result = pi_get_area_size(env, context, TARN_PI_AREA_INPUTS, inputs);
    }
    if (TARN_SUCCEEDED(result) && outputs != nullptr) {
        result = pi_get_area_size(env, context, TARN_PI_AREA_OUTPUTS, outputs);
    }
    return result;
}

TARN_RESULT pi_get_size(TARN_ENV* env, void* context, std::uint16_t* inputs, std::uint16_t* outputs)
{
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    // Null pointers are passed on, so the refusal of two nulls is the one of pi_get_size_ex. The
    // casts below keep the low 16 bits: 70000 comes out as 4464, so images above 65535 bytes have
    // to be asked for through pi_get_size_ex.
    const TARN_RESULT result = pi_get_size_ex(env, context, inputs != nullptr ? &in : nullptr,
                                              outputs != nullptr ? &out : nullptr);
    if (TARN_SUCCEEDED(result)) {
        if (inputs != nullptr) {
            *inputs = static_cast<std::uint16_t>(in);
        }
        if (outputs != nullptr) {
            *outputs = static_cast<std::uint16_t>(out);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Clients

bool valid_client_flags(std::uint32_t flags)
{
    // A client has exactly one kind and exactly one area. In the low four bits 5, 6, 9 and 10
    // pass, while 7 (both kinds) and 13 (both areas) are refused. Higher bits are not looked at
    // here.
    const std::uint32_t kind = flags & 3;
    const std::uint32_t area = flags & 0xC;
    return (kind == 1 || kind == 2) && (area == 4 || area == 8);
}

TARN_RESULT pi_client_create_prio(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT** client,
                                  std::uint32_t flags, std::uint32_t priority)
{
    PiContext& self = *context_of(context);
    if (!valid_client_flags(flags)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(self.lock);
    // Taken from the master's memory whichever environment calls, because free_client gives it
    // back there.
    auto* record = static_cast<TARN_PI_AREA_CLIENT*>(
        env_alloc_zeroed(self.master, sizeof(TARN_PI_AREA_CLIENT)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Other bits are dropped, TARN_PI_CLIENT_PASSIVE among them: a client starts out active, and
    // pi_client_set_passive is the way to change that.
    record->flags = flags & (TARN_PI_CLIENT_WRITER | TARN_PI_CLIENT_READER | 0xC |
                             TARN_PI_CLIENT_CUSTOM | TARN_PI_CLIENT_REQUEST);
    // Cannot be null, as valid_client_flags let exactly one area through. Later calls use
    // client->area without a test and rely on this.
    record->area = area_of(self, flags);
    record->priority = priority;
    *client = record;
    // The client covers no bits yet; the mapping services give it its ranges one call at a time.
    return TARN_S_OK;
}

TARN_RESULT pi_client_create(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT** client,
                             std::uint32_t flags)
{
    return pi_client_create_prio(env, context, client, flags, TARN_PI_DEFAULT_PRIORITY);
}

TARN_RESULT pi_client_destroy(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                              TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    PiContext& self = *context_of(context);
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Taking the lock lets an exchange that uses this client finish before the record is freed.
    // The pointer has to be one that pi_client_create or pi_variable_attach handed out and that
    // has not been destroyed since.
    TarnCriticalSectionGuard guard(self.lock);
    free_client(self.master, client);
    return TARN_S_OK;
}

// The common path of both mapping services and of attach_entry: it checks the arguments, maps
// under the lock and reports a collision afterwards. It takes the lock itself, so its callers do
// not hold it.
TARN_RESULT map(TARN_ENV* env, PiContext& self, TARN_PI_AREA_CLIENT* client, bool custom,
                std::uint32_t bit_offset, std::uint32_t bit_count, std::uint32_t buffer_bit_offset,
                TARN_ASYNC_REQUEST** request)
{
    no_request(request);
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A client created as custom must be mapped with a buffer offset, and an ordinary one without.
    // The two offsets have to name the same bit within a byte: image bit 13 goes with buffer bit
    // 5, since 13 ^ 5 = 8 has its low three bits clear, but not with buffer bit 6, since 13 ^ 6 =
    // 11 leaves 3.
    if (bit_count == 0 || ((client->flags & TARN_PI_CLIENT_CUSTOM) != 0) != custom ||
        (custom && ((buffer_bit_offset ^ bit_offset) & 7) != 0)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The collision event is raised after the lock is left.
    TARN_PI_COLLISION collision{};
    TARN_RESULT result = TARN_S_OK;
    {
        TarnCriticalSectionGuard guard(self.lock);
        // An ordinary mapping passes its bit within the byte as the buffer offset: image bit 13
        // gives 13 & 7 = 5. That meets the same rule that a custom mapping is checked for above.
        result = pi_client_map(self.master, *client, bit_offset, bit_count,
                               custom ? buffer_bit_offset : (bit_offset & 7), collision);
    }
    if (result == TARN_E_REGION_ALREADY_MAPPED) {
        // The area picks the event, and the three values go in the order in which the mapping
        // texts of kTexts print them.
        raise(env,
              client->area->flag == TARN_PI_AREA_INPUTS ? TARN_EVENT_PI_INPUT_MAPPED
                                                        : TARN_EVENT_PI_OUTPUT_MAPPED,
              collision.offset, collision.length, collision.other_offset);
    }
    return result;
}

TARN_RESULT pi_client_map_service(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                  std::uint32_t bit_offset, std::uint32_t bit_count,
                                  TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST** request)
{
    return map(env, *context_of(context), client, false, bit_offset, bit_count, 0, request);
}

TARN_RESULT pi_client_map_custom(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                                 std::uint32_t bit_offset, std::uint32_t bit_count,
                                 std::uint32_t buffer_bit_offset, TARN_SYNC_QUEUE*,
                                 TARN_ASYNC_REQUEST** request)
{
    return map(env, *context_of(context), client, true, bit_offset, bit_count, buffer_bit_offset,
               request);
}

TARN_RESULT pi_client_get_buffer_size(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                                      std::uint32_t* size)
{
    if (client == nullptr || size == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Asked under the lock because a mapping made at the same time can change the size. A caller
    // that sizes its buffer by this should ask after its last mapping.
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    *size = pi_client_buffer_size(*client);
    return TARN_S_OK;
}

// What a write of a value's bits into a writer's buffer needs: 0, or the call's answer.
TARN_RESULT check_bits_write(const TARN_PI_AREA_CLIENT* client, std::uint32_t bit_count,
                             const void* source, const void* buffer)
{
    // The pointers are tested first, so the client's flags are read from a record that is there.
    // Null gives TARN_E_INVALID_POINTER; a count of 0 or a reader client gives
    // TARN_E_INVALID_ARGUMENTS.
    if (client == nullptr || source == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (bit_count == 0 || (client->flags & TARN_PI_CLIENT_WRITER) == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return TARN_S_OK;
}

TARN_RESULT pi_client_write_bits_service(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                                         std::uint32_t bit_offset, std::uint32_t bit_count,
                                         const void* source, void* buffer)
{
    if (const TARN_RESULT refused = check_bits_write(client, bit_count, source, buffer);
        refused != TARN_S_OK) {
        return refused;
    }
    // Held for the client's mappings, which must not change while the bits are being placed in the
    // buffer.
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    return pi_client_write_bits(*client, bit_offset, bit_count, source, buffer);
}

TARN_RESULT pi_client_read_bits_service(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                                        std::uint32_t bit_offset, std::uint32_t bit_count,
                                        void* destination, const void* buffer)
{
    // Unlike check_bits_write, this gives null pointers and bad values the same answer,
    // TARN_E_INVALID_ARGUMENTS.
    if (client == nullptr || destination == nullptr || buffer == nullptr || bit_count == 0 ||
        (client->flags & TARN_PI_CLIENT_READER) == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    return pi_client_read_bits(*client, bit_offset, bit_count, destination, buffer);
}

// One hold of the lock for both steps, as the two services each take it: the value's bits go
// into the buffer, then its bytes into the image.
TARN_RESULT pi_client_put_bits(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                               std::uint32_t bit_offset, std::uint32_t bit_count,
                               const void* source, void* buffer)
{
    if (const TARN_RESULT refused = check_bits_write(client, bit_count, source, buffer);
        refused != TARN_S_OK) {
        return refused;
    }
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    const TARN_RESULT written =
        pi_client_write_bits(*client, bit_offset, bit_count, source, buffer);
    // If the bits could not be put into the buffer, the copy of its bytes is not started.
    if (TARN_FAILED(written)) {
        return written;
    }
    // The bit range is widened to whole bytes. Bit 13 with a count of 6 ends at bit 19, so the
    // range runs from byte 13 >> 3 = 1 up to, but not including, byte (19 + 7) >> 3 = 3. The sum
    // is 64 bits wide, so it does not wrap for offsets near the 32-bit limit.
    const std::uint64_t end_bit = std::uint64_t{bit_offset} + bit_count;
    const auto end = static_cast<std::uint32_t>((end_bit + 7) >> 3);
    return pi_client_copy_in_range(env, *client, static_cast<std::uint8_t*>(buffer),
                                   bit_offset >> 3, end);
}

TARN_RESULT pi_write_attached(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                              void* buffer)
{
    if (client == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The whole buffer passes in one hold of the lock, so another exchange through these services
    // comes entirely before or entirely after it.
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    return pi_client_copy_out(env, *client, static_cast<std::uint8_t*>(buffer));
}

TARN_RESULT pi_read_attached(TARN_ENV* env, void* context, TARN_PI_AREA_CLIENT* client,
                             void* buffer)
{
    if (client == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    return pi_client_copy_in(env, *client, static_cast<std::uint8_t*>(buffer));
}

TARN_RESULT pi_copy_range(TARN_ENV* env, void* context, std::uint32_t flags, std::uint32_t priority,
                          std::uint32_t byte_offset, std::uint32_t byte_count, const void* source,
                          void* destination)
{
    PiContext& self = *context_of(context);
    // Passing this check also means that area_of returns an area, so its result is used below
    // without a test.
    if (!valid_client_flags(flags) || byte_count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const bool write = (flags & TARN_PI_CLIENT_WRITER) != 0;
    // Just the pointer for the chosen direction has to be there: the source for a write, the
    // destination for a read. The other one may be null.
    if ((write ? source : destination) == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_PI_AREA* area = area_of(self, flags);
    // The collision event is raised after the lock is left, as a mapping raises it.
    TARN_PI_COLLISION collision{};
    TARN_RESULT result = TARN_S_OK;
    {
        TarnCriticalSectionGuard guard(self.lock);
        // No client record is needed, as flags and priority come with the call. A range can still
        // be refused as already mapped, just as for a client's mapping.
        result = pi_area_copy_range(env, *area, flags, priority, byte_offset, byte_count,
                                    static_cast<const std::uint8_t*>(source),
                                    static_cast<std::uint8_t*>(destination), collision);
    }
    if (result == TARN_E_REGION_ALREADY_MAPPED) {
        raise(env,
              area->flag == TARN_PI_AREA_INPUTS ? TARN_EVENT_PI_INPUT_MAPPED
                                                : TARN_EVENT_PI_OUTPUT_MAPPED,
              collision.offset, collision.length, collision.other_offset);
    }
    return result;
}

TARN_RESULT pi_client_is_idle(TARN_ENV*, void*, TARN_PI_AREA_CLIENT* client, std::uint8_t* idle)
{
    // The client is tested for null and not read, so neither the lock nor the context is needed.
    if (client == nullptr || idle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *idle = 1; // every mapping is done when its service returns
    return TARN_S_OK;
}

TARN_RESULT pi_client_get_state(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                                std::uint8_t* state)
{
    if (client == nullptr || state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    *state = client->state;
    return TARN_S_OK;
}

TARN_RESULT pi_client_find_mapping(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                                   std::uint32_t offset, std::uint32_t* image_offset,
                                   std::uint32_t* length, std::uint32_t* buffer_offset)
{
    if (client == nullptr || image_offset == nullptr || length == nullptr ||
        buffer_offset == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    // Gives the first mapping in list order that starts at or after offset; one that starts
    // earlier and merely reaches over offset is passed by. With mappings listed at 4 and then 10,
    // offset 0 finds 4, offset 5 finds 10, and offset 11 gives TARN_E_NO_CONTENT. Asking again
    // from one past the last start walks through such a list.
    for (const TARN_PI_MAPPING* m = client->mappings; m != nullptr; m = m->next) {
        if (m->offset >= offset) {
            *image_offset = m->offset;
            *length = m->length;
            *buffer_offset = m->buffer_offset;
            return TARN_S_OK;
        }
    }
    return TARN_E_NO_CONTENT;
}

TARN_RESULT pi_client_is_writer(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                                std::uint8_t* writer)
{
    if (client == nullptr || writer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The writer bit is handed out as it stands in the flags, so callers should test for nonzero;
    // a reader gives 0.
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    *writer = static_cast<std::uint8_t>(client->flags & TARN_PI_CLIENT_WRITER);
    return TARN_S_OK;
}

TARN_RESULT pi_client_set_passive(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                                  std::uint32_t on)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(context_of(context)->lock);
    // Just the low byte of the argument counts: 1 switches the client to passive, while 0x100
    // reads as off.
    if ((on & 0xFF) != 0) {
        client->flags |= TARN_PI_CLIENT_PASSIVE;
    } else {
        client->flags &= ~TARN_PI_CLIENT_PASSIVE;
    }
    // A passive writer owns no triggers; its triggers go to the next writer of their bits.
    pi_area_place_triggers(*client->area);
    return TARN_S_OK;
}

TARN_RESULT pi_client_set_name(TARN_ENV*, void* context, TARN_PI_AREA_CLIENT* client,
                               const char* name)
{
    PiContext& self = *context_of(context);
    if (client == nullptr || name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // An empty name is refused, so a name once given can be replaced but not removed. A client
    // that was never named makes pi_find_owner_name answer with zeros.
    if (name[0] == '\0') {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::size_t length = std::strlen(name);
    TarnCriticalSectionGuard guard(self.lock);
    char* copy = static_cast<char*>(env_alloc(self.master, length + 1));
    if (copy == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memcpy(copy, name, length + 1);
    // The old name is freed after the copy is complete, so a failed allocation leaves the client
    // with the name it had. Both steps lie under the lock, because pi_find_owner_name reads the
    // name of clients it does not own.
    env_free(self.master, client->name);
    client->name = copy;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Triggers and the owner search

TARN_RESULT pi_trigger_create_ex(TARN_ENV*, void* context, std::uintptr_t key, std::uint32_t flags,
                                 std::uint32_t bit_offset, TARN_TASK_NODE* node,
                                 std::uint32_t* pending, TARN_PI_TRIGGER** trigger)
{
    PiContext& self = *context_of(context);
    if (trigger == nullptr || node == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The flags name the area alone here, so the writer and reader bits are not checked as they
    // are for a client.
    TARN_PI_AREA* area = area_of(self, flags);
    if (area == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TarnCriticalSectionGuard guard(self.lock);
    auto* record =
        static_cast<TARN_PI_TRIGGER*>(env_alloc_zeroed(self.master, sizeof(TARN_PI_TRIGGER)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // A key of 0 is accepted, but pi_trigger_destroy_ex refuses it, so such a trigger has to be
    // destroyed through its own pointer.
    record->key = key;
    record->area = area;
    // Splits the bit offset into a byte and a mask with one bit set: bit 19 gives byte 2 and mask
    // 1 << 3 = 8.
    record->byte_offset = bit_offset >> 3;
    record->mask = static_cast<std::uint8_t>(1u << (bit_offset & 7));
    record->node = node;
    // May be null, which is what pi_trigger_create passes.
    record->pending = pending;
    // Linked last, when the record is complete, since an exchange may meet it as soon as the lock
    // is left.
    pi_area_place_trigger(*area, record);
    *trigger = record;
    return TARN_S_OK;
}

TARN_RESULT pi_trigger_create(TARN_ENV* env, void* context, std::uint32_t flags,
                              std::uint32_t bit_offset, TARN_TASK_NODE* node,
                              TARN_PI_TRIGGER** trigger)
{
    return pi_trigger_create_ex(env, context, 0, flags, bit_offset, node, nullptr, trigger);
}

TARN_RESULT pi_trigger_destroy_ex(TARN_ENV*, void* context, std::uintptr_t key, TARN_SYNC_QUEUE*,
                                  TARN_ASYNC_REQUEST** request)
{
    PiContext& self = *context_of(context);
    no_request(request);
    if (key == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TarnCriticalSectionGuard guard(self.lock);
    // Both areas are searched, because one key can stand on triggers in each. The matches are
    // gathered in one list and then freed. A key that no trigger carries still answers TARN_S_OK,
    // so a repeated call does no harm.
    TARN_PI_TRIGGER* removed = nullptr;
    pi_area_unlink_key(self.inputs, key, &removed);
    pi_area_unlink_key(self.outputs, key, &removed);
    while (removed != nullptr) {
        TARN_PI_TRIGGER* next = removed->next;
        env_free(self.master, removed);
        removed = next;
    }
    return TARN_S_OK;
}

TARN_RESULT pi_trigger_destroy(TARN_ENV*, void* context, TARN_PI_TRIGGER* trigger, TARN_SYNC_QUEUE*,
                               TARN_ASYNC_REQUEST** request)
{
    PiContext& self = *context_of(context);
    no_request(request);
    if (trigger == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TarnCriticalSectionGuard guard(self.lock);
    // Only a trigger that one of the lists still holds is freed: a second destroy of the same
    // record is refused rather than freeing it twice.
    if (!pi_area_unlink_trigger(self.inputs, trigger) &&
        !pi_area_unlink_trigger(self.outputs, trigger)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Reached when one of the two lists gave the trigger up. The inputs are tried first, and the
    // outputs are searched just when it was not found there.
    env_free(self.master, trigger);
    return TARN_S_OK;
}

TARN_RESULT pi_find_owner_name(TARN_ENV*, void* context, std::uint32_t flags,
                               std::uint32_t bit_offset, std::uint32_t bit_count,
                               std::uint32_t size, char* name, std::uint32_t* start,
                               std::uint32_t* count)
{
    PiContext& self = *context_of(context);
    TARN_PI_AREA* area = area_of(self, flags);
    if (area == nullptr || bit_count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A size of 0 says that the name is not wanted, and then name may be null. The range pointers
    // are required either way.
    if (start == nullptr || count == nullptr || (size != 0 && name == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(self.lock);
    std::uint32_t first = 0;
    std::uint32_t bits = 0;
    const TARN_PI_AREA_CLIENT* owner =
        pi_area_find_owner(*area, bit_offset, bit_count, &first, &bits);
    // No owner for the range: name, start and count keep the caller's values.
    if (owner == nullptr) {
        return TARN_E_REGION_OUTSIDE_PI;
    }
    // Besides skipping an unwanted name, this test keeps size - 1 below from wrapping to a huge
    // length.
    if (size != 0) {
        std::memset(name, 0, size);
        if (owner->name != nullptr) {
            const std::size_t length = std::strlen(owner->name);
            // At most size - 1 characters are copied, and the zeroed last byte ends the text: a
            // name of 13 characters in a buffer of 8 gives its first 7. A buffer of 1 holds the
            // terminator alone.
            std::memcpy(name, owner->name, length < size - 1 ? length : size - 1);
        }
    }
    *start = first;
    *count = bits;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Attaching a client to variables

// Reasons of an entry's failure event.
constexpr std::uint32_t kReasonNoRecord = 1;
constexpr std::uint32_t kReasonNoName = 2;
constexpr std::uint32_t kReasonNoBitSize = 3;
constexpr std::uint32_t kReasonDirection = 4;
constexpr std::uint32_t kReasonNoBitOffset = 6;
constexpr std::uint32_t kReasonMapping = 16;
// The reason of a client that cannot be made, in the list's own failure event.
constexpr std::uint32_t kReasonNoClient = 9;
// Room for a composed name, its terminator included.
constexpr std::uint32_t kNameBuffer = 512;

// The caller's value stands when the tag is not in the list; this relies on pi_spec_u32 leaving
// its output alone when it fails. index picks one of several words under the same tag, with 0 as
// the first.
std::uint32_t u32_or(const TARN_PI_VARIABLE_SPEC* list, std::uint32_t tag, std::uint32_t otherwise,
                     std::uint32_t index = 0)
{
    std::uint32_t value = otherwise;
    pi_spec_u32(list, tag, &value, index);
    return value;
}

// Maps one variable entry into the client; a failure raises the entry's event with its reason.
TARN_RESULT attach_entry(TARN_ENV* env, PiContext& self, TARN_PI_AREA_CLIENT* client,
                         const TARN_PI_VARIABLE_SPEC* entry)
{
    // Stays 0 when the entry names no failure event, and the error is then returned without one.
    const std::uint32_t code = u32_or(entry, TARN_PI_SPEC_TAG_FAIL_EVENT, 0);
    // Raises the entry's event and hands the error back, so that each failure below is reported
    // and returned in one statement. p2 and p3 are 0 except for a failed mapping.
    auto fail = [&](std::uint32_t reason, TARN_RESULT result, std::uint32_t p2 = 0,
                    std::uint32_t p3 = 0) {
        if (code != 0) {
            raise(env, code, reason, p2, p3);
        }
        return result;
    };
    char name[kNameBuffer] = {};
    // One byte is held back from the composer, so at most 511 characters are written and the zero
    // from the initialiser ends the name.
    std::uint32_t remaining = kNameBuffer - 1;
    const TARN_RESULT named = pivars_spec_to_name(env, name, &remaining, entry);
    if (TARN_FAILED(named)) {
        return fail(kReasonNoName, named);
    }
    std::uint32_t id = 0;
    std::uint32_t bit_offset = 0;
    std::uint32_t bit_size = 0;
    // A name that is found decides the place by itself, and offset and size tags in the entry are
    // then not read. With an empty name, or one that the variables module does not find, the entry
    // has to carry both, so a list can attach to a range that no variable describes.
    if (name[0] != '\0' &&
        TARN_SUCCEEDED(service_call(env, SVC_PIVARS_FIND, static_cast<const char*>(name), &id)) &&
        id != 0) {
        TARN_PI_VARIABLE_INFO_EX info{};
        const TARN_RESULT found = service_call(env, SVC_PIVARS_GET_INFO_EX, id, &info);
        if (TARN_FAILED(found)) {
            return fail(kReasonNoRecord, found);
        }
        const std::uint8_t direction = client->area->flag == TARN_PI_AREA_INPUTS
                                           ? TARN_PI_VARIABLE_INPUT
                                           : TARN_PI_VARIABLE_OUTPUT;
        // The variable's offset counts within its own area. Mapped through a client of the other
        // area it would reach unrelated bits, so the entry is refused.
        if (info.direction != direction) {
            return fail(kReasonDirection, TARN_E_INVALID_ARGUMENTS);
        }
        bit_offset = info.bit_offset;
        bit_size = info.bit_size;
    } else {
        // The offset is looked up first, so an entry with neither tag reports reason 6, and one
        // that lacks just the size reports reason 3.
        if (TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_AREA_BIT_OFFSET, &bit_offset))) {
            return fail(kReasonNoBitOffset, TARN_E_INVALID_ARGUMENTS);
        }
        if (TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_BIT_SIZE, &bit_size))) {
            return fail(kReasonNoBitSize, TARN_E_INVALID_ARGUMENTS);
        }
    }
    // For an ordinary client the buffer offset stays 0 and is not used, as map derives one from
    // the image offset.
    const bool custom = (client->flags & TARN_PI_CLIENT_CUSTOM) != 0;
    std::uint32_t buffer_bit_offset = 0;
    if (custom &&
        TARN_FAILED(pi_spec_u32(entry, TARN_PI_SPEC_TAG_BUFFER_BIT_OFFSET, &buffer_bit_offset))) {
        return fail(kReasonNoName, TARN_E_INVALID_ARGUMENTS);
    }
    // A collision raises its own event inside this call, before the entry's event below with the
    // bit offset and size that were tried. A size of 0 is also refused here, as map does not take
    // an empty range.
    const TARN_RESULT mapped =
        map(env, self, client, custom, bit_offset, bit_size, buffer_bit_offset, nullptr);
    if (TARN_FAILED(mapped)) {
        return fail(kReasonMapping, mapped, bit_offset, bit_size);
    }
    return TARN_S_OK;
}

// Every step ends inside the call, so the attachment needs no record of its own: the client is
// made, every entry mapped in list order, and the client handed out, or destroyed on the first
// failure.
TARN_RESULT pi_variable_attach(TARN_ENV* env, void* context, const TARN_PI_VARIABLE_SPEC* list,
                               TARN_PI_AREA_CLIENT** out, TARN_SYNC_QUEUE*,
                               TARN_ASYNC_REQUEST** request)
{
    PiContext& self = *context_of(context);
    no_request(request);
    std::uint32_t flags = 0;
    // The flags and at least one variable entry are required before a client is made, so a client
    // that is handed out has at least one mapping.
    if (list == nullptr || out == nullptr ||
        TARN_FAILED(pi_spec_u32(list, TARN_PI_SPEC_TAG_CLIENT_FLAGS, &flags)) ||
        pi_spec_find(list, TARN_PI_SPEC_TAG_VARIABLE) == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t priority =
        u32_or(list, TARN_PI_SPEC_TAG_CLIENT_PRIORITY, TARN_PI_DEFAULT_PRIORITY);
    TARN_PI_AREA_CLIENT* client = nullptr;
    TARN_RESULT result = pi_client_create_prio(env, context, &client, flags, priority);
    if (TARN_FAILED(result)) {
        // The failure event at the level of the list is for the client itself. Those of the
        // entries are separate and are read in attach_entry.
        const std::uint32_t code = u32_or(list, TARN_PI_SPEC_TAG_FAIL_EVENT, 0);
        if (code != 0) {
            raise(env, code, kReasonNoClient);
        }
        return result;
    }
    for (std::uint32_t n = 0; TARN_SUCCEEDED(result); ++n) {
        // Looks up the n-th variable entry of the list. A null past the last one ends the loop
        // with result still a success.
        const TARN_PI_VARIABLE_SPEC* entry = pi_spec_find(list, TARN_PI_SPEC_TAG_VARIABLE, n);
        if (entry == nullptr) {
            break;
        }
        result = attach_entry(env, self, client, entry);
    }
    if (TARN_FAILED(result)) {
        // Mappings that earlier entries made go away with the client: if the third of four entries
        // fails, the first two are undone and the fourth is not tried.
        pi_client_destroy(env, context, client, nullptr, nullptr);
        const std::uint32_t code = u32_or(list, TARN_PI_SPEC_TAG_ATTACH_EVENT, 0);
        if (code != 0) {
            // The word after the tag is the event's code, and the three that follow are the
            // caller's own parameters, with 0 for one that is left out.
            raise(env, code, u32_or(list, TARN_PI_SPEC_TAG_ATTACH_EVENT, 0, 1),
                  u32_or(list, TARN_PI_SPEC_TAG_ATTACH_EVENT, 0, 2),
                  u32_or(list, TARN_PI_SPEC_TAG_ATTACH_EVENT, 0, 3));
        }
        // out is not written on this path, so the caller keeps what it had there and gets no
        // pointer to the destroyed client.
        return result;
    }
    *out = client;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Runtime timestamp variables

constexpr char kCounterName[] = "Master.Runtime.TimestampCounter";
constexpr char kFrequencyName[] = "Master.Runtime.TimestampFrequency";
constexpr std::uint32_t kEventNoClient = 0x10120003u;

using Word = TARN_PI_VARIABLE_SPEC;

// A word of a list holds either a number or the address of a nested list, text or value, so Word
// has to be as wide as a pointer. What it points to must stay alive for as long as the list is
// read.
Word word_of(const void* pointer)
{
    return reinterpret_cast<Word>(pointer);
}

// The two variables: 64 bits of LINT each, static inputs, both created when missing; the
// counter's offset comes back, the frequency gets its value as its default.
TARN_RESULT create_timestamp_variables(TARN_ENV* env, PiContext& self)
{
    // The list is built from the inside out: the small arrays hold one property apiece, the two
    // variable entries hold the addresses of those arrays up to a closing 0, and the outer list
    // holds the addresses of the entries.
    const Word counter_name[] = {TARN_PI_SPEC_TAG_NAME_TEXT, word_of(kCounterName), 0};
    const Word frequency_name[] = {TARN_PI_SPEC_TAG_NAME_TEXT, word_of(kFrequencyName), 0};
    const Word size[] = {TARN_PI_SPEC_TAG_BIT_SIZE, 64};
    const Word storage[] = {TARN_PI_SPEC_TAG_STORAGE, 0x101};
    const Word type[] = {TARN_PI_SPEC_TAG_DATA_TYPE, TARN_DATA_TYPE_LINT};
    const Word create[] = {TARN_PI_SPEC_TAG_CREATE_MISSING};
    const Word offset_out[] = {TARN_PI_SPEC_TAG_OFFSET_OUT, word_of(&self.counter_offset)};
    // The bytes at this address have to be filled in before the call, which is why
    // pi_on_start_step stores the frequency first.
    const Word value[] = {TARN_PI_SPEC_TAG_DEFAULT_VALUE, word_of(self.frequency)};
    const Word counter[] = {TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST,
                            word_of(counter_name),
                            word_of(size),
                            word_of(storage),
                            word_of(type),
                            word_of(create),
                            word_of(offset_out),
                            0};
    const Word frequency[] = {TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST,
                              word_of(frequency_name),
                              word_of(size),
                              word_of(storage),
                              word_of(type),
                              word_of(create),
                              word_of(value),
                              0};
    const Word spec[] = {TARN_PI_SPEC_TAG_SPEC | TARN_PI_SPEC_LIST, word_of(counter),
                         word_of(frequency), 0};
    TARN_ASYNC_REQUEST* pending = nullptr;
    const TARN_RESULT result = service_call(env, SVC_PIVARS_CREATE_FROM_SPEC, spec,
                                            static_cast<TARN_SYNC_QUEUE*>(nullptr), &pending);
    // Every step of the image ends inside its call, so the job has ended when the call returns;
    // a job that still waited would outlive the lists above.
    if (pending != nullptr) {
        tarn_log(TARN_LOG_ERROR, "PI module: the runtime timestamp variables are not published");
        return TARN_E_BUSY;
    }
    // Success codes other than TARN_S_OK are turned into it, so the caller sees either TARN_S_OK
    // or an error.
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

// A writer of the inputs that maps the variable at buffer offset 0.
TARN_RESULT attach_timestamp(TARN_ENV* env, PiContext& self, const char* name,
                             TARN_PI_AREA_CLIENT** client)
{
    // The custom flag makes the buffer offset below count. With buffer bit 0, map accepts the
    // variable just at a whole byte of the image, because the low three bits of both offsets must
    // agree.
    const Word flags[] = {TARN_PI_SPEC_TAG_CLIENT_FLAGS,
                          TARN_PI_CLIENT_WRITER | TARN_PI_AREA_INPUTS | TARN_PI_CLIENT_CUSTOM};
    const Word no_client[] = {TARN_PI_SPEC_TAG_FAIL_EVENT, kEventNoClient};
    const Word text[] = {TARN_PI_SPEC_TAG_NAME_TEXT, word_of(name), 0};
    const Word place[] = {TARN_PI_SPEC_TAG_BUFFER_BIT_OFFSET, 0};
    // Belongs to the entry and reports a failure to find or map the variable. The event in
    // no_client sits in the outer list and reports a client that could not be made.
    const Word no_mapping[] = {TARN_PI_SPEC_TAG_FAIL_EVENT, TARN_EVENT_PI_ALLOCATION_FAILED};
    const Word entry[] = {TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST, word_of(text),
                          word_of(place), word_of(no_mapping), 0};
    const Word list[] = {TARN_PI_SPEC_TAG_ATTACH | TARN_PI_SPEC_LIST, word_of(flags),
                         word_of(no_client), word_of(entry), 0};
    // Called directly instead of through the registrar, with self as the context. Queue and
    // request can be null because the attachment ends inside the call.
    return pi_variable_attach(env, &self, list, client, nullptr, nullptr);
}

TARN_RESULT pi_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    PiContext& self = *context_of(context);
    // The work is done once: later start steps find the counter and return until the shutdown
    // drops it. After a failure the counter is null again, so the next start step tries anew.
    if (self.counter != nullptr) {
        return TARN_S_OK;
    }
    // The ticks in 1000000000 ns, one second, are the timer's frequency. They are stored before
    // the variables are created, because the frequency variable takes these bytes as its default
    // value.
    tarn::base::store_u64(self.frequency, TarnTimerNsToTicks(1000000000ull));
    TARN_RESULT result = create_timestamp_variables(env, self);
    if (TARN_SUCCEEDED(result)) {
        result = attach_timestamp(env, self, kCounterName, &self.counter);
    }
    if (TARN_SUCCEEDED(result)) {
        result = attach_timestamp(env, self, kFrequencyName, &self.frequency_client);
    }
    if (TARN_FAILED(result)) {
        // If the frequency client fails, the counter client already exists and has to go as well,
        // or the test at the top would take the half-made pair for a finished one.
        drop_timestamp_clients(self);
        return result;
    }
    // The area learns of the counter last, when both clients stand. The steps above take the lock
    // themselves, so this hold covers just the switch.
    TarnCriticalSectionGuard guard(self.lock);
    pi_area_set_counter(self.inputs, self.counter);
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Event texts

} // namespace

// Records the module's table first and enters the request part just when that worked. The first
// failure is returned, and the result of the request part otherwise becomes the module's own.
TARN_RESULT pi_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result =
        registrar_record_table(env, TARN_MODULE_PI, kRegistrations, std::size(kRegistrations));
    return TARN_FAILED(result) ? result : pi_request_module_entry(env, nullptr);
}
