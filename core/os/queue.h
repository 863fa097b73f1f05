// Message queues: a lock-free first-in-first-out queue of message nodes and, on top of it, a
// blocking queue whose consumer can wait with a time limit.
//
// Message nodes are not allocated per message. All queues draw them from one global free-node
// queue, to which every queue contributes as many nodes as its capacity when it is created and
// from which it takes as many back when it is destroyed. A contributed node is made the first time
// the free-node queue has none to hand out (under the node store's lock, the only time taking a
// node is not lock-free), so that capacity costs memory only as far as messages use it; from then
// on it circulates. Nodes are addressed by 32-bit indices so
// that a link is an index plus a 32-bit tag in one 64-bit word, replaced by one compare-exchange;
// every replacement raises the tag, which keeps a node that was dequeued and enqueued again from
// matching a value read earlier (ABA).
#pragma once

#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

struct TARN_MESSAGE;
struct TARN_MESSAGE_QUEUE_LF;
struct TARN_BLOCKING_QUEUE;

// Where queue records and node blocks come from: malloc and free unless the memory module points
// this at the global memory pool. It must be set before the first queue is created: 0x803F while
// queues or nodes exist. Passing null for both restores malloc and free.
using TarnQueueAllocFn = void* (*)(std::size_t size);
using TarnQueueFreeFn = void (*)(void* memory);
TARN_RESULT TarnMessageQueueSetAllocator(TarnQueueAllocFn alloc, TarnQueueFreeFn release);

// Creates the global free-node queue; queues created before contribute no nodes. 0x803F when it
// exists already.
TARN_RESULT TarnMessageQueueLFInit();
// Destroys the global free-node queue; to be called after every other queue has been destroyed.
TARN_RESULT TarnMessageQueueLFShutdown();

// A queue that contributes capacity nodes to the global free-node queue. Results: 0, 0x8015 (null
// out pointer), 0x8001 (no memory; nothing is left allocated).
TARN_RESULT TarnMessageQueueLFCreate(std::uint32_t capacity, std::uintptr_t owner,
                                     TARN_MESSAGE_QUEUE_LF** queue);
// Takes back as many nodes as the queue contributed (first its own queued messages, which are
// discarded, then free nodes) and frees them with the queue. Null is ignored.
TARN_RESULT TarnMessageQueueLFDestroy(TARN_MESSAGE_QUEUE_LF* queue);

// The node's link must be empty (as a node from TarnMessageQueueLFAllocMessage or a dequeue is).
TARN_RESULT TarnMessageQueueLFEnqueue(TARN_MESSAGE_QUEUE_LF* queue, TARN_MESSAGE* node);
// 0 and a node carrying the oldest payload, or 0x803F and null when the queue is empty. The node
// that comes out is not the node that went in: only the payload travels.
TARN_RESULT TarnMessageQueueLFDequeue(TARN_MESSAGE_QUEUE_LF* queue, TARN_MESSAGE** node);

// A node from the global free-node queue carrying payload, or null when none is free and every
// contributed node is made (or the one to be made cannot be had). The taker owns it until it
// enqueues it; a consumer owns a dequeued node and gives it back with
// TarnMessageQueueLFFreeMessage or enqueues it again.
TARN_MESSAGE* TarnMessageQueueLFAllocMessage(void* reserved, void* payload);
TARN_RESULT TarnMessageQueueLFFreeMessage(void* reserved, TARN_MESSAGE* node);
void* TarnMessageQueueLFGetPayload(const TARN_MESSAGE* node);
void TarnMessageQueueLFSetPayload(TARN_MESSAGE* node, void* payload);

// Either output may be null, not both: 0x8015 then, and for a null queue.
TARN_RESULT TarnMessageQueueLFGetCounters(const TARN_MESSAGE_QUEUE_LF* queue,
                                          std::uint32_t* contributed, std::uint32_t* items);

// Nodes that exist (in queues, free, or held by callers), and nodes contributed but not made yet,
// for tests and statistics.
std::uint32_t TarnMessageNodesAllocated();
std::uint32_t TarnMessageNodesUnmade();

// Blocking queue. Results of create: 0, 0x8015 (null out pointer), 0x8002 (capacity 0), 0x8001.
TARN_RESULT TarnBlockingQueueCreate(std::uint32_t capacity, std::uintptr_t owner,
                                    TARN_BLOCKING_QUEUE** queue);
TARN_RESULT TarnBlockingQueueDestroy(TARN_BLOCKING_QUEUE* queue);
TARN_RESULT TarnBlockingQueuePost(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE* node);
// Time limit in ms: 0 = do not wait, 0xFFFFFFFF = without limit. 0 with a node, 0x8018 when the
// limit passed without a message, 0x8806 when waiting failed.
TARN_RESULT TarnBlockingQueueWait(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE** node,
                                  std::uint32_t time_limit_ms);
// Whether a posted message waits to be taken, exact from the moment its post has linked it in
// (the counters below follow a moment later). Only for the queue's one consumer, or a borrower of
// its place, since no take may run beside the look.
bool TarnBlockingQueueHoldsMessages(const TARN_BLOCKING_QUEUE* queue);
// Counters for tests: messages posted and not yet taken; consumers registered as waiting.
std::int32_t TarnBlockingQueueItemCount(const TARN_BLOCKING_QUEUE* queue);
std::int32_t TarnBlockingQueueWaiterCount(const TARN_BLOCKING_QUEUE* queue);
// Semaphore counts not consumed by anyone: 0 whenever no post or wait is under way.
std::int32_t TarnBlockingQueueSemaphoreCount(TARN_BLOCKING_QUEUE* queue);

