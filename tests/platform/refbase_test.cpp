/*
 * Exercises strong reference counting with an object that counts its own callbacks and its
 * destruction in an Events struct. The struct sits in the test's frame, outside the object, so the
 * counts stay readable after the object is gone. The tests take, move, replace and drop
 * references, then compare the counts.
 */
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using android::RefBase;
using android::sp;

namespace {

struct Events {
    int firstRefs = 0;
    int lastRefs = 0;
    int deletes = 0;
};

class Tracked : public RefBase {
public:
    explicit Tracked(Events* events) : mEvents(events) {}
    ~Tracked() override { ++mEvents->deletes; }

protected:
    void onFirstRef() override { ++mEvents->firstRefs; }
    void onLastStrongRef(const void*) override { ++mEvents->lastRefs; }

private:
    Events* mEvents;
};

TEST(RefBase, LivesWhileStronglyReferenced) {
    Events events;
    Tracked* object = new Tracked(&events);
    // An object that no sp has held yet reports this bias rather than 0; the first reference
    // removes it, so the count below reads 1.
    EXPECT_EQ(object->getStrongCount(), RefBase::INITIAL_STRONG_VALUE);
    {
        sp<Tracked> first(object);
        EXPECT_EQ(events.firstRefs, 1);
        EXPECT_EQ(object->getStrongCount(), 1);
        sp<Tracked> second = first;
        // The move hands the reference over: first and moved hold it, so the count is 2, not 3.
        sp<Tracked> moved = std::move(second);
        EXPECT_EQ(second, nullptr);
        EXPECT_EQ(object->getStrongCount(), 2);
        first.clear();
        EXPECT_EQ(events.deletes, 0);
        EXPECT_EQ(object->getStrongCount(), 1);
    }
    EXPECT_EQ(events.firstRefs, 1);
    EXPECT_EQ(events.lastRefs, 1);
    EXPECT_EQ(events.deletes, 1);
}

TEST(RefBase, AssignmentReleasesTheOldObject) {
    Events a;
    Events b;
    sp<Tracked> holder = new Tracked(&a);
    holder = new Tracked(&b);
    EXPECT_EQ(a.deletes, 1);
    EXPECT_EQ(b.deletes, 0);
    sp<Tracked>& alias = holder;
    holder = alias;  // self-assignment keeps the object
    EXPECT_EQ(b.deletes, 0);
    holder = nullptr;
    EXPECT_EQ(b.deletes, 1);
}

TEST(RefBase, ConcurrentReferencesDeleteOnce) {
    Events events;
    {
        sp<Tracked> shared = new Tracked(&events);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([shared] {
                // Each copy dies at the end of its iteration, while the captured shared keeps the
                // count above zero.
                for (int i = 0; i < 10000; ++i) sp<Tracked> copy = shared;
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(shared->getStrongCount(), 1);
    }
    EXPECT_EQ(events.deletes, 1);
    EXPECT_EQ(events.lastRefs, 1);
}

TEST(RefBaseDeathTest, ReleasingTooOftenAborts) {
    Events events;
    // The statement runs in a child process, so the abort leaves the test process alive.
    EXPECT_DEATH(
            {
                Tracked* object = new Tracked(&events);
                object->decStrong(nullptr);
            },
            "decStrong\\(\\) called on .* too many times");
}

}  // namespace
