// The slave PDO module (module 0x41): every slave's ProcessData element of the ENI (Send and Recv
// ranges, sync managers Sm0 to Sm3, RxPDOs and TxPDOs with their entries), the mapping walk at the
// configuration load that makes sure each PDO entry has its process-image variable, the owner
// answer for those variables and the PDO tables for applications.
#include "slaves/slavepdo/slavepdo.h"

#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "slaves/slave/slave_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// A growable array on the environment's heap; elements are trivially copyable and zeroed when
// appended.
template <typename T> struct PdoArray {
    // Moves when the array grows, so a pointer to an element holds only until the next append to
    // the same array.
    T* items;
    std::uint16_t count;
    std::uint16_t capacity;
};

// Returns the new last element, or null when the count is at its 16-bit limit or memory is short.
// On failure the array keeps its old contents.
template <typename T> T* append(TARN_ENV* env, PdoArray<T>* array)
{
    if (array->count == 0xFFFF) {
        return nullptr;
    }
    if (array->count == array->capacity) {
        // Room grows 4, 8, 16 and so on. Doubling 32768 would give 65536, which the 16-bit
        // capacity cannot hold, so it is capped at 65535.
        const std::uint32_t capacity =
            array->capacity == 0 ? 4u : std::min<std::uint32_t>(array->capacity * 2u, 0xFFFFu);
        auto* grown = static_cast<T*>(env_alloc(env, sizeof(T) * capacity));
        if (grown == nullptr) {
            return nullptr;
        }
        // An array not yet used has null items, which memcpy must not be given even for zero
        // bytes.
        if (array->count != 0) {
            std::memcpy(static_cast<void*>(grown), array->items, sizeof(T) * array->count);
        }
        env_free(env, array->items);
        array->items = grown;
        array->capacity = static_cast<std::uint16_t>(capacity);
    }
    T* item = &array->items[array->count++];
    // The room comes from env_alloc, not the zeroing call. Readers and the release rely on null
    // pointers and zero counts in a new element.
    std::memset(static_cast<void*>(item), 0, sizeof(T));
    return item;
}

// Frees the array alone. Strings or inner arrays that its elements own must be freed before.
// Afterwards the array is empty and can be filled again.
template <typename T> void drop(TARN_ENV* env, PdoArray<T>* array)
{
    env_free(env, array->items);
    *array = PdoArray<T>{};
}

// One Send or Recv element: a piece of the process image in which a slave's entries are laid out
// one after the other, counted in bits.
struct PdoRange {
    std::uint32_t bit_start;
    std::uint32_t bit_length;
};

// One Entry element of a PDO. It owns its three strings, which release_pdos frees.
struct PdoEntry {
    std::uint16_t index; // 0: a gap, no variable
    std::uint8_t subindex;
    // Counts for gaps too, because the cursor must move past them to place the entries behind.
    std::uint32_t bit_length;
    char* name;
    char* comment;
    char* scale; // DataType#DScale
    TARN_DATA_TYPE data_type;
    std::uint32_t variable_id; // set by the mapping walk; 0 none
};

// One RxPdo or TxPdo element. Nothing in it tells the direction; that follows from the list of the
// PdoTable it stands in. It owns its name and both arrays.
struct Pdo {
    TARN_SLAVE_PDO_INFO info;
    std::uint16_t index;
    char* name;
    PdoArray<std::uint16_t> excludes;
    PdoArray<PdoEntry> entries;
};

// One Sm0 to Sm3 element. The mapping walk passes over those that are not enabled.
struct SyncManager {
    std::uint16_t type; // 4 inputs, 8 outputs
    std::uint16_t min_size;
    std::uint16_t max_size;
    std::uint16_t default_size;
    std::uint16_t start_address;
    std::uint16_t control_byte;
    std::uint8_t enable;
    std::uint8_t is_virtual;
    // PDO indexes in the order of the file, which sets the order of the entries in the process
    // image. They are resolved to PDOs only at the configuration load, so the PDO elements may
    // stand before or after the sync managers.
    PdoArray<std::uint16_t> pdos;
};

// What one slave's ProcessData element holds. The context keeps pointers to the tables, so a table
// stays in place when the list of tables grows.
struct PdoTable {
    PdoArray<PdoRange> send;
    PdoArray<PdoRange> recv;
    SyncManager sm[4];
    PdoArray<Pdo> rx;
    PdoArray<Pdo> tx;
    // The key by which the application's queries find the table; stays 0 when the slave's address
    // could not be had.
    std::uint16_t fixed_address;
};

// The four "skip invalid" keys, in the order of the reasons 1 to 4.
constexpr std::uint32_t kReasons = 4;

// The module's state in the master environment. A skip flag that is set lets the configuration
// load go on after a mismatch of that kind; the flag of reason r is skip[r - 1].
struct SlavePdoContext {
    PdoArray<PdoTable*> tables;
    std::uint8_t skip[kReasons];
};

constexpr std::uint16_t kSmInputs = 4;
constexpr std::uint16_t kSmOutputs = 8;
// Directions are the master's. RxPDOs lie in the Send ranges and become output variables; TxPDOs
// lie in the Recv ranges and become input variables.
constexpr std::uint8_t kOutput = TARN_PI_VARIABLE_OUTPUT;
constexpr std::uint8_t kInput = TARN_PI_VARIABLE_INPUT;
// Room of the used-name list at first; doubled when full.
constexpr std::uint32_t kNamesAtFirst = 100;
// With the terminator, so 255 characters fit; the %.255s formats below depend on it.
constexpr std::uint32_t kNameSize = 256;