// Watches: the one consumer of a blocking queue (an executor thread) waits for its messages, for
// its timers and for readable descriptors in one epoll, and turns what became ready into messages
// of its own queue before it takes them, so that a timer or a received frame costs that thread one
// wake-up and nobody else any. Once watches are enabled, posters wake the consumer through an
// eventfd, and only one thread may wait on the queue. A watch of kind timer is a non-blocking
// timerfd: each wake-up that finds it expired posts one message, and expirations beyond one
// counted by the descriptor (the consumer was late by whole periods) are counted as missed, as is
// a message that found no free node. A watch of kind readable posts its message on every wait
// while the descriptor is readable (level-triggered): its payload is meant to be a task that
// empties the descriptor and that is skipped while a copy of it is queued. A wait without time
// limit 0 on an empty queue also looks at the watches, at most every 50 us, so that a busy
// consumer still sees them. Results of enable: 0, 0x8015, 0x803F (enabled already), 0x8806 (no
// epoll or eventfd). Results of watch: 0, 0x8015, 0x8002 (watches not enabled, bad kind or
// descriptor), 0x8001 (every slot in use), 0x8806 (epoll refused it). A watch may be added and
// removed from any thread; once unwatch has returned, the consumer touches the descriptor no more.
inline constexpr std::uint32_t TARN_BLOCKING_QUEUE_MAX_WATCHES = 96;
inline constexpr std::uint32_t TARN_WATCH_TIMER = 1;
inline constexpr std::uint32_t TARN_WATCH_READABLE = 2;
TARN_RESULT TarnBlockingQueueEnableWatches(TARN_BLOCKING_QUEUE* queue);
bool TarnBlockingQueueHasWatches(const TARN_BLOCKING_QUEUE* queue);
// The consumer hands back a node it took from a queue with watches, to carry the messages its
// watches make later; false when the queue keeps no more (or has no watches): the caller keeps
// the node. Only the consumer calls it. The nodes kept go back to the free nodes on destroy.
bool TarnBlockingQueueRecycle(TARN_BLOCKING_QUEUE* queue, TARN_MESSAGE* node);
TARN_RESULT TarnBlockingQueueWatch(TARN_BLOCKING_QUEUE* queue, int fd, std::uint32_t kind,
                                   void* payload, std::uint32_t* watch);
// 0x8015 for a watch that is not (or no longer) one of the queue's.
TARN_RESULT TarnBlockingQueueUnwatch(TARN_BLOCKING_QUEUE* queue, std::uint32_t watch);
// For whoever keeps a watch of a queue that may be destroyed meanwhile: the serial names the queue
// (0 for one without watches; no two queues share one), and UnwatchIfAlive is Unwatch for the
// queue of that address and serial if it still exists, 0x8015 if it has gone (the queue is not
// touched then). Destroy waits for an UnwatchIfAlive under way.
std::uint64_t TarnBlockingQueueWatchSerial(const TARN_BLOCKING_QUEUE* queue);
TARN_RESULT TarnBlockingQueueUnwatchIfAlive(TARN_BLOCKING_QUEUE* queue, std::uint64_t serial,
                                            std::uint32_t watch);
// Expirations and messages of the watch that were missed (see above); 0 for an unknown watch.
std::uint64_t TarnBlockingQueueWatchMissed(TARN_BLOCKING_QUEUE* queue, std::uint32_t watch);

// Lending the consumer's place. A consumer that has entered (once, on its own thread, before its
// first wait) holds its place whenever it is not asleep in the epoll, and gives it up only for the
// time it sleeps there. Another thread may borrow the place while the consumer sleeps, and is the
// queue's one consumer until it gives the place back: it may take what the consumer owns, but it
// never waits on the queue nor looks at its watches, which stay the sleeping consumer's. A
// consumer that wakes while its place is lent waits for it (the place passes on its priority to
// the borrower) and serves what woke it afterwards. Borrow never waits: false when the consumer
// has not entered, has left, is awake, or a message waits for it (what the borrower does must not
// overtake a post that came before). While the place is lent the queue is not destroyed.
// A borrower asks LoanWanted between its steps and gives the place back soon once the consumer
// wants it. Work it leaves where the consumer keeps its own (not in the queue) it names at the give
// back: a consumer that woke for it and finds no message returns from its wait with 0x8018, as
// from a time-out, instead of going back to sleep. Nothing else wakes the consumer on the
// borrower's behalf: work left without the consumer wanting its place waits for its next wake.
// Nor is the place lent to a second borrower while the consumer wants it back.
TARN_RESULT TarnBlockingQueueConsumerEnter(TARN_BLOCKING_QUEUE* queue);
void TarnBlockingQueueConsumerLeave(TARN_BLOCKING_QUEUE* queue);
bool TarnBlockingQueueBorrow(TARN_BLOCKING_QUEUE* queue);
bool TarnBlockingQueueLoanWanted(const TARN_BLOCKING_QUEUE* queue);
void TarnBlockingQueueGiveBack(TARN_BLOCKING_QUEUE* queue, bool work_left);

// The millisecond clock of the blocking queue's time limits, and its wrap-around comparison.
std::uint32_t TarnBlockingQueueNowMs();
bool TarnBlockingQueueMsPast(std::uint32_t now, std::uint32_t deadline);
