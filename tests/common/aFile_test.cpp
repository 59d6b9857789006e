// Files and directories through aFile and aDirectory
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Misuse.h"
#include "TestSupport.h"
#include "aDirectory.h"
#include "aFile.h"

using testsupport::TempDir;

// A directory and a null path are not files. Mode 3 is reported as misuse and gives null, while an
// empty, missing or over-long path gives null quietly.
TEST(aFile, ExistsOpenAndModes) {
    TempDir dir;
    std::string path = dir.file("f.bin");
    EXPECT_FALSE(aFile_Exists(path.c_str()));
    EXPECT_FALSE(aFile_Exists(dir.path().c_str())); // a directory is not a file
    EXPECT_FALSE(aFile_Exists(nullptr));
    EXPECT_FALSE(aDirectory_Exists(nullptr));
    EXPECT_MISUSE(nullptr, aFile_Open(path.c_str(), aFileMode(3)));
    EXPECT_EQ(aFile_Open("", aFileModeReadOnly), nullptr);
    EXPECT_EQ(aFile_Open(path.c_str(), aFileModeReadOnly), nullptr); // missing
    std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    EXPECT_EQ(aFile_Open(tooLong.c_str(), aFileModeWriteOnly), nullptr);
    EXPECT_EQ(aFile_Delete(tooLong.c_str()), aErrFileNameLength);

    // A write-only handle refuses reads with aErrMode; Printf appends formatted text, so the file
    // ends up holding hello 42 and a newline.
    aFileRef f = aFile_Open(path.c_str(), aFileModeWriteOnly);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(aFile_Exists(path.c_str()));
    EXPECT_FALSE(aDirectory_Exists(path.c_str()));
    uint8_t byte = 0;
    size_t count = 7;
    EXPECT_EQ(aFile_Read(f, &byte, 1, &count), aErrMode);
    EXPECT_EQ(aFile_Write(f, reinterpret_cast<const uint8_t*>("hello"), 5, &count), aErrNone);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(aFile_Printf(f, " %d\n", 42), aErrNone);
    EXPECT_MISUSE(aErrParam, aFile_Write(f, nullptr, 1, &count));
    // Close sets the caller's handle to null, which is why the second close sees null and returns
    // aErrParam.
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrParam); // a second close is harmless
    EXPECT_MISUSE(aErrParam, aFile_Read(nullptr, &byte, 1, &count));

    f = aFile_Open(path.c_str(), aFileModeAppend);
    ASSERT_NE(f, nullptr);
    size_t position = 0;
    EXPECT_EQ(aFile_GetPosition(f, &position), aErrNone);
    // The 5 bytes of hello plus the 4 of a space, 42 and a newline give 9.
    EXPECT_EQ(position, 9u); // append starts at the end
    EXPECT_EQ(aFile_Write(f, reinterpret_cast<const uint8_t*>("!"), 1, &count), aErrNone);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
    EXPECT_EQ(testsupport::ReadFile(path), "hello 42\n!");

    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
}

