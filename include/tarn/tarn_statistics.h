/* The statistics of a master: the timing of its first cyclic task, the errors of its frames and
 * the traffic on its adapters, as the statistics module last published them in the process image
 * (once a second while cyclic operation runs). Pure C.
 *
 * The values stand in process-image variables "Statistics." as well (the cyclic blocks, the
 * adapter blocks, "Statistics.Control" and "Statistics.Status"), which exist from a configuration
 * load to its unload. */
#ifndef TARN_STATISTICS_H
#define TARN_STATISTICS_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 104 bytes, little-endian, without padding. Times in microseconds. The cycle fields, WrongWKC
 * and ResponseAvg are 0 while the RT part of the collection is off. */
#pragma pack(push, 1)
typedef struct TARN_STATISTICS {
    uint16_t FramesPerSecond; /* frames sent per second, all adapters (16-bit sum) */
    uint16_t reserved0;
    uint32_t RxPackets;
    uint32_t TxPackets;
    uint32_t RxBytes;
    uint32_t TxBytes; /* each sent frame counts at least 60 bytes */
    uint32_t RxErrors;
    uint32_t TxErrors;
    uint32_t RxDropped;
    uint32_t TxDropped;
    uint32_t Multicast;
    uint32_t Collisions;
    uint32_t CycleAvg;         /* average period of cyclic task 0 */
    int32_t CycleAvgDeviation; /* CycleAvg minus the master's cycle time */
    uint32_t CycleMin;
    uint32_t CycleMax;
    uint32_t reserved1[4];
    uint32_t SendErrors;  /* transfers that failed to be sent */
    uint32_t RecvErrors;  /* frames that came back with an error */
    uint32_t WrongWKC;    /* wrong working counters of cyclic task 0 */
    uint32_t ParseErrors; /* answers that failed to be copied back */
    uint32_t CPUUsage;
    uint32_t BusLoad;     /* bytes sent per second, all adapters */
    uint32_t ResponseAvg; /* average time from the start of an update of cyclic task 0 to its end */
} TARN_STATISTICS;
#pragma pack(pop)

/* Fills the record from the variables; 0x8015 for a null record; the look-up's error (0x8002 or
 * 0x8007) while no configuration with a cyclic task is loaded. */
TARN_API TARN_RESULT TarnGetStatistics(TARN_HANDLE master, TARN_STATISTICS* statistics);

/* Clears every statistic: switches the collection off and on again through "Statistics.Control"
 * and waits, at most 2 s each time, until "Statistics.Status" has followed (0x8018 when it does
 * not). 0 without effect while no configuration is loaded. */
TARN_API TARN_RESULT TarnResetStatistics(TARN_HANDLE master);

#ifdef __cplusplus
}
#endif

#endif
