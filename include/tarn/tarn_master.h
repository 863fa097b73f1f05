/* Library start and stop, and the life cycle of masters. Pure C.
 *
 * The library starts once: explicitly with TarnVoveInit, or on its own on the first
 * TarnCreateMaster, TarnCreateMasterEx, TarnMasterGetInitParameter or INI parser. Once
 * TarnVoveInit has been used, the library no longer starts on its own: after TarnVoveDestroy only
 * TarnVoveInit starts it again (the others answer TARN_E_NOT_INITIALIZED, 0x850C). The library
 * refuses to start without its resource manager ("ResourceManager.Location" of the INI file).
 *
 * A master is known by its handle, a 32-bit id. Creating and freeing a master wait in the calling
 * thread until the master has started or is gone; they must not be called from a callback of the
 * library. */
#ifndef TARN_MASTER_H
#define TARN_MASTER_H

#include "tarn/tarn_ini.h"
#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the library with the INI file at the path (null: the file named by
 * QOR_TARN_WIN32_MASTER2_INI_FILE, else "Win32TarnQORMaster.ini" in the current directory).
 * 0x8509 when the library is started already; 0x8B00 for a "MemoryPoolSize" that is neither 0 nor
 * at least 0x2000000; 0x8050 when the INI file cannot be opened; the resource manager's
 * connection error when it cannot be reached. A failed start leaves nothing behind. */
TARN_API TARN_RESULT TarnVoveInit(const char* ini_path);

/* Frees every master and stops the library. 0x850C when it is not started. */
TARN_API TARN_RESULT TarnVoveDestroy(void);

/* Starts the library when needed and creates the master "QORMaster" (its settings come from the
 * INI section of that name). 0x8015 for a null out pointer; the library start's error; else the
 * creation's result. On failure *master is 0 and nothing of the master is left.
 *
 * Every master that this function creates has the same name, and a name serves one master at a
 * time: called again while the first master lives (or while another process's master of that
 * name is registered at the same resource manager), it is refused with 0x803F (TARN_E_BUSY),
 * before a channel is opened for it, and leaves nothing behind. Two masters of one name would
 * collide at the resource manager, where the name identifies the master. Free the first master, or
 * name each with TarnCreateMasterEx. */
TARN_API TARN_RESULT TarnCreateMaster(TARN_HANDLE* master);

/* As TarnCreateMaster, for the master of the given name (null or empty: "QORMaster"; at most 255
 * characters, else 0x8002). A second master of a name already in use is refused (0x803F). The
 * master's registration at the resource manager may take at most 5 s in all (each request 1 s);
 * one that runs out of time fails with 0x8018 and is reported on standard error. */
TARN_API TARN_RESULT TarnCreateMasterEx(const char* configuration_name, TARN_HANDLE* master);

/* Stops and frees the master; returns once the master is gone and its handle no longer valid.
 * 0x8002 for handle 0, 0x8047 for a handle that names no master, 0x8044 without library. */
TARN_API TARN_RESULT TarnFreeMaster(TARN_HANDLE master);

/* The master's version (0x20005) and, when build is not null, its build (0x60420000). 0x8002 for a
 * null version pointer. Needs no library. */
TARN_API TARN_RESULT TarnGetMasterVersion(uint32_t* version, uint32_t* build);

/* The first master whose loaded ENI names it so (case-sensitive). 0x8002 for a null argument,
 * 0x8044 without library, 0x8203 when no master matches. */
TARN_API TARN_RESULT TarnLookUpMasterHandleByName(const char* name, TARN_HANDLE* master);

/* The first master created with this configuration (instance) name. As above. */
TARN_API TARN_RESULT TarnLookUpMasterHandleByConfigurationName(const char* configuration_name,
                                                               TARN_HANDLE* master);

/* The number of names in the key "Masters" (comma-separated, blanks dropped) of the section
 * "QORMaster" of the INI file. Starts the library with TarnVoveInit(NULL) when it is not started
 * (which counts as an explicit start). 0x8015 for a null pointer. */
TARN_API TARN_RESULT TarnMasterGetConfigurationsCount(uint32_t* count);

/* The index-th of those names (from 0) with its terminator into the caller's buffer of *length
 * characters. With a null buffer *length becomes the size needed; a short buffer gives 0x8027 and
 * the size needed; an index past the last name 0x8002; a null length 0x8015. */
TARN_API TARN_RESULT TarnMasterGetConfigurationName(uint32_t index, char* buffer, uint32_t* length);

/* Reads one key of the library's INI file into the caller's storage (types of tarn_ini.h); a null
 * or empty section means "QORMaster". Starts the library when needed. The first argument is
 * reserved and ignored. */
TARN_API TARN_RESULT TarnMasterGetInitParameter(void* reserved, const char* section,
                                                const char* key, TARN_INI_TYPE type, void* storage,
                                                uint32_t size);

/* The path of the library's INI file. With *length 0 only the path's length (without terminator)
 * is written; otherwise at most *length characters are copied, without a terminator, and *length
 * becomes the path's length. The reserved argument must be null; 0x8015 for a non-null reserved
 * argument, a null length, or a null buffer with *length not 0; 0x8044 without library. */
TARN_API TARN_RESULT TarnMasterGetInitString(void* reserved, char* buffer, uint32_t* length);

/* Bits of the master's status word (TarnMasterGetStatus); the others belong to the modules that
 * set them (connection, configuration, cyclic operation, redundancy). */
#define TARN_MASTER_STATUS_CREATED 0x1u /* created, start not finished */
#define TARN_MASTER_STATUS_STARTED 0x2u /* start-up finished */

/* The master's status word and the result code stored with its last change, which this call
 * clears (a second call gives 0 as result). The word is the master's own copy: changes made by
 * the cyclic side reach it through TarnMasterRefreshStatus. A new master reports 1 until its start
 * has finished. 0x8015 for a null pointer, 0x8047 for an unknown handle, 0x8044 without library. */
TARN_API TARN_RESULT TarnMasterGetStatus(TARN_HANDLE master, uint32_t* status,
                                         TARN_RESULT* result);

/* Brings the master's copy of its status word up to date with the cyclic side's word, later: the
 * call answers 7 (pending) and the refresh is done while the caller waits on the sync queue (see
 * tarn_sync.h), which then reports a word that names the master. 0x8047 for an unknown master or
 * queue handle, 0x8044 without library. */
TARN_API TARN_RESULT TarnMasterRefreshStatus(TARN_HANDLE master, TARN_HANDLE queue);

/* The master time in nanoseconds since 2000-01-01 00:00 local time: the master's local time,
 * which starts at the wall clock when the master has started and then advances with its cycles.
 * *size gives the room at time in bytes and becomes 8 in every case; 0x8027 below 8, 0x8015 for
 * a null pointer, 0x8047 for an unknown handle, 0x8044 without library. */
TARN_API TARN_RESULT TarnGetMasterTime(TARN_HANDLE master, uint64_t* time, uint16_t* size);

#ifdef __cplusplus
}
#endif

#endif /* TARN_MASTER_H */