// These paths serve as exact patterns, as the front part of longer ones in value_of and, with a ~
// behind them, for whatever lies beneath.
constexpr char kProcessData[] = "EtherCATConfig/Config/Slave/ProcessData";
constexpr char kSend[] = "EtherCATConfig/Config/Slave/ProcessData/Send";
constexpr char kRecv[] = "EtherCATConfig/Config/Slave/ProcessData/Recv";
constexpr char kRxPdo[] = "EtherCATConfig/Config/Slave/ProcessData/RxPdo";
constexpr char kTxPdo[] = "EtherCATConfig/Config/Slave/ProcessData/TxPdo";
constexpr char kRxEntry[] = "EtherCATConfig/Config/Slave/ProcessData/RxPdo/Entry";
constexpr char kTxEntry[] = "EtherCATConfig/Config/Slave/ProcessData/TxPdo/Entry";
// The position in this list is the index into PdoTable::sm.
constexpr const char* kSmPaths[4] = {
    "EtherCATConfig/Config/Slave/ProcessData/Sm0", "EtherCATConfig/Config/Slave/ProcessData/Sm1",
    "EtherCATConfig/Config/Slave/ProcessData/Sm2", "EtherCATConfig/Config/Slave/ProcessData/Sm3"};

// Declared ahead because the registration table takes these functions as template arguments before
// their definitions.
TARN_RESULT slavepdo_read_config(TARN_ENV* env, void* context);
TARN_RESULT slavepdo_eni_element_start(TARN_ENV* env, void* context);
TARN_RESULT slavepdo_eni_element_value(TARN_ENV* env, void* context);
TARN_RESULT slavepdo_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT slavepdo_release_config(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT slavepdo_query_owner(TARN_ENV* env, void* context, std::uint32_t id,
                                 std::uint16_t* owner, std::uint16_t* index, std::uint8_t* subindex,
                                 std::uint32_t* kind);
TARN_RESULT slavepdo_get_pdo_indexes(TARN_ENV* env, void* context, std::uint16_t address,
                                     std::uint32_t flags, std::uint32_t* count,
                                     std::uint16_t* indexes);
TARN_RESULT slavepdo_get_pdo_info(TARN_ENV* env, void* context, std::uint16_t address,
                                  std::uint16_t pdo_index, TARN_SLAVE_PDO_INFO* info,
                                  std::uint32_t* length, char* name);
TARN_RESULT slavepdo_get_pdo_entries(TARN_ENV* env, void* context, std::uint16_t address,
                                     std::uint16_t pdo_index, std::uint32_t* count,
                                     std::uint32_t* ids);
void slavepdo_state_fini(TARN_ENV* env, void* state);

// The placeholders take the first two arguments of the raise in check_entry, slave address and PDO
// index. The reason, its third argument, does not appear in the text.
constexpr TarnEventText kTexts[] = {
    {TARN_EVENT_SLAVEPDO_INVALID_TXPDO, "Invalid TxPDO mapping: slave %u, index 0x%04X."},
    {TARN_EVENT_SLAVEPDO_INVALID_RXPDO, "Invalid RxPDO mapping: slave %u, index 0x%04X."},
};

// Prints one skip flag as a decimal number. The callback is not told which key is asked for, so
// the index is a template argument and each key has its own instance.
template <std::uint32_t Reason> void skip_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%d",
                  static_cast<int>(static_cast<const SlavePdoContext*>(owner)->skip[Reason]));
}

constexpr char TARN_SLAVEPDO_OFFSET_KEY[] = "tarnslavepdo.skipinvalid.offset";
constexpr char TARN_SLAVEPDO_SIZE_KEY[] = "tarnslavepdo.skipinvalid.size";
constexpr char TARN_SLAVEPDO_TYPE_KEY[] = "tarnslavepdo.skipinvalid.type";
constexpr char TARN_SLAVEPDO_STORAGE_KEY[] = "tarnslavepdo.skipinvalid.storage";
// The order ties three places together: the key at i is attached to skip[i], shown by skip_text<i>
// and consulted for reason i + 1.
constexpr const char* kKeyNames[kReasons] = {TARN_SLAVEPDO_OFFSET_KEY, TARN_SLAVEPDO_SIZE_KEY,
                                             TARN_SLAVEPDO_TYPE_KEY, TARN_SLAVEPDO_STORAGE_KEY};

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {kKeyNames[0], "skip invalid PDO variable bit offset", skip_text<0>},
    {kKeyNames[1], "skip invalid PDO variable bit size", skip_text<1>},
    {kKeyNames[2], "skip invalid PDO variable data type", skip_text<2>},
    {kKeyNames[3], "skip invalid PDO variable storage", skip_text<3>},
};

// Whatever is returned here arrives in skip_text as the owner, which casts it back to
// SlavePdoContext.
const void* param_owner(TARN_ENV*, void* context)
{
    return context;
}

using SlavePdoParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// The hooks give the module its course: the parameters are read, the XML events fill the tables,
// the configuration load maps them to variables and the unload frees them. The queries work on the
// tables in between. The parameter hooks sit in the work environment, the rest in the master's,
// with the event texts also at the root.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<SlavePdoContext>(TARN_ENV_KIND_MASTER, nullptr, slavepdo_state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, slavepdo_read_config>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, SlavePdoParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, SlavePdoParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, SlavePdoParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, SlavePdoParams::describe>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, slavepdo_eni_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, slavepdo_eni_element_value>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, slavepdo_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, slavepdo_release_config>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PIVARS_QUERY_OWNER, slavepdo_query_owner>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEPDO_GET_PDO_INDEXES, slavepdo_get_pdo_indexes>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEPDO_GET_PDO_INFO, slavepdo_get_pdo_info>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SLAVEPDO_GET_PDO_ENTRIES, slavepdo_get_pdo_entries>(
        TARN_ENV_KIND_MASTER),
};

SlavePdoContext* pdo_context(void* context)
{
    return static_cast<SlavePdoContext*>(context);
}

// ---------------------------------------------------------------------------------------------
// Reading the ENI

bool path_is(TARN_ENV* env, const char* pattern)
{
    // A failed query counts as no match, so the element is passed over.
    std::uint8_t match = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &match)) && match != 0;
}

