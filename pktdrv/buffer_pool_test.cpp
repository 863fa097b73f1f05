/*
 * Takes a pool's buffers through free, in use and in flight, and checks refusals as closely as
 * successes. Each test makes its own pool and runs as one sequence, so a step relies on the state
 * the steps before it left. Foreign buffers, built on the stack, stand for memory the pool never
 * made.
 */
#include "pktdrv/buffer_pool.h"

#include <gtest/gtest.h>
#include <set>

namespace tarn::pktdrv {
namespace {

TEST(BufferPool, TakesResetBuffersUpToItsLimitAndRefusesForeignOrFreeOnes)
{
    BufferPool pool(256);
    std::set<TARN_FRAME_BUFFER*> taken;
    for (int i = 0; i < 256; ++i) {
        TARN_FRAME_BUFFER* buffer = pool.take();
        ASSERT_NE(buffer, nullptr) << i;
        EXPECT_EQ(buffer->capacity, TARN_PKTDRV_BUFFER_CAPACITY);
        EXPECT_EQ(buffer->length, 0u);
        EXPECT_EQ(buffer->next, nullptr);
        buffer->length = 99;
        buffer->flags = 0x2;
        taken.insert(buffer);
    }
    EXPECT_EQ(taken.size(), 256u);
    EXPECT_EQ(pool.take(), nullptr) << "the limit holds";
    EXPECT_EQ(pool.in_use(), 256u);

    TARN_FRAME_BUFFER* one = *taken.begin();
    EXPECT_TRUE(pool.give(one));
    EXPECT_FALSE(pool.give(one)) << "a second release of the same buffer";
    TARN_FRAME_BUFFER foreign{};
    EXPECT_FALSE(pool.give(&foreign));
    // The address lies inside a buffer that is in use, 8 bytes past its start, so only an exact
    // match of a buffer's start may count as one of ours.
    EXPECT_FALSE(pool.give(reinterpret_cast<TARN_FRAME_BUFFER*>(
        reinterpret_cast<std::uint8_t*>(*std::next(taken.begin())) + 8)))
        << "a pointer into a buffer is not a buffer";

    // All 256 buffers were out and one came back, so this take can only return that one, and the
    // 99 and 0x2 written above must be gone.
    TARN_FRAME_BUFFER* again = pool.take();
    EXPECT_EQ(again, one);
    EXPECT_EQ(again->length, 0u) << "reset on take";
    EXPECT_EQ(again->flags, 0u);
    EXPECT_TRUE(pool.owns_in_use(again));
    EXPECT_NE(pool.stamps_of(again), nullptr);
    EXPECT_EQ(pool.stamps_of(&foreign), nullptr);
}

TEST(BufferPool, GiveChainReturnsEveryLinkedBufferButNotAttachedOnes)
{
    BufferPool pool(128);
    TARN_FRAME_BUFFER* a = pool.take();
    TARN_FRAME_BUFFER* b = pool.take();
    TARN_FRAME_BUFFER* c = pool.take();
    TARN_FRAME_BUFFER* attached = pool.take();
    a->next = b;
    b->next = c;
    b->attached = attached;
    pool.give_chain(a);
    // Four were taken and a, b and c went back, which leaves the attached one.
    EXPECT_EQ(pool.in_use(), 1u);
    EXPECT_TRUE(pool.owns_in_use(attached));
    EXPECT_TRUE(pool.give(attached));
}

TEST(BufferPool, ClaimedChainsAreInFlightUntilHandedBackAndRefusedChainsAreLeftAsTheyWere)
{
    BufferPool pool(128);
    TARN_FRAME_BUFFER* a = pool.take();
    TARN_FRAME_BUFFER* b = pool.take();
    TARN_FRAME_BUFFER* c = pool.take();
    TARN_FRAME_BUFFER foreign{};
    a->next = &foreign;
    foreign.next = b;
    ASSERT_TRUE(pool.claim_for_send(a));
    EXPECT_FALSE(pool.release(a)) << "in flight: the driver's";
    EXPECT_NE(pool.stamps_of(a), nullptr);
    EXPECT_FALSE(pool.claim_for_send(b)) << "claimed twice";
    c->next = b;
    // c alone could be claimed, but b, reached after it, cannot. The refusal must leave c in use.
    EXPECT_FALSE(pool.claim_for_send(c)) << "ends in a buffer in flight";
    c->next = nullptr;
    EXPECT_TRUE(pool.owns_in_use(c)) << "the refused chain is as it was";
    pool.hand_back(a);
    EXPECT_TRUE(pool.owns_in_use(a));
    EXPECT_TRUE(pool.owns_in_use(b));

    b->next = a; // a -> foreign -> b -> a
    EXPECT_FALSE(pool.claim_for_send(a)) << "a loop";
    EXPECT_TRUE(pool.owns_in_use(a) && pool.owns_in_use(b));
    b->next = nullptr;
    a->next = nullptr;
    // Foreign buffers get no in-flight mark, so here only the bound on the walk's length can end
    // it.
    foreign.next = &foreign;
    EXPECT_FALSE(pool.claim_for_send(&foreign)) << "a loop of buffers not ours ends at the bound";
    EXPECT_TRUE(pool.release(a));
    EXPECT_FALSE(pool.claim_for_send(a)) << "free";

    // A sent buffer given back by the driver is free; the pool, closed, hands nothing out.
    ASSERT_TRUE(pool.claim_for_send(b));
    EXPECT_TRUE(pool.give(b));
    pool.close();
    EXPECT_EQ(pool.take(), nullptr);
    // c is still in use, so these two refusals come from the closing and not from its state.
    EXPECT_FALSE(pool.release(c));
    EXPECT_FALSE(pool.claim_for_send(c));
}

} // namespace
} // namespace tarn::pktdrv