// An empty file reads as aErrEOF with count set to 0, and a read-only handle refuses writes with
// aErrMode.
TEST(aFile, ReadEndOfFileSizeAndSeekBounds) {
    TempDir dir;
    std::string empty = dir.file("empty");
    testsupport::WriteFile(empty, "");
    aFileRef f = aFile_Open(empty.c_str(), aFileModeReadOnly);
    ASSERT_NE(f, nullptr);
    uint8_t buf[8];
    size_t count = 99;
    EXPECT_EQ(aFile_Read(f, buf, sizeof buf, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Write(f, buf, 1, &count), aErrMode);
    aFile_Close(&f);

    std::string path = dir.file("ten");
    testsupport::WriteFile(path, "0123456789");
    f = aFile_Open(path.c_str(), aFileModeReadOnly);
    ASSERT_NE(f, nullptr);
    size_t size = 0;
    EXPECT_EQ(aFile_GetSize(f, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    EXPECT_MISUSE(aErrParam, aFile_GetSize(f, nullptr));
    // Whence 0 counts from the start and 1 from the current position. Past the end, before the
    // start, and an offset of 1 with whence 2 all give aErrRange.
    EXPECT_EQ(aFile_Seek(f, 11, 0), aErrRange);
    EXPECT_EQ(aFile_Seek(f, -1, 0), aErrRange);
    EXPECT_EQ(aFile_Seek(f, 1, 2), aErrRange);
    EXPECT_EQ(aFile_Seek(f, 10, 0), aErrNone); // exactly the end
    // From position 10, -4 lands at 6, so an 8-byte read returns only the 4 bytes 6789 and still
    // succeeds.
    EXPECT_EQ(aFile_Seek(f, -4, 1), aErrNone);
    EXPECT_EQ(aFile_Read(f, buf, sizeof buf, &count), aErrNone); // a short read
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), count), "6789");
    size_t position = 1234;
    EXPECT_EQ(aFile_Seek(f, 0, 0), aErrNone);
    EXPECT_EQ(aFile_GetPosition(f, &position), aErrNone);
    EXPECT_EQ(position, 1234u); // position 0 leaves the caller's value
    aFile_Close(&f);
}

// A 2048-byte buffer holds 2047 characters and a terminator, so the first line, 2046 a's plus its
// newline, fits exactly. The 3000-byte line returns aErrOverrun with its first 2047 b's, and the
// next call gives the remaining 953 and the newline, so nothing is lost. A last line without a
// newline comes back as is, then EOF.
TEST(aFile, ReadLineReportsOverrunAndKeepsTheRest) {
    TempDir dir;
    std::string path = dir.file("lines");
    std::string fits(2047 - 1, 'a');
    std::string longLine(3000, 'b');
    testsupport::WriteFile(path, fits + "\n" + longLine + "\nlast");
    aFileRef f = aFile_Open(path.c_str(), aFileModeReadOnly);
    ASSERT_NE(f, nullptr);
    char buf[2048];
    size_t length = 0;
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &length), aErrNone);
    EXPECT_EQ(length, 2047u);
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &length), aErrOverrun);
    EXPECT_EQ(length, 2047u);
    EXPECT_EQ(std::string(buf), std::string(2047, 'b'));
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &length), aErrNone);
    EXPECT_EQ(std::string(buf), std::string(3000 - 2047, 'b') + "\n");
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &length), aErrNone);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &length), aErrEOF);
    aFile_Close(&f);
}

// The reasons the OS layer hands up, so nothing above it reads errno.
TEST(aFile, OpenReasons) {
    TempDir dir;
    aFileRef f = nullptr;
    std::string missing = dir.file("none/f");
    testsupport::WriteFile(dir.file("plain"), "x");
    const struct {
        std::string path;
        aFileMode mode;
        aErr want;
        int misuses = 0; // an impossible mode is our bug; an empty name may be a user's
    } cases[] = {
        {dir.file("absent"), aFileModeReadOnly, aErrNotFound},
        {missing, aFileModeWriteOnly, aErrNotFound},
        {dir.file("plain") + "/under", aFileModeWriteOnly, aErrNotFound}, // a file in the way
        {dir.path(), aFileModeWriteOnly, aErrIO},                         // a folder
        {"", aFileModeReadOnly, aErrParam},
        {dir.file("plain"), aFileMode(3), aErrParam, 1},
        {std::string(aFILE_MAX_PATH + 1, 'a'), aFileModeReadOnly, aErrFileNameLength},
    };
    // Each failure leaves the output handle null. A file standing where a folder should be reads
    // as not found, while a folder opened for writing gives aErrIO.
    for (const auto& c : cases) {
        MisuseCounter misuse;
        EXPECT_EQ(aFile_OpenReason(c.path.c_str(), c.mode, &f), c.want) << c.path;
        EXPECT_EQ(misuse.count(), MisuseCounter::expected(c.misuses)) << c.path;
        EXPECT_EQ(f, nullptr) << c.path;
    }
    ASSERT_EQ(aFile_OpenReason(dir.file("plain").c_str(), aFileModeReadOnly, &f), aErrNone);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(aFile_Close(&f), aErrNone);
}

