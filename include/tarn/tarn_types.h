/* Basic types shared by every public header of the master library. Pure C. */
#ifndef TARN_TYPES_H
#define TARN_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TARN_API __attribute__((visibility("default")))
#else
#define TARN_API
#endif

/* A 16-bit return code carried in a 32-bit integer; bit 15 set marks an error. */
typedef uint32_t TARN_RESULT;

/* An API handle: a 32-bit id handed out by the handle registry, never an address; 0 is never a
 * handle. Limits: at most 262,144 handles of all kinds live at a time (one more is refused with
 * 0x8001), and a handle kept after its object is gone is refused (0x8047) only until its slot of
 * the registry has been reused 16,383 times; after that the old value may name a newer object. */
typedef uint32_t TARN_HANDLE;

#define TARN_FAILED(result) (((result)&0x8000u) != 0)
#define TARN_SUCCEEDED(result) (((result)&0x8000u) == 0)

#endif /* TARN_TYPES_H */
