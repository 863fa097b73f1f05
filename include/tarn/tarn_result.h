/* Return codes of every export and service of the master library. */
#ifndef TARN_RESULT_H
#define TARN_RESULT_H

#include "tarn/tarn_types.h"

/* Names the values a call or request can end with, split by bit 15: TARN_S_ codes lie below 0x8000
   and TARN_E_ codes have 0x8000 set. Only TARN_S_OK is zero, so testing a result for non-zero also
   catches states such as TARN_S_PENDING. The interface descriptions quote these codes by number,
   so changing a value breaks callers already built against it. TarnGetErrorMessage turns a code
   into text without a terminator: for a 50-character text and a 20-byte buffer, length is 50 but
   only 20 characters are valid. */
#define TARN_S_OK                                    0x0000u
/* Partial success: when a 10-byte read is fetched with *length 4, TarnSlaveMemoryRequestGetData
   copies 4 bytes, leaves 4 in *length and returns this. TARN_E_BUFFER_LIMIT is the failing
   counterpart. */
#define TARN_S_BUFFER_LIMIT                          0x0001u
#define TARN_S_NO_MORE_ITEMS                         0x0002u
#define TARN_S_PI_ALREADY_SYNCHRONIZED               0x0003u
#define TARN_S_NO_MORE_ITEMS_WAIT                    0x0004u
#define TARN_S_TIMEOUT                               0x0005u
#define TARN_S_THREAD_EXIT                           0x0006u
/* The normal answer when a request is executed on a sync queue, so callers must not take it for a
   failure. A memory request also reports it as its status before it was ever executed, so polling
   a request nobody started never ends. */
#define TARN_S_PENDING                               0x0007u
#define TARN_S_REDUNDANCY_STATE                      0x0008u
#define TARN_S_TRY_AGAIN                             0x0009u
#define TARN_S_STATE_CHANGED                         0x000Au
#define TARN_S_EEPROM_ERRORS_IGNORED                 0x000Bu
/* The values jump from 0x000B to 0x0210 here, so an upper limit of 0x000B would misjudge these
   two. Testing bit 15 works: 0x0210 & 0x8000 is 0, while 0x8018 & 0x8000 is not. */
#define TARN_S_PI_ACCESS_TOO_LATE                    0x0210u
#define TARN_S_PI_ACCESS_TOO_FAST                    0x0220u
#define TARN_E_NO_MEMORY                             0x8001u
/* Shares argument checking with TARN_E_INVALID_POINTER, and the order of the checks differs by
   function. With count 0 and a null list, TarnReadMemoryByPosIndex answers 0x8002 but
   TarnWriteMemoryByPosIndex answers 0x8015. */
#define TARN_E_INVALID_ARGUMENTS                     0x8002u
#define TARN_E_GENERAL                               0x8003u
/* Also the answer of the waiting calls on the polled platform, where blocking the application's
   thread would stop the master work they wait for. */
#define TARN_E_NOT_IMPLEMENTED                       0x8004u
#define TARN_E_XML_OPEN                              0x8005u
#define TARN_E_XML_CONTENT                           0x8006u
#define TARN_E_NOT_CONFIGURED                        0x8007u
#define TARN_E_NOT_CONNECTED                         0x8008u
#define TARN_E_ALREADY_CONNECTED                     0x8009u
#define TARN_E_INVALID_SLAVE_INDEX                   0x800Au
#define TARN_E_INVALID_TRANSITION                    0x800Bu
#define TARN_E_DRIVER_LOAD                           0x800Cu
#define TARN_E_DRIVER_INIT                           0x800Du
#define TARN_E_DRIVER_NOT_SUPPORTED                  0x800Eu
#define TARN_E_DRIVER_NOT_LOADED                     0x800Fu
#define TARN_E_FRAME_SEND                            0x8010u
#define TARN_E_FRAME_RECEIVE                         0x8011u
#define TARN_E_TRACE_OVERFLOW                        0x8012u
#define TARN_E_TRANSITION_FOR_STATE                  0x8013u
#define TARN_E_TRANSITION                            0x8014u
#define TARN_E_INVALID_POINTER                       0x8015u
#define TARN_E_INVALID_COMMAND_TYPE                  0x8016u
#define TARN_E_TRANSITION_FORBIDDEN                  0x8017u
/* For a slave memory request this means the time-out passed before the datagram was sent, so the
   slave's memory was not touched by that attempt. On a redundant pair's secondary the same case
   gives TARN_E_SECONDARY_MODE. */
