/* The packet driver's interface: the table of eleven driver functions that libpktdrv.so exports
 * as the data symbol "vove_driver5_exports", the frame buffer record that carries every frame, its
 * flag bits, the receive callback and the numbered control calls. Pure C.
 *
 * Back ends, chosen by the adapter name given to open_adapter:
 *   "<ifname>"    a Linux network interface (eth0, a veth end, ...) through an AF_PACKET raw
 *                 socket for EtherType 0x88A4, bound to the interface, promiscuous; the driver's
 *                 own transmissions are not received back.
 *   "sim:<file>"  an in-process simulated EtherCAT segment described by <file>; sent frames are
 *                 processed by the segment and handed back on a driver thread.
 *
 * Ownership: every TARN_FRAME_BUFFER belongs to the driver's pool. A buffer taken with get_buffer
 * is the caller's until a successful send (the sent chain then belongs to the driver, which gives
 * it back to its pool, or with the send scheduler hands it back as the answer) or until the caller
 * releases it with release_buffer. A received chain handed
 * to the receive callback, or returned by receive, is the caller's until it releases each of its
 * buffers with release_buffer. Attached buffers (the attached field) are never released by the
 * driver as part of a chain: the caller that attached one releases it itself. A buffer the driver
 * owns (free in its pool, or sent and not yet back) is refused by send and release_buffer.
 * close ends the ownership of every buffer the instance handed out, also those the caller still
 * holds: once close has returned, no buffer of the instance may be touched, sent or released, and
 * their storage is gone. A caller releases what it wants to release before it calls close.
 *
 * Threads: every entry may be called from any thread, also concurrently (the master serialises
 * open, close, control and wait behind its own lock; send, receive, get_buffer, release_buffer,
 * get_adapter_list and the receive callback run beside them). The receive callback runs on a
 * driver thread; close_adapter waits for a callback in progress to return, so the callback must
 * not call close_adapter or close for its own adapter.
 */
#ifndef TARN_PKTDRV_H
#define TARN_PKTDRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

#if defined(__GNUC__)
#define TARN_PKTDRV_API __attribute__((visibility("default")))
#else
#define TARN_PKTDRV_API
#endif

/* A 16-bit return code in a 32-bit word; bit 15 set marks an error (the master's codes). */
typedef uint32_t TARN_PKTDRV_RESULT;

/* The driver context: written by init, passed first to every other entry. An opaque
 * pointer-sized word (the driver stores an instance id in it, not an address). */
typedef uintptr_t TARN_PKTDRV_CONTEXT;

/* An open adapter; 0 is never a valid handle. */
typedef uint16_t TARN_PKTDRV_ADAPTER_HANDLE;

/* Capacity of the data area of every driver buffer: a whole Ethernet frame without check
 * sequence (1514 bytes) fits, with room to spare. */
#define TARN_PKTDRV_BUFFER_CAPACITY 1536u

/* Shortest frame the driver puts on the wire; shorter frames are padded with zeros. */
#define TARN_PKTDRV_MIN_FRAME_LENGTH 60u

/* Flag bits of TARN_FRAME_BUFFER.flags. */
#define TARN_FRAME_FLAG_ATTACHED 0x1u /* the buffer is an attached buffer of another */
#define TARN_FRAME_FLAG_END_OF_FRAME                                                               \
    0x2u                                 /* last buffer of a frame; separates frames in a chain    \
                                          */
#define TARN_FRAME_FLAG_END_OF_LIST 0x4u /* last buffer of a send list */
#define TARN_FRAME_FLAG_TX_STAMP 0x8u    /* transmit-stamp buffer of timed send */
#define TARN_FRAME_FLAG_BARE_DATAGRAM                                                              \
    0x10u                                  /* one datagram without frame header (send scheduler)   \
                                            */
#define TARN_FRAME_FLAG_NOT_ANSWERED 0x20u /* driver status: not answered in time */
#define TARN_FRAME_FLAG_ROLE_NOTE 0x40u    /* driver notification of the redundancy role */
#define TARN_FRAME_FLAG_NOT_SENT 0x80u     /* driver status: the frame was not sent */
#define TARN_FRAME_FLAG_PREPARED 0x100u    /* prepared frame of its owner / forwarded copy */
#define TARN_FRAME_FLAG_LINK_NOTE 0x200u   /* driver notification of the link state */

