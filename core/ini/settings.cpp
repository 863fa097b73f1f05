// The library's INI settings: one process-wide block of library-level settings, filled from the
// INI file at every library start before the memory pool and the root environment exist.
#include "core/ini/settings.h"

#include "base/byteorder.h"
#include "core/files/files.h"
#include "core/ini/ini_parser.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "tarn/tarn_result.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace {

constexpr char kMasterSection[] = "QORMaster";
constexpr char kRpcSection[] = "QORMasterRPC";
constexpr char kResourceManagerDefault[] = "127.0.0.1:5200";
constexpr char kPiLayoutDefault[] = "compact";
constexpr std::uint32_t kMemoryPoolDefault = 0x2000000;

// One setting of the block: where it lives, and its default (a text for type 1, else a number).
struct Setting {
    const char* section;
    const char* key;
    TARN_INI_TYPE type;
    // With size, the byte offset into TARN_INI_PARAMS is all that the loops below need to reach
    // fields of different types through one table.
    std::size_t offset;
    // The width of the field in bytes. For a text it is the whole array, terminator included.
    std::uint32_t size;
    // Read by store_default for the types other than text; text rows carry 0 here, which is
    // ignored.
    long long number;
    // Must not be null in a text row, because store_default hands it to strncpy. The other rows
    // leave it null.
    const char* text;
};

// Expands to two initialisers, offset and size, so that both are taken from the same field and
// cannot disagree.
#define TARN_FIELD(field) offsetof(TARN_INI_PARAMS, field), sizeof(TARN_INI_PARAMS::field)

// From "MemoryPoolSize" to "processimage.maxrequestcount", in the order of the block. The 16-bit
// AoE queue size is attached with its own width, so that its two spare bytes stay untouched.
const Setting kMasterSettings[] = {
    {kMasterSection, "MemoryPoolSize", TARN_INI_TYPE_INT32, TARN_FIELD(memory_pool_size),
     kMemoryPoolDefault, nullptr},
    {kMasterSection, "DefaultFolder", TARN_INI_TYPE_STRING, TARN_FIELD(default_folder), 0, ""},
    {kMasterSection, "ShareName", TARN_INI_TYPE_STRING, TARN_FIELD(share_name), 0, ""},
    {kMasterSection, "NumberOfNICs", TARN_INI_TYPE_INT32, TARN_FIELD(number_of_nics), 0, nullptr},
    {kMasterSection, "ForcePreparedFrames", TARN_INI_TYPE_FLAG, TARN_FIELD(force_prepared_frames),
     0, nullptr},
    {kMasterSection, "CoECompleteAccessTimeoutMs", TARN_INI_TYPE_INT32,
     TARN_FIELD(coe_complete_access_timeout_ms), 0, nullptr},
    {kMasterSection, "CoECopmleteAccessTimeoutMs", TARN_INI_TYPE_INT32,
     TARN_FIELD(coe_complete_access_timeout_ms), 0, nullptr},
    {kMasterSection, "MailboxAoETimeoutMs", TARN_INI_TYPE_INT32, TARN_FIELD(mailbox_aoe_timeout_ms),
     0, nullptr},
    {kMasterSection, "MailboxAoECmdQueueSize", TARN_INI_TYPE_INT32,
     TARN_FIELD(mailbox_aoe_cmd_queue_size), 0, nullptr},
    {kMasterSection, "Verbose", TARN_INI_TYPE_INT32, TARN_FIELD(verbose), 0, nullptr},
    {kMasterSection, "NetworkType", TARN_INI_TYPE_INT32, TARN_FIELD(network_type), 0, nullptr},
    {kMasterSection, "WrongConfigState", TARN_INI_TYPE_BYTE, TARN_FIELD(wrong_config_state), 0,
     nullptr},
    {kMasterSection, "SkipMasterSynchronization", TARN_INI_TYPE_FLAG,
     TARN_FIELD(skip_master_synchronization), 0, nullptr},
    {kRpcSection, "ProcessTaskList", TARN_INI_TYPE_STRING, TARN_FIELD(process_task_list), 0, ""},
    {kMasterSection, "ss.autoscan.count", TARN_INI_TYPE_FLAG, TARN_FIELD(ss_autoscan_count), 0,
     nullptr},
    {kMasterSection, "ss.openports", TARN_INI_TYPE_FLAG, TARN_FIELD(ss_openports), 1, nullptr},
    {kMasterSection, "master.startup.openports", TARN_INI_TYPE_FLAG,
     TARN_FIELD(master_startup_openports), 1, nullptr},
    {kMasterSection, "mailbox.coe.sdo.skipabort", TARN_INI_TYPE_FLAG,
     TARN_FIELD(mailbox_coe_sdo_skipabort), 0, nullptr},
    {kMasterSection, "mailbox.coe.sdo.expedited.enable", TARN_INI_TYPE_FLAG,
     TARN_FIELD(mailbox_coe_sdo_expedited_enable), 1, nullptr},
    {kMasterSection, "mailbox.maxactiverequests", TARN_INI_TYPE_INT32,
     TARN_FIELD(mailbox_max_active_requests), 1000, nullptr},
    {kMasterSection, "scheduller.busload.bglimit", TARN_INI_TYPE_INT32,
     TARN_FIELD(scheduler_busload_bglimit), 0, nullptr},
    {kMasterSection, "master.pi.layout", TARN_INI_TYPE_STRING, TARN_FIELD(master_pi_layout), 0,
     kPiLayoutDefault},
    {kMasterSection, "threads.count", TARN_INI_TYPE_INT32, TARN_FIELD(threads_count), -1, nullptr},
    {kMasterSection, "mailbox.maxrequestcount", TARN_INI_TYPE_INT32,
     TARN_FIELD(mailbox_max_request_count), 0, nullptr},
    {kMasterSection, "processimage.maxrequestcount", TARN_INI_TYPE_INT32,
     TARN_FIELD(processimage_max_request_count), 256, nullptr},
};