#define TARN_E_CALL_TIMEOUT                          0x8018u
#define TARN_E_COE_TRANSITION_ABORTED                0x8019u
/* Stands for working counter 0. The ESC memory list calls rank it below other errors: slave
   results 0, 0x801A, 0x8605 yield 0x8605. The EEPROM list calls return the first error in list
   order, so there the same results yield 0x801A. */
#define TARN_E_INVALID_WKC                           0x801Au
#define TARN_E_INVALID_SLAVE_STATE                   0x801Bu
#define TARN_E_SNAPSHOT_DATA_LOST                    0x801Cu
#define TARN_E_ACYCLIC_DATA_NOT_SET                  0x8025u
#define TARN_E_RESERVED_COMMAND                      0x8026u
/* Raised before anything is sent, for example when a memory request of 1487 bytes is created
   against the limit of 1486. */
#define TARN_E_BUFFER_LIMIT                          0x8027u
#define TARN_E_BUILD_TELEGRAM                        0x8028u
#define TARN_E_BUILD_FRAME                           0x8029u
#define TARN_E_CONFIG_LOAD_STATE                     0x802Au
#define TARN_E_CONFIG_VERIFICATION                   0x802Bu
#define TARN_E_READ_SLAVE_STATES                     0x802Cu
#define TARN_E_SLAVE_TRANSITION                      0x802Du
#define TARN_E_MASTER_INIT_COMMANDS                  0x802Eu
#define TARN_E_ALREADY_STARTED                       0x802Fu
#define TARN_E_THREAD_INIT                           0x8030u
#define TARN_E_EEPROM_READ                           0x8031u
#define TARN_E_MAILBOX_NOT_SUPPORTED                 0x8032u
#define TARN_E_COE_NOT_SUPPORTED                     0x8033u
#define TARN_E_PI_ALREADY_UNLOCKED                   0x8034u
#define TARN_E_FRAME_SIZE                            0x8035u
#define TARN_E_FRAME_TYPE                            0x8036u
#define TARN_E_COMMAND_LENGTH                        0x8037u
#define TARN_E_FRAME_INTERNAL_DATA                   0x8038u
#define TARN_E_EEPROM_WRITE                          0x8039u
#define TARN_E_NOT_STARTED                           0x803Au
#define TARN_E_ARRAY_BOUNDS                          0x803Bu
#define TARN_E_RECEIVE_TIMEOUT                       0x803Du
#define TARN_E_EEPROM_ACCESS_DENIED                  0x803Eu
/* Protects a running request from being changed or destroyed. For a request on an application
   queue, destroying it keeps giving this after completion until TarnSyncQueueWait has reported it. */
#define TARN_E_BUSY                                  0x803Fu
/* Covers durations as well as times: TarnSetAutoRecoveryTimeout gives it for 9 or 2001 ms and
   accepts 10 and 2000. */
#define TARN_E_INVALID_TIME                          0x8040u
#define TARN_E_ABORTED                               0x8041u
#define TARN_E_NO_SLAVE_PI_REGION                    0x8042u
#define TARN_E_DC_SYNCHRONIZATION                    0x8043u
/* The calls described with this interface use this code, not TARN_E_NOT_STARTED, while the library
   is not started. */
#define TARN_E_BAD_CONTEXT                           0x8044u
/* Executing a memory request with queue 0 from a library callback gives this, because the wait
   would hold an executor thread. */
