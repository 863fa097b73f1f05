/* Data types of process-image variables, as the ENI names them. Pure C.
 *
 * A TARN_DATA_TYPE is the 32-bit code that the master stores for a variable and reports in its
 * variable records. The ENI gives the type by name ("UINT", "BIT3", ...); the names map to these
 * codes exactly and case-sensitively, and a name the master does not know gives
 * TARN_DATA_TYPE_UNKNOWN. */
#ifndef TARN_DATATYPE_H
#define TARN_DATATYPE_H

#include "tarn/tarn_types.h"

typedef uint32_t TARN_DATA_TYPE;

#define TARN_DATA_TYPE_UNKNOWN 0u
#define TARN_DATA_TYPE_BOOL 1u           /* "BOOL" */
#define TARN_DATA_TYPE_BYTE 2u           /* "BYTE" */
#define TARN_DATA_TYPE_WORD 3u           /* "WORD" */
#define TARN_DATA_TYPE_DWORD 4u          /* "DWORD" */
#define TARN_DATA_TYPE_SINT 5u           /* "SINT" */
#define TARN_DATA_TYPE_USINT 6u          /* "USINT" */
#define TARN_DATA_TYPE_INT 7u            /* "INT" */
#define TARN_DATA_TYPE_UINT 8u           /* "UINT" */
#define TARN_DATA_TYPE_DINT 9u           /* "DINT" */
#define TARN_DATA_TYPE_UDINT 10u         /* "UDINT" */
#define TARN_DATA_TYPE_REAL 11u          /* "REAL" */
#define TARN_DATA_TYPE_LREAL 12u         /* "LREAL" */
#define TARN_DATA_TYPE_STRING 13u        /* "STRING" */
#define TARN_DATA_TYPE_TIME 14u          /* "TIME" */
#define TARN_DATA_TYPE_TIME_OF_DAY 15u   /* "TIME_OF_DAY" or "TOD" */
#define TARN_DATA_TYPE_DATE 16u          /* "DATE" */
#define TARN_DATA_TYPE_DATE_AND_TIME 17u /* "DATE_AND_TIME" or "DT" */
#define TARN_DATA_TYPE_BIT1 18u          /* "BIT1" */
#define TARN_DATA_TYPE_BIT2 19u          /* "BIT2" */
#define TARN_DATA_TYPE_BIT3 20u          /* "BIT3" */
#define TARN_DATA_TYPE_BIT4 21u          /* "BIT4" */
#define TARN_DATA_TYPE_BIT5 22u          /* "BIT5" */
#define TARN_DATA_TYPE_BIT6 23u          /* "BIT6" */
#define TARN_DATA_TYPE_BIT7 24u          /* "BIT7" */
#define TARN_DATA_TYPE_BIT8 25u          /* "BIT8" */
#define TARN_DATA_TYPE_INT24 26u         /* "INT24" */
#define TARN_DATA_TYPE_UINT24 27u        /* "UINT24" */
#define TARN_DATA_TYPE_INT40 28u         /* "INT40" */
#define TARN_DATA_TYPE_UINT40 29u        /* "UINT40" */
#define TARN_DATA_TYPE_INT48 30u         /* "INT48" */
#define TARN_DATA_TYPE_UINT48 31u        /* "UINT48" */
#define TARN_DATA_TYPE_INT56 32u         /* "INT56" */
#define TARN_DATA_TYPE_UINT56 33u        /* "UINT56" */
#define TARN_DATA_TYPE_LINT 34u          /* "LINT" */
#define TARN_DATA_TYPE_ULINT 35u         /* "ULINT" */
#define TARN_DATA_TYPE_GUID 42u          /* "GUID" */

#endif /* TARN_DATATYPE_H */
