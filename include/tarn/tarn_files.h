/* Generic files of the master library: buffered file streams behind an opaque handle, so that
 * applications read and write files the way the library does. Pure C. Positions and sizes are
 * 32-bit signed; a file larger than 2 GiB - 1 reports -1 where its size or position would not fit.
 */
#ifndef TARN_FILES_H
#define TARN_FILES_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open file. Owned by the caller from TarnGenericFileOpen until TarnGenericFileClose. */
typedef struct TARN_GENERIC_FILE TARN_GENERIC_FILE;

/* Opens `path` with a stream open mode ("r", "rb", "w", "wb", "a", "ab", "r+b", ...). Returns the
 * handle, or null when an argument is null or the file cannot be opened; a directory is never
 * opened as a file. */
TARN_API TARN_GENERIC_FILE* TarnGenericFileOpen(const char* path, const char* mode);

/* Closes the file and frees the handle: 0 on success, -1 for a null handle or a failed close (the
 * handle is freed in either case). */
TARN_API int32_t TarnGenericFileClose(TARN_GENERIC_FILE* file);

/* Reads up to `length` bytes into the caller's buffer. Returns the number of bytes read (0 at the
 * end of the file), or -1 for a null handle or buffer or a negative length. */
TARN_API int32_t TarnGenericFileRead(TARN_GENERIC_FILE* file, void* buffer, int32_t length);

/* Writes `length` bytes of `data`. Returns the number of bytes written, or -1 for a null handle or
 * data or a negative length. */
TARN_API int32_t TarnGenericFileWrite(TARN_GENERIC_FILE* file, const void* data, int32_t length);

/* Moves to `position` bytes from the start (beyond the end is allowed, as streams allow it).
 * Returns the new position, or -1 when seeking fails or the handle is null. */
TARN_API int32_t TarnGenericFileSetPos(TARN_GENERIC_FILE* file, int32_t position);

/* The current position, or -1 for a null handle or a position that does not fit. */
TARN_API int32_t TarnGenericFileGetPos(TARN_GENERIC_FILE* file);

/* The size of the file, found by seeking to its end: the position stays at the end afterwards.
 * -1 when seeking fails, the size does not fit or the handle is null. */
TARN_API int32_t TarnGenericFileGetSize(TARN_GENERIC_FILE* file);

#ifdef __cplusplus
}
#endif

#endif /* TARN_FILES_H */