// Whether the current value is the leaf ("/Name", "#Sm") of the element at `parent` itself. A
// value nested deeper below that element belongs to another level, whose word is not ours.
bool value_of(TARN_ENV* env, const char* parent, const char* leaf)
{
    // The longest pattern built here is the RxPdo path with "/Entry/DataType#DScale", 45 + 22 = 67
    // characters, well within the buffer.
    char pattern[128];
    std::snprintf(pattern, sizeof(pattern), "%s%s", parent, leaf);
    return path_is(env, pattern);
}

// Reads the word stored for an open XML element: -1 is the parent of the current one, -2 the one
// above. Null when there is none. The type is not checked, so the caller must know from the path
// what was stored there.
template <typename T> T* level_data(TARN_ENV* env, std::int32_t level)
{
    std::uintptr_t word = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_LEVEL_DATA, level, &word))) {
        return nullptr;
    }
    return reinterpret_cast<T*>(word);
}

// Stores the word for the element just opened (level 0); its children and attributes then find it
// at level -1. The struct must not move while the element is open. That holds because a sibling,
// whose append could move it, starts only after this element has ended.
TARN_RESULT set_level_data(TARN_ENV* env, const void* data)
{
    return service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0,
                               reinterpret_cast<std::uintptr_t>(data));
}

// The current text, whole, into storage of its own (an empty text gives an empty string).
TARN_RESULT read_string(TARN_ENV* env, char** storage)
{
    // The first call has no buffer and asks for the size: BUFFER_LIMIT is the expected answer and
    // leaves the needed length behind, while success means an empty text, for which one byte for
    // the terminator will do.
    std::uint32_t length = 0;
    TARN_RESULT result =
        service_call_upward(env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &length);
    if (TARN_SUCCEEDED(result)) {
        length = 1;
    } else if (result != TARN_E_BUFFER_LIMIT) {
        return result;
    }
    auto* text = static_cast<char*>(env_alloc_zeroed(env, length == 0 ? 1 : length));
    if (text == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t size = length == 0 ? 1 : length;
    result = service_call_upward(env, SVC_XML_GET_STRING, text, &size);
    if (TARN_FAILED(result)) {
        env_free(env, text);
        return result;
    }
    // The old string goes only after the new one is complete. A repeated element thus replaces the
    // earlier text without a leak, and a failed read leaves it as it was.
    env_free(env, *storage);
    *storage = text;
    return TARN_S_OK;
}

TARN_RESULT read_u16(TARN_ENV* env, std::uint16_t* value)
{
    return service_call_upward(env, SVC_XML_GET_UINT16, value);
}

TARN_RESULT read_u32(TARN_ENV* env, std::uint32_t* value)
{
    return service_call_upward(env, SVC_XML_GET_UINT32, value);
}

TARN_RESULT read_i32(TARN_ENV* env, std::int32_t* value)
{
    return service_call_upward(env, SVC_XML_GET_INT32, value);
}

TARN_RESULT read_flag(TARN_ENV* env, std::uint8_t* value)
{
    return service_call_upward(env, SVC_XML_GET_BOOL, value);
}

Pdo* new_pdo(TARN_ENV* env, PdoArray<Pdo>* pdos)
{
    Pdo* pdo = append(env, pdos);
    if (pdo != nullptr) {
        // Flags start at 0, the seven attributes at -1, so that an application can tell an
        // attribute the file lacks from one given as 0.
        pdo->info = {0, -1, -1, -1, -1, -1, -1, -1};
    }
    return pdo;
}

// Makes the struct for an element as it opens and stores its address as the level word, so that
// slavepdo_eni_element_value can fill it when the values arrive. Elements of no interest are
// answered with success.
TARN_RESULT slavepdo_eni_element_start(TARN_ENV* env, void* context)
{
    SlavePdoContext* self = pdo_context(context);
    // One test sends away all elements outside ProcessData before the finer patterns are tried.
    if (!path_is(env, "EtherCATConfig/Config/Slave/ProcessData~")) {
        return TARN_S_OK;
    }
    if (path_is(env, kProcessData)) {
        PdoTable** slot = append(env, &self->tables);
        if (slot == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        auto* table = static_cast<PdoTable*>(env_alloc_zeroed(env, sizeof(PdoTable)));
        if (table == nullptr) {
            // Gives the slot back. A null pointer left in the list would be dereferenced by the
            // walk, the queries and the release.
            --self->tables.count;
            return TARN_E_NO_MEMORY;
        }
        *slot = table;
        // The parent is the Slave element, whose level word is read as the slave's handle. Without
        // it, or when the look-up fails, the table is kept with address 0.
        const auto handle = level_data<void>(env, -1);
        std::uint16_t address = 0;
        if (handle != nullptr &&
            TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE,
                                        reinterpret_cast<TARN_SLAVE_HANDLE>(handle), &address))) {
            table->fixed_address = address;
        }
        return set_level_data(env, table);
    }
    // Has to come before the parent is read as a PdoTable: the parent of an Entry is a PDO.
    if (path_is(env, kRxEntry) || path_is(env, kTxEntry)) {
        Pdo* pdo = level_data<Pdo>(env, -1);
        if (pdo == nullptr) {
            return TARN_S_OK;
        }
        PdoEntry* entry = append(env, &pdo->entries);
        return entry == nullptr ? TARN_E_NO_MEMORY : set_level_data(env, entry);
    }
    // For an element nested deeper the word is not a PdoTable at all. This does no harm as long as
    // table is used only after one of the paths below, direct children of ProcessData, has
    // matched.
    PdoTable* table = level_data<PdoTable>(env, -1);
    if (table == nullptr) {
        return TARN_S_OK;
    }
    if (path_is(env, kSend) || path_is(env, kRecv)) {
        PdoRange* range = append(env, path_is(env, kSend) ? &table->send : &table->recv);
        return range == nullptr ? TARN_E_NO_MEMORY : set_level_data(env, range);
    }
    // The four sync managers are part of the table, so nothing is allocated and a repeated element
    // writes to the same place.
    for (std::uint32_t i = 0; i < 4; ++i) {
        if (path_is(env, kSmPaths[i])) {
            return set_level_data(env, &table->sm[i]);
        }
    }
    if (path_is(env, kRxPdo) || path_is(env, kTxPdo)) {
        Pdo* pdo = new_pdo(env, path_is(env, kRxPdo) ? &table->rx : &table->tx);
        return pdo == nullptr ? TARN_E_NO_MEMORY : set_level_data(env, pdo);
    }
    return TARN_S_OK;
}