#define TARN_E_NOT_PERMITTED                         0x8045u
#define TARN_E_BAD_INI_CONTENT                       0x8046u
#define TARN_E_BAD_OBJECT                            0x8047u
#define TARN_E_SUBSYSTEM_TRANSFER                    0x8048u
#define TARN_E_INVALID_FOR_STATE                     0x8049u
#define TARN_E_FILE_OPEN                             0x8050u
#define TARN_E_FILE_WRITE                            0x8051u
#define TARN_E_FILE_READ                             0x8052u
#define TARN_E_ENCODE                                0x8054u
#define TARN_E_DECODE                                0x8055u
#define TARN_E_ADAPTER_NOT_FOUND                     0x8060u
#define TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED       0x8061u
#define TARN_E_QUEUE_NO_RESOURCE                     0x8070u
#define TARN_E_QUEUE_EMPTY                           0x8071u
#define TARN_E_SLAVE_VALIDATION                      0x8080u
#define TARN_E_TOPOLOGY_INIT                         0x8081u
#define TARN_E_EMPTY_BUS                             0x8082u
/* Codes of one protocol are not all in one block: TARN_E_COE_NOT_SUPPORTED is 0x8033, so a test
   for 0x81xx misses it. */
#define TARN_E_COE_UNSUPPORTED_DATA_TYPE             0x8100u
#define TARN_E_COE_READ_ONLY                         0x8101u
#define TARN_E_COE_WRITE_ONLY                        0x8102u
#define TARN_E_COE_INCOMPLETE_ENTRY                  0x8103u
#define TARN_E_COE_SDO_INFO_ERROR                    0x8104u
#define TARN_E_VOE_NOT_SUPPORTED                     0x8150u
#define TARN_E_MASTER_LOCKED                         0x8200u
#define TARN_E_NO_RIGHTS                             0x8201u
#define TARN_E_USER_NOT_FOUND                        0x8202u
#define TARN_E_MASTER_NAME_NOT_FOUND                 0x8203u
#define TARN_E_CYCLIC_TASK_NOT_FOUND                 0x8204u
#define TARN_E_AOE_ERROR_CODE                        0x8300u
#define TARN_E_AOE_RESULT                            0x8301u
#define TARN_E_AOE_HEADER                            0x8302u
#define TARN_E_AOE_NOT_SUPPORTED                     0x8303u
#define TARN_E_AOE_ROUTE_NOT_FOUND                   0x8304u
#define TARN_E_SOE_NOT_SUPPORTED                     0x8310u
#define TARN_E_SOE_ERROR_RESPONSE                    0x8311u
#define TARN_E_SOE_HEADER                            0x8312u
#define TARN_E_SOE_FRAGMENT_LEFT                     0x8313u
#define TARN_E_EOE_NOT_SUPPORTED                     0x8320u
#define TARN_E_FOE_NOT_SUPPORTED                     0x8330u
#define TARN_E_NO_OBJECT_IN_OD                       0x8400u
#define TARN_E_OD_OBJECT_EXISTS                      0x8401u
#define TARN_E_OD_DESCRIPTION_EXISTS                 0x8402u
#define TARN_E_OD_DESCRIPTION_CREATE                 0x8403u
#define TARN_E_OD_OBJECT_TYPE                        0x8404u
#define TARN_E_OD_ACCESS_TYPE                        0x8405u
#define TARN_E_OD_DATA_TYPE                          0x8406u
#define TARN_E_OD_ACCESS_DENIED                      0x8407u
#define TARN_E_OD_NOT_CREATED                        0x8408u
/* The TARN_E_MBX_ codes sit in two places, 0x8409 to 0x840C here and from 0x8620 on, so a single
   range check cannot cover them. */
#define TARN_E_MBX_COE_SERVICE                       0x8409u
#define TARN_E_MBX_COE_SDO_HEADER                    0x840Au
#define TARN_E_MBX_COE_SDO_LENGTH                    0x840Bu
#define TARN_E_MBX_INVALID_SIZE                      0x840Cu
#define TARN_E_OD_SUBOBJECT_NOT_FOUND                0x840Du
#define TARN_E_OD_VALUE_ABOVE_MAXIMUM                0x840Eu
/* Ends a run that fills 0x8400 to 0x840F without a gap. */
#define TARN_E_OD_VALUE_BELOW_MINIMUM                0x840Fu
#define TARN_E_ALREADY_INITIALIZED                   0x8509u
#define TARN_E_REGION_OUTSIDE_PI                     0x850Au
#define TARN_E_REGION_ALREADY_MAPPED                 0x850Bu
#define TARN_E_NOT_INITIALIZED                       0x850Cu
#define TARN_E_ALREADY_EXISTS                        0x850Du
#define TARN_E_FRAME_GENERAL                         0x8601u
/* From here to 0x8606 the codes mean a memory datagram was lost or could not be sent; it is sent
   again while the resend limit and time-out allow. */