// Attached after kMasterSettings and to the same block, through master_priorities_attach. A new
// row is picked up by make_default_block and by the attaching without further changes.
const Setting kPrioritySettings[] = {
    {kMasterSection, "DCAdjustment", TARN_INI_TYPE_INT32, TARN_FIELD(dc_adjustment), 150, nullptr},
    {kMasterSection, "RtPriority", TARN_INI_TYPE_INT32, TARN_FIELD(rt_priority), 0, nullptr},
    {kMasterSection, "NormalPriority", TARN_INI_TYPE_INT32, TARN_FIELD(normal_priority), 0,
     nullptr},
    {kMasterSection, "LowPriority", TARN_INI_TYPE_INT32, TARN_FIELD(low_priority), 0, nullptr},
    {kMasterSection, "TimerPriority", TARN_INI_TYPE_INT32, TARN_FIELD(timer_priority), 0, nullptr},
    {kMasterSection, "VNAPriority", TARN_INI_TYPE_INT32, TARN_FIELD(vna_priority), 10, nullptr},
    {kMasterSection, "RPCAutoload", TARN_INI_TYPE_INT32, TARN_FIELD(rpc_autoload), 0, nullptr},
    {kMasterSection, "ResourceManager.Location", TARN_INI_TYPE_STRING,
     TARN_FIELD(resource_manager_location), 0, kResourceManagerDefault},
    {kMasterSection, "DisablePerformanceMeasure", TARN_INI_TYPE_INT32,
     TARN_FIELD(disable_performance_measure), 0, nullptr},
};

#undef TARN_FIELD

void store_default(const Setting& setting, TARN_INI_PARAMS* block)
{
    auto* field = reinterpret_cast<unsigned char*>(block) + setting.offset;
    if (setting.type == TARN_INI_TYPE_STRING) {
        // strncpy fills the rest of the copied range with zeros, so nothing of a longer earlier
        // text remains. It writes no terminator when the text fills the range, hence the separate
        // one in the last byte.
        std::strncpy(reinterpret_cast<char*>(field), setting.text, setting.size - 1);
        field[setting.size - 1] = '\0';
        return;
    }
    // The cast keeps the bit pattern of negative defaults: -1 for "threads.count" becomes all
    // ones, and the low four bytes FF FF FF FF read back as -1 in a 32-bit field. The size cuts
    // the number to the width of its field.
    tarn::base::store_le_bytes(field, static_cast<std::uint64_t>(setting.number), setting.size);
}

