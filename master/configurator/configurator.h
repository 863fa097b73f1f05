// The configurator (module 0x48): configuration loads through configurator objects, the cached
// ENI and project files in the master folder, and the loads from strings and files that run a
// whole load with an object of their own.
//
// A load runs in four steps: attach (SVC_MASTER_EVT_CONFIG_UNLOAD, every module drops what it
// read; the master's XML parser is made), portions (each appended to the cached ENI and parsed,
// so that the element events reach every module's reader), detach (SVC_MASTER_EVT_CONFIG_LOAD,
// every module builds its run-time state) and destroy. Steps that others may continue end with a
// task on the object's synchronous queue; an object with its own queue runs it in the calling
// thread before the service returns, an object on the application's queue answers 7 and the
// application runs its queue.
#pragma once

#include "master/configurator/configurator_services.h"
#include "tarn/tarn_types.h"

#include <cstdint>
#include <initializer_list>

struct TARN_ASYNC_REQUEST;
struct TARN_ELEMENT_POOL;

struct TARN_CONFIGURATOR {
    TARN_CONFIGURATOR* link;            // the object this one replaced by force
    std::uint32_t state;                // TARN_CONFIGURATOR_... bits
    TARN_RESULT result;                 // of the last step
    std::uint32_t identifier;           // a string load's identifier (never 0), else 0
    std::uint8_t cache_started;         // the cached ENI was truncated for this object
    TARN_SYNC_QUEUE* queue;             // where the object's steps end and its waits are done
    TARN_SYNC_QUEUE* callers_queue;     // null: the object owns the queue above
    TARN_ASYNC_REQUEST* pending;        // the request of the step in progress
    TARN_ASYNC_REQUEST* step;           // the step's own request, once modules moved pending on
    TARN_HANDLE handle;                 // kind 11, or 0 for the object of a string or file load
    TARN_ASYNC_REQUEST* status_request; // the status change of the load still under way
    TARN_ASYNC_REQUEST* parked;         // of an object that waits for this one to end
    std::uint8_t word_due;              // the step has ended once the status change has
    TARN_CONFIGURATOR* next_live;       // every object not yet destroyed, for the master's end
    TARN_CONFIGURATOR* previous_live;
};

// The module's context in a master environment.
struct TARN_CONFIGURATOR_CONTEXT {
    TARN_ENV* env;
    TARN_ELEMENT_POOL* pool;
    TARN_CONFIGURATOR* attached;    // at most one object is attached at a time
    TARN_CONFIGURATOR* string_load; // the object of the running string load
    TARN_CONFIGURATOR* live;        // head of the objects not yet destroyed
    std::int32_t depth;             // open element and attribute levels of the document
    std::uint8_t root_ended;        // the root element "EtherCATConfig" has ended
    std::uint32_t last_identifier;  // of the last string load begun; 0 stands for "a new load"
    // The document's root element as it began (its name cut, the line and column where it
    // stood), for the line that says why a document is no ENI.
    char root_name[64];
    std::uint32_t root_line;
    std::uint32_t root_column;
    // What the document holds that tells a mistake which is well-formed XML: the process-data
    // ranges of its slaves (ProcessData/Send and Recv) and its cyclic frames; counted from the
    // root's start.
    std::uint32_t process_data_ranges;
    std::uint32_t cyclic_frames;
    // Per open element level (from the root, 0): the children seen of an element whose content
    // is checked, one bit per child of its list; levels deeper than the stack are not checked.
    std::uint32_t seen_children[16];
};

// The bits of the master status word that a load reads (connected, cyclic operation running or
// stopped) and the two it owns (a load running, a configuration loaded).
inline constexpr std::uint32_t TARN_MASTERSTATUS_CONNECTED = 0x10;
inline constexpr std::uint32_t TARN_MASTERSTATUS_LOADING = 0x80;
inline constexpr std::uint32_t TARN_MASTERSTATUS_CONFIGURED = 0x100;
inline constexpr std::uint32_t TARN_MASTERSTATUS_CYCLIC_RUNNING = 0x400;
inline constexpr std::uint32_t TARN_MASTERSTATUS_CYCLIC_STOPPED = 0x1000;

