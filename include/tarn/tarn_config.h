/* Configuration loads: an ENI handed to a master as a string, from a file, or in portions through
 * a configurator object, and the files that the master keeps of it. Pure C.
 *
 * Every load runs four steps: attach (the master drops its previous configuration), portions of
 * ENI text (each appended to the cached copy "cfgmqor.xml" in the master folder and parsed),
 * detach (the master builds its configuration from what it read) and destroy. The master keeps
 * the text of its last load byte for byte; TarnDownloadConfigAsString hands it back.
 *
 * All functions run in the caller's thread under the master's lock. Nothing they return is owned
 * by the library: every buffer is the caller's. */
#ifndef TARN_CONFIG_H
#define TARN_CONFIG_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* State bits of a configurator object (TarnMasterConfiguratorGetStatus). */
#define TARN_CONFIGURATOR_STATE_ATTACHING 0x01u
#define TARN_CONFIGURATOR_STATE_ATTACHED 0x02u
#define TARN_CONFIGURATOR_STATE_PARSING 0x04u
#define TARN_CONFIGURATOR_STATE_PORTION_DONE 0x08u /* cleared by reading the status */
#define TARN_CONFIGURATOR_STATE_DETACHING 0x10u
#define TARN_CONFIGURATOR_STATE_IDLE 0x20u
/* Attach flag: end the load of another object that is attached (it ends with 0x8041). */
#define TARN_CONFIGURATOR_ATTACH_REPLACE 0x1u

/* Creates a configurator object of the master whose steps end on the application's sync queue
 * (TarnSyncQueueCreate): attach, each portion and detach answer 7, and the step has ended once
 * the application's run of that queue has reported the object's handle. 0x8047 when queue is no
 * sync queue's handle. The handle is the caller's until TarnMasterConfiguratorDestroy. */
TARN_API TARN_RESULT TarnMasterConfiguratorCreate(TARN_HANDLE master, TARN_HANDLE queue,
                                                  TARN_HANDLE* configurator);
/* Attaches the object: the master drops its configuration and waits for ENI text. 0x802A while
 * another object is attached, unless flags has TARN_CONFIGURATOR_ATTACH_REPLACE. */
TARN_API TARN_RESULT TarnMasterConfiguratorAttach(TARN_HANDLE configurator, uint32_t flags);
/* One portion of ENI text, of any length above 0; portions may split the text anywhere. */
TARN_API TARN_RESULT TarnMasterConfiguratorLoadENI(TARN_HANDLE configurator, const char* data,
                                                   uint32_t length);
/* The object's state bits and the result of its last step; reading clears
 * TARN_CONFIGURATOR_STATE_PORTION_DONE. */
TARN_API TARN_RESULT TarnMasterConfiguratorGetStatus(TARN_HANDLE configurator, uint32_t* state,
                                                     TARN_RESULT* result);
/* Ends the load: the master builds its configuration (0x8006 when the text was no complete ENI). */
TARN_API TARN_RESULT TarnMasterConfiguratorDetach(TARN_HANDLE configurator);
/* Frees an idle object; 0x803F while it is attached or a step runs. */
TARN_API TARN_RESULT TarnMasterConfiguratorDestroy(TARN_HANDLE configurator);

/* Copies up to *size bytes of the cached ENI from the byte offset into buffer; *size becomes the
 * count copied and *end 1 when that count is 0 (the offset lies at or beyond the end). 0x8007
 * while the master is not configured, 0x803F during a load, 0x8050 without a master folder. */
TARN_API TARN_RESULT TarnDownloadConfigAsString(TARN_HANDLE master, char* buffer, uint32_t* size,
                                                uint32_t offset, uint8_t* end);
/* Appends a portion to the project file "prjmqor.xml", starting it afresh when first is not 0.
 * The master never reads it. The last argument is not used. */
TARN_API TARN_RESULT TarnLoadProjectAsString(TARN_HANDLE master, const char* data, uint32_t length,
                                             uint8_t first, uint32_t reserved);
/* As TarnDownloadConfigAsString for the project file; also while the master is unconfigured. */
TARN_API TARN_RESULT TarnDownloadProjectAsString(TARN_HANDLE master, char* buffer, uint32_t* size,
                                                 uint32_t offset, uint8_t* end);

/* A whole load in one or more calls: each call with final 0 adds a portion, the call with final
 * 1 (with a last portion or none) ends the load and returns its result. *identifier is written
 * after every call and must be passed back unchanged by the next call of the load; a null
 * identifier ends a running load. Any error ends the load. */
TARN_API TARN_RESULT TarnLoadConfigFromString(TARN_HANDLE master, const char* data, uint32_t length,
                                              uint8_t final, uint32_t* identifier);
/* Loads the ENI file at path (UTF-8); 0x8005 when it cannot be opened. */
TARN_API TARN_RESULT TarnLoadConfigFromFileA(TARN_HANDLE master, const char* path);
/* As TarnLoadConfigFromFileA for a UTF-16 path of at most 259 characters; 0x8002 for a longer
 * path or one that is not valid UTF-16. */
TARN_API TARN_RESULT TarnLoadConfigFromFileW(TARN_HANDLE master, const char16_t* path);

#ifdef __cplusplus
}
#endif

#endif