// Resets the fields of one table to their defaults, then registers each with the parser. N is
// deduced from the array, so the table's length is stated nowhere else.
template <std::size_t N>
TARN_RESULT attach_settings(TARN_INI_PARSER* parser, TARN_INI_PARAMS* block,
                            const Setting (&settings)[N])
{
    // Tested before the block, so a call with both pointers null yields TARN_E_INVALID_POINTER.
    if (parser == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (block == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The block outlives a library start, so without this pass a value from an earlier start would
    // survive when its key is gone from the file.
    for (const Setting& setting : settings) {
        store_default(setting, block);
    }
    for (const Setting& setting : settings) {
        // The parser is given the address inside the block, not a value, so the block must stay in
        // place while the parser is in use. Two rows may share an address: both spellings of the
        // CoE timeout key lead to the same field.
        const TARN_RESULT result = TarnIniParserExAttachLookUpVariable(
            parser, setting.section, setting.key, setting.type,
            reinterpret_cast<unsigned char*>(block) + setting.offset, setting.size);
        // The first refusal ends the loop. Rows before it stay attached and the defaults stay
        // stored, so the caller has to give up the parser, as library_settings_read does.
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_INI_PARAMS make_default_block()
{
    // The braces zero the whole block, which gives fields without a table row, such as
    // reserved_aoe, a defined start value.
    TARN_INI_PARAMS block{};
    for (const Setting& setting : kMasterSettings) {
        store_default(setting, &block);
    }
    for (const Setting& setting : kPrioritySettings) {
        store_default(setting, &block);
    }
    return block;
}

// The block exists, holding the defaults, before the library first starts.
TARN_INI_PARAMS g_params = make_default_block();

constexpr char kDumpHeader[] =
    "---- INI file content -----------------------------------------------";
constexpr char kDumpFooter[] =
    "---------------------------------------------------------------------";
// The - 1 leaves out the terminator. The header is 22 characters of title and 47 dashes, 69 in all
// like the footer, and a changed text that breaks this width does not compile.
static_assert(sizeof(kDumpHeader) - 1 == 22 + 47 && sizeof(kDumpFooter) - 1 == 69);

// Puts text into the log line by line: every line end (LF, with a CR before it dropped) ends a
// line; what follows the last line end waits for more. A line longer than the log takes goes in
// pieces.
class DumpLines {
public:
    // May be called with pieces cut anywhere, since an unfinished line stays in line_ between
    // calls: "a=1\nb=" followed by "2\n" logs "a=1" and "b=2".
    void add(std::string_view text)
    {
        for (const char c : text) {
            if (c == '\n') {
                flush();
                continue;
            }
            // Tested before the character is stored, so the index never passes the end of line_. A
            // line of exactly the capacity goes out once, by its own line end, with no empty line
            // after it.
            if (length_ == sizeof(line_)) {
                flush();
            }
            line_[length_++] = c;
        }
    }
    // Ends the last line, if anything of it is left.
    void finish()
    {
        // A text that ends in a line end leaves nothing here, so no extra empty line is logged.
        // Empty lines inside the text are kept, because add flushes them without this test.
        if (length_ != 0) {
            flush();
        }
    }

private:
    void flush()
    {
        std::size_t length = length_;
        // "a=1\r" is logged as its first three characters. Only a CR in the last place is dropped;
        // one further inside the line stays.
        if (length > 0 && line_[length - 1] == '\r') {
            --length;
        }
        // line_ has no terminator, so its length has to go along.
        tarn_log_text(TARN_LOG_INFO, line_, length);
        length_ = 0;
    }

    char line_[TARN_LOG_LINE_CAPACITY];
    std::size_t length_ = 0;
};

// What the path's origin is called in a message.
void describe_origin(TarnIniPathOrigin origin, char* text, std::size_t size)
{
    // There is no default label: a value outside the three enumerators falls through to the text
    // after the switch.
    switch (origin) {
    case TarnIniPathOrigin::given:
        std::snprintf(text, size, "given to the library start");
        return;
    case TarnIniPathOrigin::variable:
        std::snprintf(text, size, "named by the variable %s", TARN_INI_FILE_VARIABLE);
        return;
    case TarnIniPathOrigin::default_file: {
        char folder[512];
        // getcwd fails when the path does not fit the 512 bytes or the directory no longer exists;
        // the message then says "unknown".
        const bool known = getcwd(folder, sizeof(folder)) != nullptr;
        std::snprintf(text, size,
                      "the default, as the variable %s is not set; current directory %s",
                      TARN_INI_FILE_VARIABLE, known ? folder : "unknown");
        return;
    }
    }
    std::snprintf(text, size, "of unknown origin");
}

} // namespace

// Hands out the process-wide block itself, so a write through the pointer is seen by everyone who
// holds it.
TARN_INI_PARAMS* TarnGetINIParamsEx(void)
{
    return &g_params;
}

// The given path wins over the variable, and the variable over the default file. Only null moves
// the search on: an empty path is taken as it is, and library_ini_report has a message for it.
// Nothing is copied, so the result lives only as long as the text it came from.
const char* library_ini_path(const char* given, TarnIniPathOrigin* origin)
{
    TarnIniPathOrigin found = TarnIniPathOrigin::given;
    const char* path = given;
    if (path == nullptr) {
        path = TarnGetEnv(TARN_INI_FILE_VARIABLE);
        found = TarnIniPathOrigin::variable;
    }
    if (path == nullptr) {
        path = TARN_INI_DEFAULT_FILE;
        found = TarnIniPathOrigin::default_file;
    }
    if (origin != nullptr) {
        *origin = found;
    }
    return path;
}

void library_ini_report(const char* path, TarnIniPathOrigin origin,
                        const TarnIniReadOutcome& outcome)
{
    // TARN_S_NO_MORE_ITEMS is not a failure code, so it has to be named here to be reported; other
    // successes are silent.
    if (!TARN_FAILED(outcome.result) && outcome.result != TARN_S_NO_MORE_ITEMS) {
        return;
    }
    char where[640];
    describe_origin(origin, where, sizeof(where));
    // A null pointer must not reach a %s in the messages below.
    const char* shown = path != nullptr ? path : "";
    if (outcome.result == TARN_S_NO_MORE_ITEMS) {
        tarn_log(TARN_LOG_WARNING,
                 "The INI path (%s) is empty: no INI file is read, every setting keeps its default",
                 where);
    } else if (outcome.result == TARN_E_FILE_OPEN) {
        // An error of 0 means that no errno was recorded, and strerror would then describe a
        // success.
        tarn_log(TARN_LOG_ERROR, "INI file \"%s\" (%s) cannot be read: %s", shown, where,
                 outcome.error != 0 ? std::strerror(outcome.error) : "reason unknown");
    } else if (outcome.result == TARN_E_XML_CONTENT) {
        // An embedded source carries the INI text itself, so only its first 200 characters are
        // shown.
        tarn_log(TARN_LOG_ERROR,
                 "INI source \"%.200s\" (%s) is malformed: its \"://\" is not followed by a "
                 "location ending in \"/\"",
                 shown, where);
    } else {
        tarn_log(TARN_LOG_ERROR, "INI source \"%s\" (%s) cannot be read: 0x%04X", shown, where,
                 static_cast<unsigned>(outcome.result));
    }
}

TARN_RESULT master_settings_attach(TARN_INI_PARSER* parser, TARN_INI_PARAMS* block)
{
    // These two bytes lie outside the table, so attach_settings would not reset them. Null
    // pointers are passed on untouched, and attach_settings turns them into the error.
    if (parser != nullptr && block != nullptr) {
        block->reserved_aoe[0] = 0;
        block->reserved_aoe[1] = 0;
    }
    return attach_settings(parser, block, kMasterSettings);
}

TARN_RESULT master_priorities_attach(TARN_INI_PARSER* parser)
{
    TARN_INI_PARAMS* block = TarnGetINIParamsEx();
    // Has no table row, so each start must clear it by hand. This happens even when the parser is
    // null and the call then fails.
    block->performance_measurement_started = 0;
    return attach_settings(parser, block, kPrioritySettings);
}

TARN_RESULT ini_dump(const char* source)
{
    TarnIniSource split{};
    const TARN_RESULT result = ini_split_source(source, &split);
    if (TARN_FAILED(result)) {
        return result;
    }
    tarn_log(TARN_LOG_INFO, "%s", kDumpHeader);
    DumpLines lines;
    // Embedded text is already in memory and goes through in one call; a file arrives in pieces of
    // up to 512 bytes, which DumpLines joins into lines again.
    if (ini_source_is_embedded(split)) {
        lines.add(split.proper);
    } else {
        if (split.proper[0] == '\0') {
            return TARN_S_NO_MORE_ITEMS;
        }
        TARN_GENERIC_FILE* file = TarnGenericFileOpen(split.proper, "rb");
        if (file == nullptr) {
            return TARN_E_FILE_OPEN;
        }
        tarn_log(TARN_LOG_INFO, "FileName: %s", split.proper);
        char buffer[512];
        std::int32_t got = 0;
        // Zero and negative results both end the loop, so the cast to size_t below sees positive
        // counts only.
        while ((got = TarnGenericFileRead(file, buffer, sizeof(buffer))) > 0) {
            lines.add(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        TarnGenericFileClose(file);
    }
    // Needed for a source whose last line has no line end; without it that line would be missing
    // from the log.
    lines.finish();
    tarn_log(TARN_LOG_INFO, "%s", kDumpFooter);
    return TARN_S_OK;
}

// The return value tells only whether the settings could be attached. A failed read goes to the
// outcome, if one is wanted, and the call still succeeds with the defaults in place.
TARN_RESULT library_settings_read(const char* source, TarnIniReadOutcome* outcome)
{
    TARN_INI_PARAMS* block = TarnGetINIParamsEx();
    TARN_INI_PARSER* parser = ini_parser_create();
    TARN_RESULT result = master_settings_attach(parser, block);
    if (!TARN_FAILED(result)) {
        result = master_priorities_attach(parser);
    }
    if (TARN_FAILED(result)) {
        TarnIniParserExDestroy(parser);
        return result;
    }
    // A missing or unreadable source leaves every setting at its default; the INI module's own
    // load fails on it later in the start. This is the first of the library's reads of its file,
    // and the one that reports the lines it skips.
    ini_parser_report_skipped_lines(parser, true);
    // Cleared so that a value left by an earlier call is not taken for the reason of this read.
    errno = 0;
    const TARN_RESULT read = ini_select_source(source, parser);
    if (outcome != nullptr) {
        outcome->result = read;
        // errno is picked up before the calls below can change it, and only for a file that could
        // not be opened; for other results it would mean nothing.
        outcome->error = read == TARN_E_FILE_OPEN ? errno : 0;
    }
    // Must follow the read, which may set verbose, and come before the dump, whose lines are
    // logged at info level.
    tarn_log_set_level(tarn_log_level_for_verbose(block->verbose));
    if (block->verbose != 0) {
        ini_dump(source);
    }
    // The library's settings are used from here on (the resource manager's location first): a
    // slip in one of their keys is said now.
    ini_report_misspelled_library_keys(source, parser);
    // The parser is needed up to the key check above. The values stay, since they were written
    // into the block.
    TarnIniParserExDestroy(parser);
    return TARN_S_OK;
}

TARN_RESULT library_settings_check_pool_size(const TARN_INI_PARAMS* block)
{
    if (block == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // 0 passes, as does 0x2000000 and more; 0x1FFFFFF is refused. The default is thus also the
    // smallest size other than 0.
    if (block->memory_pool_size != 0 && block->memory_pool_size < kMemoryPoolDefault) {
        return TARN_E_INVALID_MEMORY_POOL_SIZE;
    }
    return TARN_S_OK;
}
