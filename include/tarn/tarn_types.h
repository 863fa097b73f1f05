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

/* An API handle: a 32-bit id handed out by the handle registry, never an address. */
typedef uint32_t TARN_HANDLE;

#define TARN_FAILED(result) (((result)&0x8000u) != 0)
#define TARN_SUCCEEDED(result) (((result)&0x8000u) == 0)

#endif /* TARN_TYPES_H */