// sizeof text counts the terminator, so the file holds 7 bytes and is created with mode 0600
// exactly. Check reports not found before the file exists, aErrMode once the group can read it,
// and aErrPermission when another user owns it.
TEST(aFile, OwnerOnlyFiles) {
    TempDir dir;
    std::string path = dir.file("pair");
    const uint8_t text[] = "secret";
    EXPECT_EQ(aFile_CheckOwnerOnly(path.c_str()), aErrNotFound);
    ASSERT_EQ(aFile_CreateOwnerOnly(path.c_str(), text, sizeof text), aErrNone);
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, off_t(sizeof text));
    EXPECT_EQ(aFile_CheckOwnerOnly(path.c_str()), aErrNone);
    // Never over an existing file, nor into a folder that is not there.
    EXPECT_EQ(aFile_CreateOwnerOnly(path.c_str(), text, sizeof text), aErrDuplicate);
    EXPECT_EQ(aFile_CreateOwnerOnly(dir.file("none/pair").c_str(), text, 1), aErrNotFound);

    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(aFile_CheckOwnerOnly(path.c_str()), aErrMode);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    if (geteuid() == 0) { // only root can give the file away
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(aFile_CheckOwnerOnly(path.c_str()), aErrPermission);
    }
}

// A separator is added only when neither side has one, and both are kept when both do. BuildPath
// joins a null-terminated list of up to ten parts; eleven is a misuse, as is passing the output
// buffer as an input.
TEST(aDirectory, BuildPathJoinsWithOneSeparator) {
    struct Case {
        const char* a;
        const char* b;
        const char* expected;
    } cases[] = {
        {"x", "y", "x/y"},
        {"x/", "y", "x/y"},
        {"x", "/y", "x/y"},
        {"x/", "/y", "x//y"},
    };
    char buf[64];
    for (const Case& c : cases) {
        EXPECT_EQ(aDirectory_JoinPath(buf, sizeof buf, c.a, c.b), aErrNone);
        EXPECT_STREQ(buf, c.expected);
    }
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "a", "b", "c", nullptr), aErrNone);
    EXPECT_STREQ(buf, "a/b/c");
    EXPECT_EQ(aDirectory_BuildPath(buf, sizeof buf, "0", "1", "2", "3", "4", "5", "6", "7", "8",
                                   "9", nullptr),
              aErrNone);
    EXPECT_MISUSE(aErrParam, aDirectory_BuildPath(buf, sizeof buf, "0", "1", "2", "3", "4", "5",
                                                  "6", "7", "8", "9", "10", nullptr));
    EXPECT_MISUSE(aErrParam, aDirectory_JoinPath(nullptr, 8, "a", "b"));
    EXPECT_MISUSE(aErrParam, aDirectory_JoinPath(buf, sizeof buf, buf, "b"));
    // With 6 bytes, abcde/f needs 8 with its terminator and ab/cde needs 7, so both overrun; the
    // second leaves what fitted, ab/, while ab/c needs just 5.
    char small[6];
    EXPECT_EQ(aDirectory_JoinPath(small, sizeof small, "abcde", "f"), aErrOverrun);
    EXPECT_EQ(aDirectory_JoinPath(small, sizeof small, "ab", "cde"), aErrOverrun);
    EXPECT_STREQ(small, "ab/"); // what was joined so far
    EXPECT_EQ(aDirectory_JoinPath(small, sizeof small, "ab", "c"), aErrNone);
    EXPECT_STREQ(small, "ab/c");
}