/* A driver buffer. The driver owns the storage; the caller fills and reads the data area. A frame
 * is a chain of buffers linked through next; its bytes are, for each buffer in order, the buffer's
 * length bytes of data followed by the attached buffer's length bytes when attached is set. */
typedef struct TARN_FRAME_BUFFER {
    uint32_t capacity;                  /* bytes available in the data area */
    uint32_t length;                    /* bytes used */
    uint32_t flags;                     /* TARN_FRAME_FLAG_... */
    struct TARN_FRAME_BUFFER* next;     /* next buffer of the chain, or NULL */
    struct TARN_FRAME_BUFFER* attached; /* buffer whose bytes also belong to this frame, or NULL */
    void* driver;                       /* the driver's own; not to be touched */
    uint8_t* data;                      /* the data area */
} TARN_FRAME_BUFFER;

/* Called by the driver on its own thread with each received chain (one or more frames, each
 * ending with a buffer flagged TARN_FRAME_FLAG_END_OF_FRAME). With a result without bit 15 the
 * chain becomes the callee's; with bit 15 set the driver takes the chain back and frees it. */
typedef TARN_PKTDRV_RESULT (*TARN_PKTDRV_RECEIVE_FN)(void* receive_context,
                                                     TARN_PKTDRV_ADAPTER_HANDLE adapter,
                                                     TARN_FRAME_BUFFER* chain);

/* Name origin flag of open_adapter. */
#define TARN_PKTDRV_NAME_NARROW 0u
#define TARN_PKTDRV_NAME_WIDE 1u

/* The table behind "vove_driver5_exports", in this order. The first argument of every entry is the
 * driver context (for init: the caller's current value of the word, not used). */