// Handles both values of a Send or Recv element; base selects which of the two paths is tested.
TARN_RESULT read_range_value(TARN_ENV* env, const char* base)
{
    char pattern[96];
    for (const char* field : {"/BitStart", "/BitLength"}) {
        std::snprintf(pattern, sizeof(pattern), "%s%s", base, field);
        if (path_is(env, pattern)) {
            PdoRange* range = level_data<PdoRange>(env, -1);
            if (range == nullptr) {
                return TARN_S_OK;
            }
            // Character 4 tells the two names apart: "/BitStart" has S there and "/BitLength" has
            // L.
            return read_u32(env, field[4] == 'S' ? &range->bit_start : &range->bit_length);
        }
    }
    return TARN_S_OK;
}

// Stores one value of a sync manager element. The level word already names the right one of the
// four; parent just serves to build the patterns.
TARN_RESULT read_sm_value(TARN_ENV* env, const char* parent)
{
    SyncManager* sm = level_data<SyncManager>(env, -1);
    if (sm == nullptr) {
        return TARN_S_OK;
    }
    if (value_of(env, parent, "/Type")) {
        // Room for eight characters, enough for "Outputs" with its seven. A longer text makes the
        // read fail and is refused like an unknown type.
        char text[9] = {};
        std::uint32_t size = sizeof(text);
        if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_STRING, text, &size))) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        if (std::strcmp(text, "Inputs") == 0) {
            sm->type = kSmInputs;
        } else if (std::strcmp(text, "Outputs") == 0) {
            sm->type = kSmOutputs;
        } else {
            return TARN_E_CONFIG_VERIFICATION;
        }
        return TARN_S_OK;
    }
    // The values that are plain 16-bit numbers, each with the field it goes to.
    const struct {
        const char* name;
        std::uint16_t* field;
    } words[] = {{"/MinSize", &sm->min_size},
                 {"/MaxSize", &sm->max_size},
                 {"/DefaultSize", &sm->default_size},
                 {"/StartAddress", &sm->start_address},
                 {"/ControlByte", &sm->control_byte}};
    for (const auto& word : words) {
        if (value_of(env, parent, word.name)) {
            return read_u16(env, word.field);
        }
    }
    if (value_of(env, parent, "/Enable")) {
        return read_flag(env, &sm->enable);
    }
    if (value_of(env, parent, "/Virtual")) {
        return read_flag(env, &sm->is_virtual);
    }
    if (value_of(env, parent, "/Pdo")) {
        std::uint16_t index = 0;
        TARN_RESULT result = read_u16(env, &index);
        if (TARN_FAILED(result)) {
            return result;
        }
        // The slot is taken only after the number has been read, so a bad value leaves no index 0
        // behind for the walk to look up.
        std::uint16_t* slot = append(env, &sm->pdos);
        if (slot == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        *slot = index;
    }
    return TARN_S_OK;
}

