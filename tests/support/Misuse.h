// Misuse - tests of the library's answer to misuse, in builds that assert on it and not
#pragma once

#include <gtest/gtest.h>

#include "aMisuse.h"

// While in scope, misuse reports are counted instead of aborting the test.
class MisuseCounter {
  public:
    MisuseCounter();
    ~MisuseCounter();
    MisuseCounter(const MisuseCounter&) = delete;
    MisuseCounter& operator=(const MisuseCounter&) = delete;
    int count() const;
    // What a debug build reports for one misuse, and a release build (NDEBUG) for any.
    static int expected(int misuses) { return aMISUSE_ASSERTS ? misuses : 0; }

  private:
    aMisuseHandler previous;
};

// call answers `answer` and is reported as misuse exactly once where misuse asserts.
#define EXPECT_MISUSE(answer, call)                                                                \
    do {                                                                                           \
        MisuseCounter misuse_;                                                                     \
        EXPECT_EQ(answer, call);                                                                   \
        EXPECT_EQ(MisuseCounter::expected(1), misuse_.count()) << #call " as misuse";              \
    } while (0)