typedef struct TARN_PKTDRV_EXPORTS {
    /* 0: creates a driver instance and stores its context through context_out. The configuration
     * string holds comma-separated key=value pairs; "DrvTxAffinity" and "DrvRxAffinity" are CPU
     * masks for the driver's send and receive threads (0 or absent: not pinned);
     * "DrvReceiveEvent=0" withholds control call 59 (TARN_PKTDRV_CONTROL_RECEIVE_EVENT); other keys
     * are ignored; NULL is an empty string. Bit 15 set: failure, nothing stored. */
    TARN_PKTDRV_RESULT(*init)
    (TARN_PKTDRV_CONTEXT context, TARN_PKTDRV_CONTEXT* context_out, const char* configuration);
    /* 1: closes every adapter still open and ends the instance: a wait in progress returns
     * TARN_E_INVALID_ARGUMENTS, and every buffer handed out stops being the caller's (see
     * Ownership above); close returns when the other entries in progress have returned. */
    TARN_PKTDRV_RESULT (*close)(TARN_PKTDRV_CONTEXT context);
    /* 2: opens an adapter by its zero-terminated UTF-16 name (see the back ends above). Without a
     * receive function received frames wait for receive. Returns 0 when it cannot be opened. */
    TARN_PKTDRV_ADAPTER_HANDLE(*open_adapter)
    (TARN_PKTDRV_CONTEXT context, const char16_t* name, TARN_PKTDRV_RECEIVE_FN receive,
     void* receive_context, uint32_t name_origin);
    /* 3: closes an adapter; received frames that wait for receive are freed. */
    TARN_PKTDRV_RESULT(*close_adapter)
    (TARN_PKTDRV_CONTEXT context, TARN_PKTDRV_ADAPTER_HANDLE adapter);
    /* 4: stores a zeroed transmit buffer (length 0, flags 0, no links) through buffer_out and
     * returns exactly 0; TARN_E_NO_MEMORY when the pool is exhausted. */
    TARN_PKTDRV_RESULT(*get_buffer)
    (TARN_PKTDRV_CONTEXT context, TARN_PKTDRV_ADAPTER_HANDLE adapter,
     TARN_FRAME_BUFFER** buffer_out);
    /* 5: gives one buffer back; its next link must be NULL. TARN_E_INVALID_ARGUMENTS for a
     * buffer that is not the driver's, is already free, is in flight (sent and not yet handed
     * back) or still has a next link. */
    TARN_PKTDRV_RESULT (*release_buffer)(TARN_PKTDRV_CONTEXT context, TARN_FRAME_BUFFER* buffer);
    /* 6: sends a chain of one or more frames (frames separated by END_OF_FRAME; the end of the
     * chain ends the last one). On success the chain belongs to the driver; on failure it stays
     * the caller's and nothing of it was sent. TARN_E_INVALID_ARGUMENTS for a chain that comes
     * back to one of its own buffers, that has more buffers than the driver's pool holds (8192), or
     * that holds a buffer the driver owns (free, or sent and not yet handed back). */
    TARN_PKTDRV_RESULT(*send)
    (TARN_PKTDRV_CONTEXT context, TARN_FRAME_BUFFER* chain, TARN_PKTDRV_ADAPTER_HANDLE adapter);
    /* 7: for an adapter opened without receive function: stores every frame received so far as
     * one chain (or NULL when there is none) through chain_out. */
    TARN_PKTDRV_RESULT(*receive)
    (TARN_PKTDRV_CONTEXT context, TARN_FRAME_BUFFER** chain_out,
     TARN_PKTDRV_ADAPTER_HANDLE adapter);
    /* 8: the adapter names, UTF-16, each zero-terminated, one after another: the Ethernet
     * interfaces of the system, then "sim:<path>" for every segment description file in the
     * folder named by TARN_PKTDRV_SIM_DIR (default "segments" in the current directory).
     * *size_bytes holds the buffer's size on entry and the bytes written on return; when the
     * buffer is too small: TARN_E_BUFFER_LIMIT, *size_bytes the size needed, nothing written
     * beyond the given size. *count receives the number of names either way. */
    TARN_PKTDRV_RESULT(*get_adapter_list)
    (TARN_PKTDRV_CONTEXT context, char16_t* buffer, uint32_t* size_bytes, uint16_t* count);
    /* 9: a numbered control call (TARN_PKTDRV_CONTROL_...); adapter 0 for the driver-wide
     * calls. *output_size holds the output buffer's size on entry and the bytes written on
     * return (0 when nothing was written). */
    TARN_PKTDRV_RESULT(*control)
    (TARN_PKTDRV_CONTEXT context, TARN_PKTDRV_ADAPTER_HANDLE adapter, uint32_t code,
     const void* input, uint32_t input_size, void* output, uint32_t* output_size);
    /* 10: waits until an adapter opened without receive function has received frames, or until
     * a microseconds have passed (at most 10 s). adapter -1: any adapter; otherwise the handle.
     * b, c, d are reserved (pass 0). 0 when frames wait, TARN_S_TIMEOUT otherwise,
     * TARN_E_INVALID_ARGUMENTS when close ended the instance meanwhile. */
    TARN_PKTDRV_RESULT(*wait)
    (TARN_PKTDRV_CONTEXT context, int32_t adapter, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
} TARN_PKTDRV_EXPORTS;

/* Control call codes and their data. Calls a back end does not offer answer
 * TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED and write nothing. */
#define TARN_PKTDRV_CONTROL_GET_TIME 10u        /* out 8: the driver's time, ns, CLOCK_MONOTONIC */
#define TARN_PKTDRV_CONTROL_DISABLE_CAPS 49u    /* in 4: capabilities to keep (others off) */
#define TARN_PKTDRV_CONTROL_GET_CAPS 50u        /* out 4: capability word (below) */
#define TARN_PKTDRV_CONTROL_SET_ROLE 51u        /* in 4: 1 secondary, 0 primary; out 4: role */
#define TARN_PKTDRV_CONTROL_SNIFFER_REQUEST 52u /* in 2: sniffer IRQ request word */
#define TARN_PKTDRV_CONTROL_SNIFFER_SETUP 53u   /* in 4: irq mask << 16 | irq request */
#define TARN_PKTDRV_CONTROL_STATISTIC 54u       /* in 4: selector (below); out 8 */
#define TARN_PKTDRV_CONTROL_TIMED_SEND 55u      /* in 4: 0 off, 1 timed send, 2 emulation */
#define TARN_PKTDRV_CONTROL_FAST_SWITCH 56u     /* in 8: fast-switch timeout, ns */
#define TARN_PKTDRV_CONTROL_FRAME_TIME 57u      /* in: a received chain; out 8: its send time */
#define TARN_PKTDRV_CONTROL_OPEN_ERROR 58u      /* adapter 0; out n: why open_adapter failed */
#define TARN_PKTDRV_CONTROL_RECEIVE_EVENT 59u   /* out 4: descriptor readable while frames wait */
#define TARN_PKTDRV_CONTROL_SIM_PLUG 60u        /* sim: in 8: slave index, 1 plug in / 0 pull */
#define TARN_PKTDRV_CONTROL_SIM_LINK 61u        /* sim: in 12: two neighbours' slave indices,
                                                 * 1 restore / 0 break the cable between them */
#define TARN_PKTDRV_CONTROL_SIM_AL_ERROR 62u    /* sim: in 12: slave index, AL status code and
                                                 * the state it drops to (0 none, 1, 2, 4) */
#define TARN_PKTDRV_CONTROL_SIM_LOSE 63u        /* sim: in 4: the next n frames (1 to 100000)
                                                 * entering the segment are lost */

/* Capability word of TARN_PKTDRV_CONTROL_GET_CAPS. */
#define TARN_PKTDRV_CAP_LINK 0x01u            /* the link is up */
#define TARN_PKTDRV_CAP_TIMED_SEND 0x02u      /* timed send */
#define TARN_PKTDRV_CAP_SNIFFER 0x10u         /* hardware sniffer */
#define TARN_PKTDRV_CAP_TIMESTAMPS 0x20u      /* adapter time stamps of sent and received frames */
#define TARN_PKTDRV_CAP_SEND_SCHEDULER 0x40u  /* hardware send scheduler (bare datagrams) */
#define TARN_PKTDRV_CAP_TIMED_EMULATION 0x80u /* timed-send emulation */

/* Selectors of TARN_PKTDRV_CONTROL_STATISTIC. The input may instead point at the first buffer of
 * a received chain (input size 4 or more): the answer is that frame's receive time, ns. */
#define TARN_PKTDRV_STAT_TIME 0u            /* the driver's time, ns */
#define TARN_PKTDRV_STAT_FRAMES_SENT 1u     /* frames sent, all adapters */
#define TARN_PKTDRV_STAT_FRAMES_RECEIVED 2u /* frames received, all adapters */
#define TARN_PKTDRV_STAT_FRAMES_DROPPED 3u  /* frames dropped (pool or queue full, send refused) */
#define TARN_PKTDRV_STAT_BUFFERS_IN_USE 4u  /* driver buffers not in the pool at the moment */

/* TARN_PKTDRV_CONTROL_OPEN_ERROR: the reason the instance's last open_adapter that returned 0
 * could not open its adapter ("no interface 'eth9': No such device", a segment description that
 * cannot be read, a socket refused for want of CAP_NET_RAW, ...), in UTF-8 and zero-terminated,
 * cut to the output buffer; *output_size is set to the bytes written with the terminator. An empty
 * text before any open failed. TARN_E_INVALID_POINTER without an output buffer of at least one
 * byte. */

/* TARN_PKTDRV_CONTROL_RECEIVE_EVENT, for an adapter opened without receive function: a file
 * descriptor (int, the driver's; not to be closed or read by the caller) that polls readable while
 * receive has something to hand out, so that the caller can wait for frames in its own poll or
 * epoll beside its other work and call receive on its own thread. A Linux adapter then has no
 * receive thread any more: receive takes the waiting frames from its socket itself, and wait no
 * longer sees them. TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED for an adapter with receive function,
 * and for every adapter when the configuration string holds "DrvReceiveEvent=0". */

/* Timed send: while it is on, sent frames are held. A sent buffer flagged TARN_FRAME_FLAG_TX_STAMP
 * carries the next send time in its first 8 bytes (little-endian, the driver's time); when the
 * driver's time reaches it, the frames held before it leave, and the stamp buffer comes back
 * through the receive path, flagged TX_STAMP, with the time they left in its first 8 bytes. */

/* Send scheduler: while TARN_PKTDRV_CAP_SEND_SCHEDULER is on (offered by the simulated back end
 * until switched off with TARN_PKTDRV_CONTROL_DISABLE_CAPS), every sent frame comes back through
 * the receive path in the very buffers it was sent in, answered in place (attached buffers are
 * left as they were); a frame that got no answer comes back flagged TARN_FRAME_FLAG_NOT_ANSWERED.
 * Buffers flagged TARN_FRAME_FLAG_BARE_DATAGRAM hold one datagram each without frame header; the
 * driver carries consecutive ones together in frames and answers each in its own buffer. With the
 * scheduler off, answers arrive in fresh buffers, padded to 60 bytes as from a wire, and bare
 * datagrams are refused. */

/* The entry point: the table itself. */
TARN_PKTDRV_API extern const TARN_PKTDRV_EXPORTS vove_driver5_exports;

#ifdef __cplusplus
}
#endif

#endif /* TARN_PKTDRV_H */