// Stores one value of a PDO element. Names with # are its attributes and names with / its child
// elements; both find the PDO one level up.
TARN_RESULT read_pdo_value(TARN_ENV* env, const char* parent)
{
    Pdo* pdo = level_data<Pdo>(env, -1);
    if (pdo == nullptr) {
        return TARN_S_OK;
    }
    const struct {
        const char* name;
        std::uint32_t bit;
    } flags[] = {{"#Fixed", TARN_SLAVE_PDO_FIXED},
                 {"#Mandatory", TARN_SLAVE_PDO_MANDATORY},
                 {"#Virtual", TARN_SLAVE_PDO_VIRTUAL}};
    for (const auto& flag : flags) {
        if (value_of(env, parent, flag.name)) {
            std::uint8_t set = 0;
            TARN_RESULT result = read_flag(env, &set);
            // Only a true attribute changes anything; a false one leaves its bit as clear as a
            // missing one does.
            if (TARN_SUCCEEDED(result) && set != 0) {
                pdo->info.flags |= flag.bit;
            }
            return result;
        }
    }
    const struct {
        const char* name;
        std::int32_t* field;
    } attributes[] = {{"#Sm", &pdo->info.sm},
                      {"#Su", &pdo->info.su},
                      {"#PdoOrder", &pdo->info.pdo_order},
                      {"#OSFac", &pdo->info.os_fac},
                      {"#OSMin", &pdo->info.os_min},
                      {"#OSMax", &pdo->info.os_max},
                      {"#OSIndexInc", &pdo->info.os_index_inc}};
    for (const auto& attribute : attributes) {
        if (value_of(env, parent, attribute.name)) {
            return read_i32(env, attribute.field);
        }
    }
    if (value_of(env, parent, "/Index")) {
        return read_u16(env, &pdo->index);
    }
    if (value_of(env, parent, "/Name")) {
        return read_string(env, &pdo->name);
    }
    if (value_of(env, parent, "/Exclude")) {
        std::uint16_t index = 0;
        TARN_RESULT result = read_u16(env, &index);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Exclude may occur several times; the indexes are collected in the order of the file.
        std::uint16_t* slot = append(env, &pdo->excludes);
        if (slot == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        *slot = index;
    }
    return TARN_S_OK;
}

TARN_RESULT read_entry_value(TARN_ENV* env, const char* pdo)
{
    // DScale is an attribute of DataType and thus one level deeper, so the entry is at -2. The
    // test must precede the read at -1, where DataType stands, for which this module stores no
    // word.
    if (value_of(env, pdo, "/Entry/DataType#DScale")) {
        PdoEntry* entry = level_data<PdoEntry>(env, -2);
        return entry == nullptr ? TARN_S_OK : read_string(env, &entry->scale);
    }
    PdoEntry* entry = level_data<PdoEntry>(env, -1);
    if (entry == nullptr) {
        return TARN_S_OK;
    }
    if (value_of(env, pdo, "/Entry/Index")) {
        return read_u16(env, &entry->index);
    }
    if (value_of(env, pdo, "/Entry/SubIndex")) {
        return service_call_upward(env, SVC_XML_GET_UINT8, &entry->subindex);
    }
    if (value_of(env, pdo, "/Entry/BitLen")) {
        return read_u32(env, &entry->bit_length);
    }
    if (value_of(env, pdo, "/Entry/Name")) {
        return read_string(env, &entry->name);
    }
    if (value_of(env, pdo, "/Entry/Comment")) {
        return read_string(env, &entry->comment);
    }
    if (value_of(env, pdo, "/Entry/DataType")) {
        char text[127] = {};
        std::uint32_t size = sizeof(text);
        TARN_RESULT result = service_call_upward(env, SVC_XML_GET_STRING, text, &size);
        // A name too long for the buffer is not an error here: what fits is closed with a
        // terminator and left to the data type look-up to judge.
        if (TARN_FAILED(result) && result != TARN_E_BUFFER_LIMIT) {
            return result;
        }
        text[sizeof(text) - 1] = '\0';
        return service_call_upward(env, SVC_XML_GET_DATATYPE, static_cast<const char*>(text),
                                   &entry->data_type);
    }
    return TARN_S_OK;
}

// Sends a value to the reader for its element. The readers depend on this choice, since it settles
// which struct the level word points to.
TARN_RESULT slavepdo_eni_element_value(TARN_ENV* env, void*)
{
    if (!path_is(env, "EtherCATConfig/Config/Slave/ProcessData/~")) {
        return TARN_S_OK;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/ProcessData/Send/~")) {
        return read_range_value(env, kSend);
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/ProcessData/Recv/~")) {
        return read_range_value(env, kRecv);
    }
    // Must be tested before the RxPdo~ and TxPdo~ patterns, which match the values of entries as
    // well and would have them read as values of the PDO.
    if (path_is(env, "EtherCATConfig/Config/Slave/ProcessData/RxPdo/Entry/~") ||
        path_is(env, "EtherCATConfig/Config/Slave/ProcessData/TxPdo/Entry/~")) {
        return read_entry_value(
            env, path_is(env, "EtherCATConfig/Config/Slave/ProcessData/RxPdo~") ? kRxPdo : kTxPdo);
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/ProcessData/RxPdo~")) {
        return read_pdo_value(env, kRxPdo);
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/ProcessData/TxPdo~")) {
        return read_pdo_value(env, kTxPdo);
    }
    // A value outside the sync managers is dismissed with this one test instead of four.
    if (path_is(env, "EtherCATConfig/Config/Slave/ProcessData/Sm~")) {
        for (const char* sm : kSmPaths) {
            char below[64];
            std::snprintf(below, sizeof(below), "%s~", sm);
            if (path_is(env, below)) {
                return read_sm_value(env, sm);
            }
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Settings

TARN_RESULT slavepdo_read_config(TARN_ENV* env, void* context)
{
    SlavePdoContext* self = pdo_context(context);
    for (std::uint32_t i = 0; i < kReasons; ++i) {
        // Cleared first, so a key that is absent or cannot be attached leaves the flag off, and a
        // mismatch of that kind then fails the configuration load.
        self->skip[i] = 0;
        // Hands over the address of the flag inside the module state, so the value lands where
        // check_entry reads it.
        service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                            kKeyNames[i], TARN_INI_TYPE_FLAG, static_cast<void*>(&self->skip[i]),
                            1u);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The mapping walk

// The names already given to the variables of one slave.
struct UsedNames {
    // A single block of 256-byte rows, so one env_free releases the names together.
    char (*names)[kNameSize];
    std::uint32_t count;
    std::uint32_t capacity;
};

// Compares with the names one by one; an empty list, whose block is still null, gives false.
bool name_used(const UsedNames& used, const char* name)
{
    for (std::uint32_t i = 0; i < used.count; ++i) {
        if (std::strcmp(used.names[i], name) == 0) {
            return true;
        }
    }
    return false;
}

// Stores a copy, so the caller may reuse its buffer. The caller has to check name_used first,
// since duplicates are not looked for here.
TARN_RESULT remember_name(TARN_ENV* env, UsedNames* used, const char* name)
{
    if (used->count == used->capacity) {
        // Room grows 100, 200, 400. The old block is freed after the copy, so the list stays whole
        // when memory runs out.
        const std::uint32_t capacity = used->capacity == 0 ? kNamesAtFirst : used->capacity * 2;
        auto* grown = static_cast<char(*)[kNameSize]>(env_alloc(env, kNameSize * capacity));
        if (grown == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        if (used->count != 0) {
            std::memcpy(grown, used->names, kNameSize * used->count);
        }
        env_free(env, used->names);
        used->names = grown;
        used->capacity = capacity;
    }
    std::snprintf(used->names[used->count++], kNameSize, "%.255s", name);
    return TARN_S_OK;
}

// Where the next entry of one direction lands: the bit offset and the range it is in.
struct Cursor {
    const PdoArray<PdoRange>* ranges;
    // Index into ranges. A cursor over an empty list stays at range 0 and bit 0 and must not be
    // advanced; map_slave sees to that.
    std::uint32_t range;
    std::uint32_t bit;
};

// Moves past an entry and, once the range is used up, to the start of the next. With ranges of 16
// bits at 0 and 8 bits at 80, two 8-bit entries land at 0 and 8; the second step reaches 16, the
// end, and the cursor goes on at 80.
void advance(Cursor* cursor, std::uint32_t bits)
{
    cursor->bit += bits;
    const PdoRange& current = cursor->ranges->items[cursor->range];
    // In the last range there is nowhere to go, so the bit simply runs on.
    if (cursor->bit >= current.bit_start + current.bit_length &&
        cursor->range + 1u < cursor->ranges->count) {
        ++cursor->range;
        cursor->bit = cursor->ranges->items[cursor->range].bit_start;
    }
}

// What the walk of one slave carries along. Names need to be unique within a slave only, so the
// list starts empty for each and is freed by slavepdo_on_config_load.
struct WalkSlave {
    SlavePdoContext* self;
    const PdoTable* table;
    char slave_name[kNameSize];
    UsedNames used;
};

// Gives one entry its variable: builds the name slave.pdo.entry, makes it unique within the slave,
// then adds the variable or checks the existing one against the file. On success, variable_id is
// set.
TARN_RESULT check_entry(TARN_ENV* env, WalkSlave* walk, const Pdo& pdo, PdoEntry* entry,
                        std::uint32_t bit, std::uint8_t direction)
{
    char name[kNameSize + 32];
    const int length = std::snprintf(name, sizeof(name), "%s.%s.%s", walk->slave_name,
                                     pdo.name != nullptr ? pdo.name : "",
                                     entry->name != nullptr ? entry->name : "");
    // snprintf returns the length the whole name would have, so a name cut by the buffer is still
    // recognised as too long.
    if (length < 0 || static_cast<std::uint32_t>(length) > TARN_PI_VARIABLE_NAME_MAX) {
        return TARN_E_NO_MEMORY;
    }
    if (name_used(walk->used, name)) {
        // The name is rebuilt in its own buffer, so its original form is kept as the base. A
        // second "A.B.C" becomes "A.B.C_1" and a third "A.B.C_2", not "A.B.C_1_1". As the order of
        // the walk is fixed, the same file gives the same names at each load.
        char base[kNameSize];
        std::snprintf(base, sizeof(base), "%.255s", name);
        for (unsigned long suffix = 1;; ++suffix) {
            const int suffixed = std::snprintf(name, sizeof(name), "%.255s_%lu", base, suffix);
            if (suffixed < 0 || static_cast<std::uint32_t>(suffixed) > TARN_PI_VARIABLE_NAME_MAX) {
                return TARN_E_NO_MEMORY;
            }
            if (!name_used(walk->used, name)) {
                break;
            }
        }
    }
    // Remembered whether the variable is new or found, as the next entry of that name needs a
    // suffix in both cases.
    TARN_RESULT result = remember_name(env, &walk->used, name);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t id = 0;
    if (TARN_FAILED(service_call(env, SVC_PIVARS_FIND, static_cast<const char*>(name), &id))) {
        // Adding does not return an id, so a second look-up by name fetches it.
        result = service_call(env, SVC_PIVARS_ADD, static_cast<const char*>(name), direction,
                              entry->data_type, entry->bit_length, bit);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_PIVARS_FIND, static_cast<const char*>(name), &id);
        }
        if (TARN_SUCCEEDED(result)) {
            entry->variable_id = id;
        }
        return result;
    }
    // The variable was there already, so its place, size, type and direction must agree with the
    // entry.
    TARN_PI_VARIABLE_INFO_EX info{};
    result = service_call(env, SVC_PIVARS_GET_INFO_EX, id, &info);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The first difference decides. When offset and size are both off, the reason is the offset,
    // and its skip flag alone settles whether the load goes on.
    std::uint32_t reason = 0;
    if (info.bit_offset != bit) {
        reason = TARN_SLAVEPDO_REASON_OFFSET;
    } else if (info.bit_size != entry->bit_length) {
        reason = TARN_SLAVEPDO_REASON_SIZE;
    } else if (info.data_type != entry->data_type) {
        reason = TARN_SLAVEPDO_REASON_TYPE;
    } else if (info.direction != direction) {
        reason = TARN_SLAVEPDO_REASON_STORAGE;
    }
    if (reason != 0) {
        // Raised even when the mismatch is tolerated, so that it can still be noticed.
        service_call(env, SVC_EVENTHANDLER_RAISE,
                     direction == kInput ? TARN_EVENT_SLAVEPDO_INVALID_TXPDO
                                         : TARN_EVENT_SLAVEPDO_INVALID_RXPDO,
                     std::uint32_t{walk->table->fixed_address}, std::uint32_t{pdo.index}, reason);
        // Reasons count from 1 and the flags from 0.
        if (walk->self->skip[reason - 1] == 0) {
            return TARN_E_CONFIG_VERIFICATION;
        }
    }
    // A tolerated mismatch keeps the link to the existing variable, so the owner query and the
    // entry list can still report it.
    entry->variable_id = id;
    return TARN_S_OK;
}

// The first PDO with the index wins when the list has several; null when there is none.
Pdo* find_pdo(const PdoArray<Pdo>& pdos, std::uint16_t index)
{
    for (std::uint16_t i = 0; i < pdos.count; ++i) {
        if (pdos.items[i].index == index) {
            return &pdos.items[i];
        }
    }
    return nullptr;
}

// Lays out the entries of one PDO from the cursor onwards and leaves the cursor behind the last,
// where the next PDO of that direction begins.
TARN_RESULT map_pdo(TARN_ENV* env, WalkSlave* walk, Pdo* pdo, Cursor* cursor,
                    std::uint8_t direction)
{
    for (std::uint16_t e = 0; e < pdo->entries.count; ++e) {
        PdoEntry* entry = &pdo->entries.items[e];
        if (entry->index != 0) {
            const TARN_RESULT result = check_entry(env, walk, *pdo, entry, cursor->bit, direction);
            if (TARN_FAILED(result)) {
                return result;
            }
        }
        // Also for index 0: a gap gets no variable but takes up its bits, and without this step
        // the entries behind it would be placed too low.
        advance(cursor, entry->bit_length);
    }
    return TARN_S_OK;
}

// Goes through the enabled sync managers from 0 to 3 and their PDOs in the order of assignment.
// Each direction has its own cursor, because outputs and inputs fill separate ranges however they
// are mixed among the sync managers.
TARN_RESULT map_slave(TARN_ENV* env, WalkSlave* walk, PdoTable* table)
{
    Cursor send{&table->send, 0, table->send.count != 0 ? table->send.items[0].bit_start : 0};
    Cursor recv{&table->recv, 0, table->recv.count != 0 ? table->recv.items[0].bit_start : 0};
    for (const SyncManager& sm : table->sm) {
        if (sm.enable == 0) {
            continue;
        }
        for (std::uint16_t p = 0; p < sm.pdos.count; ++p) {
            const std::uint16_t index = sm.pdos.items[p];
            // The direction comes from the list that holds the index, not from the sync manager's
            // type. Without a Send range the RxPDOs are not searched, which also keeps the empty
            // cursor from being advanced; the Recv side below does the same.
            Pdo* rx = table->send.count != 0 ? find_pdo(table->rx, index) : nullptr;
            TARN_RESULT result = TARN_S_OK;
            if (rx != nullptr) {
                result = map_pdo(env, walk, rx, &send, kOutput);
            } else {
                Pdo* tx = table->recv.count != 0 ? find_pdo(table->tx, index) : nullptr;
                // An assigned index that leads to no usable PDO fails the load, since the place of
                // the entries after it would be unknown.
                if (tx == nullptr) {
                    return TARN_E_CONFIG_VERIFICATION;
                }
                result = map_pdo(env, walk, tx, &recv, kInput);
            }
            if (TARN_FAILED(result)) {
                return result;
            }
        }
    }
    return TARN_S_OK;
}

TARN_RESULT slavepdo_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    SlavePdoContext* self = pdo_context(context);
    TARN_RESULT result = TARN_S_OK;
    // The first slave that fails ends the walk. Tables and the ids already set stay until the
    // unload or the end of the state.
    for (std::uint16_t t = 0; t < self->tables.count && TARN_SUCCEEDED(result); ++t) {
        PdoTable* table = self->tables.items[t];
        WalkSlave walk{};
        walk.self = self;
        walk.table = table;
        std::uint32_t size = kNameSize;
        // Without a name the walk continues, and the variable names then begin with the dot.
        if (TARN_FAILED(service_call(env, SVC_SLAVE_GET_NAME, table->fixed_address, walk.slave_name,
                                     &size))) {
            walk.slave_name[0] = '\0';
        }
        result = map_slave(env, &walk, table);
        // Runs on success and failure alike, before the next slave starts with a fresh list.
        env_free(env, walk.used.names);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Release

void release_pdos(TARN_ENV* env, PdoArray<Pdo>* pdos)
{
    for (std::uint16_t p = 0; p < pdos->count; ++p) {
        // What the PDO and its entries own has to go first, because drop frees just the array that
        // holds the pointers.
        Pdo& pdo = pdos->items[p];
        env_free(env, pdo.name);
        drop(env, &pdo.excludes);
        for (std::uint16_t e = 0; e < pdo.entries.count; ++e) {
            env_free(env, pdo.entries.items[e].name);
            env_free(env, pdo.entries.items[e].comment);
            env_free(env, pdo.entries.items[e].scale);
        }
        drop(env, &pdo.entries);
    }
    drop(env, pdos);
}

// Frees the tables with everything beneath them and leaves an empty list. A second call finds
// nothing to do, so the unload and the end of the state may follow each other.
void release_tables(TARN_ENV* env, SlavePdoContext* self)
{
    for (std::uint16_t t = 0; t < self->tables.count; ++t) {
        PdoTable* table = self->tables.items[t];
        drop(env, &table->send);
        drop(env, &table->recv);
        for (SyncManager& sm : table->sm) {
            drop(env, &sm.pdos);
        }
        release_pdos(env, &table->rx);
        release_pdos(env, &table->tx);
        env_free(env, table);
    }
    drop(env, &self->tables);
}

TARN_RESULT slavepdo_release_config(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    release_tables(env, pdo_context(context));
    return TARN_S_OK;
}

// Covers a state that ends while a configuration is still loaded.
void slavepdo_state_fini(TARN_ENV* env, void* state)
{
    release_tables(env, pdo_context(state));
}

// ---------------------------------------------------------------------------------------------
// Owner answer and the PDO tables

TARN_RESULT slavepdo_query_owner(TARN_ENV* env, void* context, std::uint32_t id,
                                 std::uint16_t* owner, std::uint16_t* index, std::uint8_t* subindex,
                                 std::uint32_t* kind)
{
    if (id == 0) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_PI_VARIABLE_INFO_EX info{};
    TARN_RESULT result = service_call(env, SVC_PIVARS_GET_INFO_EX, id, &info);
    if (TARN_FAILED(result)) {
        return result;
    }
    const SlavePdoContext* self = pdo_context(context);
    // Added in 64 bits so that an offset near the 32-bit limit cannot wrap to a small end.
    const std::uint64_t end = std::uint64_t{info.bit_offset} + info.bit_size;
    const bool output = info.direction == kOutput;
    for (std::uint16_t t = 0; t < self->tables.count; ++t) {
        const PdoTable* table = self->tables.items[t];
        const PdoArray<PdoRange>& ranges = output ? table->send : table->recv;
        // A rough filter that spares the search through a slave's entries when its ranges all
        // start at or behind the variable's end. For 16 bits at 80 the end is 96: a range from 88
        // counts as near, one from 96 does not. The match itself is made by id.
        bool near = false;
        for (std::uint16_t r = 0; r < ranges.count && !near; ++r) {
            near = ranges.items[r].bit_start < end;
        }
        if (!near) {
            continue;
        }
        const PdoArray<Pdo>& pdos = output ? table->rx : table->tx;
        for (std::uint16_t p = 0; p < pdos.count; ++p) {
            for (std::uint16_t e = 0; e < pdos.items[p].entries.count; ++e) {
                const PdoEntry& entry = pdos.items[p].entries.items[e];
                if (entry.variable_id != id) {
                    continue;
                }
                // The out pointers are optional one by one.
                if (owner != nullptr) {
                    *owner = table->fixed_address;
                }
                if (index != nullptr) {
                    *index = entry.index;
                }
                if (subindex != nullptr) {
                    *subindex = entry.subindex;
                }
                if (kind != nullptr) {
                    *kind = TARN_PIVARS_OWNER_PDO_ENTRY;
                }
                return TARN_S_OK;
            }
        }
    }
    // A variable that belongs to no entry is not an error: the answer is success with kind NONE,
    // and the other outputs are left untouched.
    if (kind != nullptr) {
        *kind = TARN_PIVARS_OWNER_NONE;
    }
    return TARN_S_OK;
}

// Returns the first table with that address, or null. The pointer holds until the configuration is
// released.
const PdoTable* find_table(const SlavePdoContext* self, std::uint16_t address)
{
    for (std::uint16_t t = 0; t < self->tables.count; ++t) {
        if (self->tables.items[t]->fixed_address == address) {
            return self->tables.items[t];
        }
    }
    return nullptr;
}

// RxPDOs are searched first, so they win should an index occur in both lists.
const Pdo* find_any_pdo(const PdoTable* table, std::uint16_t index)
{
    const Pdo* pdo = find_pdo(table->rx, index);
    return pdo != nullptr ? pdo : find_pdo(table->tx, index);
}

// Copies one more value into a counted out-array: false once the room the caller gave is full.
template <typename T> bool put(T* array, std::uint32_t room, std::uint32_t* filled, T value)
{
    if (*filled >= room) {
        return false;
    }
    array[(*filled)++] = value;
    return true;
}

// Meant for two calls: with null indexes it reports how many there are, then it fills an array of
// the size given in count. RxPDOs come before TxPDOs.
TARN_RESULT slavepdo_get_pdo_indexes(TARN_ENV*, void* context, std::uint16_t address,
                                     std::uint32_t flags, std::uint32_t* count,
                                     std::uint16_t* indexes)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const PdoTable* table = find_table(pdo_context(context), address);
    if (table == nullptr || (indexes != nullptr && *count == 0)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A direction not asked for becomes null and is passed over; with neither flag set the count
    // is 0.
    const PdoArray<Pdo>* lists[2] = {(flags & TARN_SLAVE_PDO_RX) != 0 ? &table->rx : nullptr,
                                     (flags & TARN_SLAVE_PDO_TX) != 0 ? &table->tx : nullptr};
    if (indexes == nullptr) {
        std::uint32_t total = 0;
        for (const PdoArray<Pdo>* list : lists) {
            total += list != nullptr ? list->count : 0u;
        }
        *count = total;
        return TARN_S_OK;
    }
    std::uint32_t filled = 0;
    for (const PdoArray<Pdo>* list : lists) {
        for (std::uint16_t p = 0; list != nullptr && p < list->count; ++p) {
            if (!put(indexes, *count, &filled, list->items[p].index)) {
                // The array is full, so count already equals the number written. With five PDOs
                // and room for three, three are copied and count stays 3; the caller gets success.
                return TARN_S_OK;
            }
        }
    }
    *count = filled;
    return TARN_S_OK;
}

// Returns the PDO's data and its name together. The data are written even when the name does not
// fit, so a first call without a name buffer yields both the info and the size needed.
TARN_RESULT slavepdo_get_pdo_info(TARN_ENV*, void* context, std::uint16_t address,
                                  std::uint16_t pdo_index, TARN_SLAVE_PDO_INFO* info,
                                  std::uint32_t* length, char* name)
{
    if (info == nullptr || length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const PdoTable* table = find_table(pdo_context(context), address);
    const Pdo* pdo = table != nullptr ? find_any_pdo(table, pdo_index) : nullptr;
    if (pdo == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *info = pdo->info;
    const char* text = pdo->name != nullptr ? pdo->name : "";
    const auto text_length = static_cast<std::uint32_t>(std::strlen(text));
    // The room must be saved before length is overwritten with the size needed, terminator
    // included.
    const std::uint32_t room = *length;
    *length = text_length + 1;
    // "Outputs" has 7 characters and needs 8 bytes: a room of 7 is refused and length tells 8.
    if (name == nullptr || text_length >= room) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(name, text, text_length + 1);
    return TARN_S_OK;
}

// Lists the variable ids of a PDO's entries in file order, with the same counting call as the
// index query.
TARN_RESULT slavepdo_get_pdo_entries(TARN_ENV*, void* context, std::uint16_t address,
                                     std::uint16_t pdo_index, std::uint32_t* count,
                                     std::uint32_t* ids)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const PdoTable* table = find_table(pdo_context(context), address);
    const Pdo* pdo = table != nullptr ? find_any_pdo(table, pdo_index) : nullptr;
    if (pdo == nullptr || (ids != nullptr && *count == 0)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint32_t filled = 0;
    for (std::uint16_t e = 0; e < pdo->entries.count; ++e) {
        const std::uint32_t id = pdo->entries.items[e].variable_id;
        // Gaps have no variable, and neither has an entry the mapping walk has not reached, so
        // neither is counted or copied.
        if (id == 0) {
            continue;
        }
        if (ids == nullptr) {
            ++filled;
        } else if (!put(ids, *count, &filled, id)) {
            // Full: count still holds the room, which is the number of ids written.
            return TARN_S_OK;
        }
    }
    *count = filled;
    return TARN_S_OK;
}

} // namespace

// Only records the table; the module's work starts when the registered hooks and services are
// called.
TARN_RESULT slavepdo_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_SLAVEPDO, kRegistrations,
                                  std::size(kRegistrations));
}
