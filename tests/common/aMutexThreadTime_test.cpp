// Mutexes, threads and time
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "Misuse.h"
#include "aMutex.h"
#include "aThread.h"
#include "aTime.h"

// The test expects a 255-character name to be the longest accepted: it comes back unchanged from
// Identifier, and one more character makes Create return null. A null name is accepted and reads
// back as an empty string.
TEST(aMutex, NamesUpTo255Characters) {
    std::string name(255, 'm');
    aMutexRef m = aMutex_Create(name.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(aMutex_Identifier(m), name);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
    EXPECT_EQ(m, nullptr);
    name += 'm';
    EXPECT_EQ(aMutex_Create(name.c_str()), nullptr);
    aMutexRef unnamed = aMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(aMutex_Identifier(unnamed), "");
    aMutex_Destroy(&unnamed);
    // The Destroy call just before nulled the reference, so this second call sees a null reference
    // and answers aErrParam.
    EXPECT_EQ(aMutex_Destroy(&unnamed), aErrParam);
    EXPECT_MISUSE(aErrParam, aMutex_Lock(nullptr));
}

TEST(aMutex, ReportsMisuseInsteadOfDeadlocking) {
    aMutexRef m = aMutex_Create("link");
    ASSERT_EQ(aMutex_Lock(m), aErrNone);
    // Locking again from the thread that already holds the mutex is reported as aErrDuplicate
    // instead of blocking.
    EXPECT_EQ(aMutex_Lock(m), aErrDuplicate);
    // Another thread: TryLock answers at once, and it may not unlock what it lacks.
    auto other = std::async(std::launch::async, [&] {
        aErr tryLock = aMutex_TryLock(m);
#ifndef __SANITIZE_THREAD__ // the sanitizer reports the foreign unlock before we can
        // This check runs only when the thread sanitizer is not active, as the preprocessor guard
        // shows.
        EXPECT_EQ(aMutex_Unlock(m), aErrPermission);
#endif
        return tryLock;
    });
    // get() waits for the async thread to finish. Its TryLock returned aErrBusy at once because
    // the main thread still holds m.
    EXPECT_EQ(other.get(), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(m), aErrNone);
    EXPECT_EQ(aMutex_TryLock(m), aErrNone);
    EXPECT_EQ(aMutex_Unlock(m), aErrNone);
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
}

TEST(aThread, RunsTheProcedureAndJoins) {
    std::atomic<int> ran{0};
    // The lambda captures nothing, so it converts to a plain function pointer; it stores 42
    // through the argument pointer.
    aThreadRef t =
        aThread_Create([](void* arg) { static_cast<std::atomic<int>*>(arg)->store(42); }, &ran);
    ASSERT_NE(t, nullptr);
    // The test reads ran right after Destroy returns 0, so Destroy must wait for the procedure to
    // finish before it returns.
    EXPECT_EQ(aThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(ran, 42);
    EXPECT_NE(aThread_Destroy(&t), 0);
    EXPECT_EQ(aThread_Create(nullptr, nullptr), nullptr);
}

TEST(aTime, ClockAdvancesAcrossASleep) {
    uint64_t before = aTime_GetMSTicks();
    // The ticks count wall-clock milliseconds, so any current reading is above this bound.
    EXPECT_GT(before, 1500000000000u); // wall clock, after 2017
    aTime_MSSleep(0);
    aTime_MSSleep(20);
    EXPECT_GE(aTime_GetMSTicks(), before + 20);
}