// Event codes of the module.
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_START = 0x40480006;
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_PORTION = 0x40480007;
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_POST_PROCESSING = 0x40480008;
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_DONE = 0x40480009;
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_DETACH_FAILED = 0x10480001;
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_DESTROY_FAILED = 0x10480002;
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_REPLACE_FAILED = 0x10480003;
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_ENI_FILE = 0x10480004;
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_PROJECT_FILE = 0x10480005;
// An element that an ENI does not have where it stands (p1 its line); the load goes on without it.
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_UNKNOWN_ELEMENT = 0x2048000A;
// An ENI whose slaves have process data (p1 ranges) but which has no cyclic frame.
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_NO_CYCLIC_FRAMES = 0x2048000B;
// An element that lacks a child an ENI must give there (p1 the line of its end).
inline constexpr std::uint32_t TARN_CONFIGURATOR_EVENT_MISSING_ELEMENT = 0x1048000C;

// The file names in the master folder.
inline constexpr char TARN_CONFIGURATOR_CACHED_ENI[] = "cfgmqor.xml";
inline constexpr char TARN_CONFIGURATOR_PROJECT_FILE[] = "prjmqor.xml";

TARN_RESULT configurator_module_entry(TARN_ENV* env, void* module_context);

// The object steps, called directly by the string and file loads of the same module (the
// services of the same names run them).
// An object of a string or file load is never seen by the caller and has no handle.
TARN_RESULT configurator_load_start(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                    TARN_SYNC_QUEUE* queue, bool with_handle,
                                    TARN_CONFIGURATOR** object);
TARN_RESULT configurator_attach(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                TARN_CONFIGURATOR* object, std::uint32_t flags);
TARN_RESULT configurator_load_eni(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                  TARN_CONFIGURATOR* object, const char* data,
                                  std::uint32_t length);
TARN_RESULT configurator_get_status(TARN_CONFIGURATOR* object, std::uint32_t* state,
                                    TARN_RESULT* result);
TARN_RESULT configurator_detach(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                TARN_CONFIGURATOR* object);
TARN_RESULT configurator_destroy(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                 TARN_CONFIGURATOR* object);

// A master status bit that a step needs set (required) or clear, and the step's answer otherwise.
struct TarnStatusRule {
    std::uint32_t bit;
    bool required;
    TARN_RESULT refusal;
};
// The refusal of the first rule that the master status breaks, else 0 (the error of reading the
// status when that fails). A master without the status module answers nothing: its rules pass
// (and the bits a load sets are dropped).
TARN_RESULT configurator_check_status(TARN_ENV* env, std::initializer_list<TarnStatusRule> rules);
void configurator_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0,
                        std::uint32_t p2 = 0);

// The file store (configurator_store.cpp).
// Appends a portion to the cached ENI, truncating it at the object's first portion; a master
// without a folder keeps no copy.
TARN_RESULT configurator_cache_portion(TARN_ENV* env, TARN_CONFIGURATOR* object, const char* data,
                                       std::uint32_t length);

// Records the services of the file store and of the string and file loads.
TARN_RESULT configurator_record_store(TARN_ENV* env);
// Records the request handlers for remote clients and the SYS record that serves them
// (configurator_remote.cpp).
TARN_RESULT configurator_record_remote(TARN_ENV* env);

// UTF-16 to UTF-8 for the 16-bit file path: at most units characters before the terminator;
// 0x8002 for a longer path or one that is not valid UTF-16 (a lone surrogate), 0x8027 when the
// output does not hold it. out is always terminated when size > 0.
TARN_RESULT configurator_utf16_to_utf8(const char16_t* path, std::uint32_t units, char* out,
                                       std::uint32_t size);