// Ensure creates every missing level relative to the working folder, which the test restores at
// once so that later code is unaffected.
TEST(aDirectory, EnsureListAndDeleteTree) {
    TempDir dir;
    char cwd[4096];
    ASSERT_EQ(aDirectory_CWD(cwd, sizeof cwd), aErrNone);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(aDirectory_Ensure("a/b/c", 0755), aErrNone); // relative to the working folder
    EXPECT_TRUE(aDirectory_Exists("a") && aDirectory_Exists("a/b") && aDirectory_Exists("a/b/c"));
    ASSERT_EQ(chdir(cwd), 0);

    // Doubled and trailing separators are accepted; a file where a folder is needed gives
    // aErrPermission.
    EXPECT_EQ(aDirectory_Ensure((dir.path() + "/x//y/").c_str(), 0755), aErrNone);
    EXPECT_TRUE(aDirectory_Exists((dir.path() + "/x/y").c_str()));
    testsupport::WriteFile(dir.file("file"), "12345");
    EXPECT_EQ(aDirectory_Ensure(dir.file("file/sub").c_str(), 0755), aErrPermission);

    std::set<std::string> names;
    // Each entry is recorded as its last path part, a slash for folders, and its size, so the
    // five-byte file shows as file5, and the listing must include . and .. entries.
    auto collect = [](const aDirectoryListData* e, void* ctx) {
        std::string p(e->path);
        static_cast<std::set<std::string>*>(ctx)->insert(
            p.substr(p.rfind('/') + 1) + (e->isDirectory ? "/" : "") + std::to_string(e->size));
        return true;
    };
    EXPECT_EQ(aDirectory_List(dir.path().c_str(), collect, &names), aErrNone);
    EXPECT_TRUE(names.count("file5"));
    EXPECT_EQ(names.size(), 5u); // ., .., a, x, file
    bool sawDot = false, sawDotDot = false;
    for (const std::string& n : names) {
        sawDot |= n.rfind("./", 0) == 0;
        sawDotDot |= n.rfind("../", 0) == 0;
    }
    EXPECT_TRUE(sawDot && sawDotDot);
    // Returning false from the callback stops the listing after the first entry, and List still
    // returns aErrNone.
    int calls = 0;
    EXPECT_EQ(
        aDirectory_List(
            dir.path().c_str(),
            [](const aDirectoryListData*, void* ctx) { return ++*static_cast<int*>(ctx) < 1; },
            &calls),
        aErrNone);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(aDirectory_List(dir.file("none").c_str(), collect, &names), aErrNotFound);

    // A link to a folder outside the tree is removed, never followed.
    TempDir outside;
    // The link inside the tree points to a folder outside it; deleting the tree must remove the
    // link without entering it, so outside/keep survives.
    testsupport::WriteFile(outside.file("keep"), "k");
    ASSERT_EQ(symlink(outside.path().c_str(), (dir.path() + "/a/b/link").c_str()), 0);
    EXPECT_EQ(aDirectory_DeleteTree((dir.path() + "/a").c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists((dir.path() + "/a").c_str()));
    EXPECT_TRUE(aFile_Exists(outside.file("keep").c_str()));
    // A second delete finds nothing, and Delete refuses the non-empty test folder with
    // aErrUnknown.
    EXPECT_EQ(aDirectory_DeleteTree((dir.path() + "/a").c_str()), aErrNotFound);
    EXPECT_EQ(aDirectory_Delete(dir.path().c_str()), aErrUnknown); // not empty
}

TEST(aDirectory, HomeAndExecutablePaths) {
    char buf[2048];
    EXPECT_EQ(aDirectory_GetHomeDirectory(buf, sizeof buf), aErrNone);
    EXPECT_GT(strlen(buf), 0u);
    // A two-byte buffer overruns yet still holds one character and a terminator.
    char tiny[2];
    EXPECT_EQ(aDirectory_GetHomeDirectory(tiny, sizeof tiny), aErrOverrun);
    EXPECT_EQ(strlen(tiny), 1u);
    EXPECT_EQ(aDirectory_ExecutableFilePath(buf, sizeof buf), aErrNone);
    EXPECT_NE(std::string(buf).find("test_common"), std::string::npos);
}
