/* The trace of a master: its events fetched one at a time as text lines. Pure C.
 *
 * Switch it on with TarnSetTraceMode(master, 1, 0), choose the levels (1 trace and information,
 * 2 warning, 4 error; default 4) and the categories (default 0xFFFF, every one), and fetch lines
 * with TarnGetLastError. At most the maximum count (default 128) of events wait between two
 * fetches; later ones are lost. Changing the count, levels or categories restarts a running
 * trace.
 *
 * A line: "[00000000][<E|W|T>][<time in ns, 16 hexadecimal digits>]<category>: <message>".
 *
 * Every function takes the master's lock while it runs: 0x8044 while the library is not started,
 * 0x8047 for a handle that names no master. The trace's work runs in the calling thread. */
#ifndef TARN_TRACE_H
#define TARN_TRACE_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mode 1 starts the trace, 0 stops it; any other mode changes nothing and returns 0. The third
 * value is not used. A start that fails leaves the trace off and returns the failure. */
TARN_API TARN_RESULT TarnSetTraceMode(TARN_HANDLE master, uint16_t mode, uint32_t reserved);
/* *mode: 1 while the trace is on, else 0; the same value is returned. 0x8015 for a null mode. */
TARN_API TARN_RESULT TarnGetTraceMode(TARN_HANDLE master, uint16_t* mode);
TARN_API TARN_RESULT TarnSetMaxTraceCount(TARN_HANDLE master, uint16_t count);
TARN_API TARN_RESULT TarnGetMaxTraceCount(TARN_HANDLE master, uint16_t* count);
TARN_API TARN_RESULT TarnSetTraceCategories(TARN_HANDLE master, uint16_t levels,
                                            uint16_t categories);
TARN_API TARN_RESULT TarnGetTraceCategories(TARN_HANDLE master, uint16_t* levels,
                                            uint16_t* categories);
/* The next traced event: its level and category (either pointer may be null) and its line in the
 * caller's buffer of size characters, terminated, its length in *length. 0x000A when a line was
 * taken (a buffer too short for the line's start gets no text and *length is left alone); 2 when
 * nothing waits; 0x8045 while the trace is off. */
TARN_API TARN_RESULT TarnGetLastError(TARN_HANDLE master, uint16_t* level, uint16_t* category,
                                      char* buffer, uint32_t size, uint32_t* length);
/* Not served by this library: 0x8004. */
TARN_API TARN_RESULT TarnAddTraceMessage(TARN_HANDLE master, uint32_t first, uint32_t second);

#ifdef __cplusplus
}
#endif

#endif /* TARN_TRACE_H */