#define TARN_E_FRAME_QUEUE_FULL                      0x8602u
#define TARN_E_FRAME_TO_SCHEDULER                    0x8603u
#define TARN_E_FRAME_PREPARE_SEND                    0x8604u
#define TARN_E_FRAME_WAIT_TIMEOUT                    0x8605u
#define TARN_E_FRAME_SEND_TIMEOUT                    0x8606u
#define TARN_E_FRAME_SCHEDULER_DESTROYED             0x8607u
#define TARN_E_FRAME_CANCELED                        0x8608u
#define TARN_E_FRAME_TOO_LONG                        0x8609u
/* Numbering skips from 0x8609 to 0x8610, leaving 0x860A to 0x860F unassigned. */
#define TARN_E_FRAME_COMMAND_TOO_BIG                 0x8610u
#define TARN_E_MBX_WAITING_FOR_DATA                  0x8620u
#define TARN_E_MBX_ERROR_DATA                        0x8621u
#define TARN_E_MBX_NO_ERROR_DATA                     0x8622u
#define TARN_E_MBX_ALREADY_FINISHED                  0x8623u
#define TARN_E_MBX_GENERAL                           0x8630u
#define TARN_E_MBX_HEADER_SYNTAX                     0x8631u
/* 0x8632 has no name, so a table indexed by code minus 0x8630 needs an empty entry at 2; this code
   is entry 3. */
#define TARN_E_MBX_CHANNEL                           0x8633u
#define TARN_E_MBX_SERVICE_NOT_SUPPORTED             0x8634u
#define TARN_E_MBX_PROTOCOL_HEADER                   0x8635u
#define TARN_E_MBX_DATA_TOO_SHORT                    0x8636u
#define TARN_E_MBX_NO_RESOURCES                      0x8637u
#define TARN_E_MBX_LENGTH_INCONSISTENT               0x8638u
#define TARN_E_MODULE_INIT                           0x8700u
#define TARN_E_SINGLE_THREAD_INIT                    0x8701u
#define TARN_E_MULTI_THREAD_INIT                     0x8702u
#define TARN_E_CONNECTION                            0x8801u
#define TARN_E_RPC_RESPONSE                          0x8802u
#define TARN_E_RPC_CHANNEL                           0x8803u
/* TarnStartTask separates two failures: 0x8050 when the library cannot be loaded, this one when it
   loads but exports neither expected function. */
#define TARN_E_LIBRARY_INIT                          0x8804u
#define TARN_E_NO_CONTENT                            0x8805u
#define TARN_E_SYSTEM_CALL                           0x8806u
#define TARN_E_SECONDARY_MODE                        0x8900u
#define TARN_E_NO_HW_SEND_SCHEDULER                  0x8A20u
#define TARN_E_NO_TIMED_SEND                         0x8A21u
#define TARN_E_NO_TIMED_SEND_EMULATION               0x8A22u
#define TARN_E_NO_HW_SNIFFER                         0x8A23u
#define TARN_E_INVALID_MEMORY_POOL_SIZE              0x8B00u
#define TARN_E_MEMORY_POOL_ALLOC                     0x8B01u
#define TARN_E_MEMORY_POOL_ALIGN                     0x8B02u
#define TARN_E_RPC_SYNC_QUEUE_LENGTH                 0x8B20u
/* Values rise down the whole list without repeats, which lets a switch use each name as its own
   case; a new code must keep its value unique. */
#define TARN_E_SAFETY_LINK                           0x8C10u

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the text of `code` into `buffer` (at most `buffer_length` characters, no terminator is
 * added) and writes the full text length to `length` when given. The caller owns the buffer.
 * Returns TARN_E_INVALID_ARGUMENTS for a null buffer or a zero length. */
TARN_API TARN_RESULT TarnGetErrorMessage(TARN_RESULT code, char* buffer, uint32_t buffer_length,
                                         uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif /* TARN_RESULT_H */
