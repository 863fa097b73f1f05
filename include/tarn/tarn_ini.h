/* The INI parser of the master library and the library's INI settings. Pure C.
 *
 * Reading an INI text is pull-style: attach variables (section, key, type and the caller's
 * storage, which already holds the default), then feed the text in pieces of any size; the parser
 * writes the value of every attached key it meets into that storage and keeps nothing else.
 * Each TarnMasterIniParser... function does exactly what the TarnIniParserEx... function of the
 * same ending does. */
#ifndef TARN_INI_H
#define TARN_INI_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The type of an attached variable. */
typedef uint32_t TARN_INI_TYPE;
/* Text: at most size - 1 characters are copied, always terminated. */
#define TARN_INI_TYPE_STRING 1u
/* Decimal integer; stored in the storage's own width (1, 2 or 4 bytes; 4 for larger storage). */
#define TARN_INI_TYPE_INT32 2u
/* One byte: 1 when the decimal value is not 0, else 0. */
#define TARN_INI_TYPE_FLAG 3u
/* One byte: the decimal value cut to 8 bits. */
#define TARN_INI_TYPE_BYTE 4u

/* A parser; created by TarnIniParserExCreate and owned by the caller until
 * TarnIniParserExDestroy. One thread at a time may use it. */
typedef struct TARN_INI_PARSER TARN_INI_PARSER;

/* Starts the library if it is not started yet and creates an empty parser. Null when memory runs
 * out or the library cannot be started. */
TARN_API TARN_INI_PARSER* TarnIniParserExCreate(void);

/* Attaches a variable. The section and key texts and the storage stay the caller's and must live
 * as long as the parser; keys before any section line belong to the section "". Results: 0;
 * TARN_E_INVALID_POINTER (0x8015) for a null parser; TARN_E_INVALID_ARGUMENTS (0x8002) for a null
 * section, key or storage, a size of 0 or an unknown type; TARN_E_NO_MEMORY (0x8001). */
TARN_API TARN_RESULT TarnIniParserExAttachLookUpVariable(TARN_INI_PARSER* parser,
                                                         const char* section, const char* key,
                                                         TARN_INI_TYPE type, void* storage,
                                                         uint32_t size);

/* Feeds `length` bytes of INI text. The parser keeps its place between calls, so a text may be fed
 * in pieces split anywhere. A last value without a line end is taken when a zero byte is fed.
 * Results: 0; TARN_E_INVALID_POINTER (0x8015) for a null parser or text; TARN_E_BUFFER_LIMIT
 * (0x8027) for a length of 0. */
TARN_API TARN_RESULT TarnIniParserExParse(TARN_INI_PARSER* parser, const char* text,
                                          uint32_t length);

/* Frees the parser and its variable records (not the caller's storage); null is ignored. */
TARN_API void TarnIniParserExDestroy(TARN_INI_PARSER* parser);

TARN_API TARN_INI_PARSER* TarnMasterIniParserCreate(void);
TARN_API TARN_RESULT TarnMasterIniParserAttachLookUpVariable(TARN_INI_PARSER* parser,
                                                             const char* section, const char* key,
                                                             TARN_INI_TYPE type, void* storage,
                                                             uint32_t size);
TARN_API TARN_RESULT TarnMasterIniParserParse(TARN_INI_PARSER* parser, const char* text,
                                              uint32_t length);
TARN_API void TarnMasterIniParserDestroy(TARN_INI_PARSER* parser);

/* The library-level settings, read from the section "QORMaster" of the library's INI file (the
 * process task list from "QORMasterRPC") every time the library starts; a key the file does not
 * hold keeps the default given in brackets. */
typedef struct TARN_INI_PARAMS {
    uint32_t memory_pool_size;             /* "MemoryPoolSize" [0x2000000] */
    char default_folder[260];              /* "DefaultFolder" [""] */
    char share_name[260];                  /* "ShareName" [""] */
    uint32_t number_of_nics;               /* "NumberOfNICs" [0] */
    uint8_t force_prepared_frames;         /* "ForcePreparedFrames" [0] */
    uint32_t coe_complete_access_timeout_ms; /* "CoECompleteAccessTimeoutMs" or
                                              * "CoECopmleteAccessTimeoutMs", the later line
                                              * wins [0] */
    uint32_t mailbox_aoe_timeout_ms;       /* "MailboxAoETimeoutMs" [0] */
    uint16_t mailbox_aoe_cmd_queue_size;   /* "MailboxAoECmdQueueSize" [0] */
    uint8_t reserved_aoe[2];               /* always 0 */
    uint32_t verbose;                      /* "Verbose" [0]: not 0 prints the INI source */
    uint32_t network_type;                 /* "NetworkType" [0] */
    uint8_t wrong_config_state;            /* "WrongConfigState" [0] */
    uint8_t skip_master_synchronization;   /* "SkipMasterSynchronization" [0] */
    char process_task_list[512];           /* "ProcessTaskList" in "QORMasterRPC" [""] */
    uint8_t ss_autoscan_count;             /* "ss.autoscan.count" [0] */
    uint8_t ss_openports;                  /* "ss.openports" [1] */
    uint8_t master_startup_openports;      /* "master.startup.openports" [1] */
    uint8_t mailbox_coe_sdo_skipabort;     /* "mailbox.coe.sdo.skipabort" [0] */
    uint8_t mailbox_coe_sdo_expedited_enable; /* "mailbox.coe.sdo.expedited.enable" [1] */
    uint32_t mailbox_max_active_requests;  /* "mailbox.maxactiverequests" [1000] */
    uint32_t scheduler_busload_bglimit;    /* "scheduller.busload.bglimit" [0] */
    char master_pi_layout[10];             /* "master.pi.layout" ["compact"] */
    int32_t threads_count;                 /* "threads.count" [-1] */
    uint32_t mailbox_max_request_count;    /* "mailbox.maxrequestcount" [0] */
    uint32_t processimage_max_request_count; /* "processimage.maxrequestcount" [256] */
    uint32_t dc_adjustment;                /* "DCAdjustment" [150] */
    uint32_t rt_priority;                  /* "RtPriority" [0] */
    uint32_t normal_priority;              /* "NormalPriority" [0] */
    uint32_t low_priority;                 /* "LowPriority" [0] */
    uint32_t timer_priority;               /* "TimerPriority" [0] */
    uint32_t vna_priority;                 /* "VNAPriority" [10] */
    uint32_t rpc_autoload;                 /* "RPCAutoload" [0] */
    uint32_t disable_performance_measure;  /* "DisablePerformanceMeasure" [0] */
    uint8_t performance_measurement_started; /* set at run time [0]: 1 while one of the
                                              * masters' channels holds "PerformanceMeasure" */
    char resource_manager_location[260];   /* "ResourceManager.Location" ["127.0.0.1:5200"] */
} TARN_INI_PARAMS;

/* The library's INI parameter block: always the same block, owned by the library; it holds the
 * defaults before the library first starts and is refilled at every start. Never null. */
TARN_API TARN_INI_PARAMS* TarnGetINIParamsEx(void);

#ifdef __cplusplus
}
#endif

#endif /* TARN_INI_H */
