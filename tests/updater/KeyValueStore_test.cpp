// KeyValueStore - the settings file: reading rules, typed access, atomic saves
#include "KeyValueStore.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "TestSupport.h"

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Lowers the file-size limit while it lives, so writes past it fail as on a full disk.
class FileSizeLimit {
  public:
    // SIGXFSZ is ignored so that a write past the limit fails with an error instead of ending the
    // test process. Only the soft limit is lowered, and the destructor restores the saved limits.
    explicit FileSizeLimit(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit low = saved;
        low.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }

  private:
    rlimit saved{};
};

// Counts regular files only, so a temporary file left by a save raises the count above one.
size_t FilesIn(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        n += e.is_regular_file();
    return n;
}

} // namespace

TEST(KeyValueStore, MissingFileIsCreatedWithTwoEqualTimeStamps) {
    testsupport::TempDir dir;
    std::string path = dir.file(".settings");
    KeyValueStore s(path.c_str());
    EXPECT_FALSE(s.changed());
    ASSERT_EQ(s.Entries().size(), 2u);
    std::string created = s.GetString("CREATED_TIME"), updated = s.GetString("UPDATED_TIME");
    EXPECT_EQ(created.size(), 24u);
    EXPECT_EQ(created, updated);
    EXPECT_EQ(ReadFile(path), "CREATED_TIME=" + created + "\nUPDATED_TIME=" + updated + "\n");
    EXPECT_EQ(FilesIn(dir.path()), 1u); // no temporary file left behind
}

TEST(KeyValueStore, LinesFollowTheReadingRules) {
    testsupport::TempDir dir;
    std::string path = dir.file("s");
    std::string longLine(3000, 'x');
    std::string fits(2045, 'y'); // with "=" and newline exactly fills the buffer
    // These lines show several reading rules. Keys and values are trimmed while a value keeps its
    // inner spaces. '#' starts a comment only in the first column. "ab" and "words without equals"
    // become keys with empty values. An empty key is kept. The overlong line is dropped without
    // losing AFTER. A trailing carriage return goes, and a last line without a newline is still
    // read.
    WriteFile(path, "  NAME =  a = b  \n"
                    "#COMMENT=1\n"
                    "  #NOT_COMMENT=2\n"
                    "ab\n"
                    "c\n"
                    "=kept\n"
                    "BEFORE=1\n" +
                        longLine + "=lost\n" + "AFTER=2\n" + fits + "=\n" +
                        "words without equals \r\n"
                        "LAST=end");
    KeyValueStore s(path.c_str());
    std::map<std::string, std::string> want = {
        {"NAME", "a = b"}, {"#NOT_COMMENT", "2"}, {"ab", ""},
        {"BEFORE", "1"},   {"AFTER", "2"},        {"words without equals", ""},
        {fits, ""},        {"LAST", "end"},       {"", "kept"}};
    EXPECT_EQ(s.Entries(), want);
    EXPECT_FALSE(s.changed());
    EXPECT_EQ(s.FileName(), path);
}

TEST(KeyValueStore, ConvertingGettersInsertAbsentKeys) {
    testsupport::TempDir dir;
    std::string path = dir.file("s");
    WriteFile(path, "HEX=0x1f\nNUM= -12abc\nFLAG=3\nREAL=2.5\nEMPTY=\nTEXT=hello\n"
                    "U_BIG=3000000000.bird\nU_PAST=4294967296.bird\n");
    KeyValueStore s(path.c_str());
    // "0x" hexadecimal is accepted, and "-12abc" reads as -12 from its leading digits.
    EXPECT_EQ(s.GetHex("HEX", 0), 31u);
    EXPECT_EQ(s.GetInt("NUM", 0), -12);
    EXPECT_TRUE(s.GetBOOL("FLAG", false));
    EXPECT_DOUBLE_EQ(s.GetDouble("REAL", 0), 2.5);
    EXPECT_EQ(s.GetInt("EMPTY", 9), 9);
    // Text with no digits gives 0, not the default; only an empty value falls back to the default.
    EXPECT_EQ(s.GetInt("TEXT", 9), 0);
    // Build numbers: unsigned 32 bits, nothing for a sign or a number past them.
    EXPECT_EQ(s.GetUInt("U_BIG", 0), 3000000000u);
    // U_PAST is one past 2^32 - 1 and gives 0 rather than the default, as does the signed NUM.
    EXPECT_EQ(s.GetUInt("U_PAST", 5), 0u);
    EXPECT_EQ(s.GetUInt("NUM", 5), 0u);
    EXPECT_EQ(s.GetUInt("EMPTY", 5), 5u);
    EXPECT_EQ(s.GetString("MISSING"), "");
    // GetString and operator[] leave an absent key absent, while the converting getters insert it
    // empty; neither marks the store changed.
    EXPECT_EQ(s["MISSING"], nullptr);
    EXPECT_EQ(s.GetString("MISSING", "dflt"), "dflt");
    EXPECT_EQ(s.GetInt("ABSENT", 7), 7);
    EXPECT_STREQ(s["ABSENT"], "");
    EXPECT_FALSE(s.changed());
    ASSERT_TRUE(s.Save());
    std::string text = ReadFile(path);
    // Entries is a std::map, so Save writes keys in sorted order and ABSENT comes first.
    EXPECT_EQ(text.find("ABSENT=\nEMPTY=\n"), 0u) << text;
    EXPECT_EQ(text.find("MISSING"), std::string::npos);
}

TEST(KeyValueStore, SettersTrackChanges) {
    KeyValueStore s;
    EXPECT_TRUE(s.Add("EMPTY", ""));
    EXPECT_FALSE(s.changed()); // an empty value on an absent key changes nothing
    s.AddHex("SERIAL", 255);
    // AddHex writes eight uppercase hexadecimal digits after 0x.
    EXPECT_STREQ(s["SERIAL"], "0x000000FF");
    EXPECT_EQ(s.GetHex("SERIAL", 0), 255u);
    EXPECT_TRUE(s.changed());
    testsupport::TempDir dir;
    ASSERT_TRUE(s.Save(dir.file("s").c_str()));
    // A successful Save clears the changed flag, and setting the same value again keeps it clear.
    EXPECT_FALSE(s.changed());
    s.Add("SERIAL", "0x000000FF");
    EXPECT_FALSE(s.changed());
    s.Add("N", 5);
    s.Add("D", 1.5);
    EXPECT_STREQ(s["N"], "5");
    // Doubles are written with six decimals.
    EXPECT_STREQ(s["D"], "1.500000");
    KeyValueStore other;
    other.Add("N", 6);
    s.Save();
    // Adding another store copies its entries over, overwriting N and marking the store changed.
    s.Add(other);
    EXPECT_TRUE(s.changed());
    EXPECT_EQ(s.GetInt("N", 0), 6);
    s.Clear();
    EXPECT_TRUE(s.Entries().empty());
}

TEST(KeyValueStore, UnchangedSaveKeepsUpdatedTime) {
    testsupport::TempDir dir;
    std::string path = dir.file("s");
    WriteFile(path, "UPDATED_TIME=Thu Jan  1 00:00:00 1970\nA=1\n");
    KeyValueStore s(path.c_str());
    ASSERT_TRUE(s.Save());
    // With nothing changed, Save keeps the old UPDATED_TIME and writes keys in sorted order.
    EXPECT_EQ(ReadFile(path), "A=1\nUPDATED_TIME=Thu Jan  1 00:00:00 1970\n");
    s.Add("A", 2);
    ASSERT_TRUE(s.Save());
    // Any change makes the next Save write a new UPDATED_TIME.
    EXPECT_EQ(ReadFile(path).find("1970"), std::string::npos);
}

TEST(KeyValueStore, LineBreakInValueNeverBecomesAnotherEntry) {
    testsupport::TempDir dir;
    std::string path = dir.file("s");
    KeyValueStore s;
    s.Add("LATEST_TRANSFER", std::string("/tmp/odd\nLATEST_DOWNLOAD=1.bird\r\n"));
    ASSERT_TRUE(s.Save(path.c_str()));
    KeyValueStore back(path.c_str());
    EXPECT_EQ(back["LATEST_DOWNLOAD"], nullptr);
    // The inner line break becomes one space and the trailing one disappears, so the entry stays
    // one line in the file.
    EXPECT_EQ(back.GetString("LATEST_TRANSFER"), "/tmp/odd LATEST_DOWNLOAD=1.bird");
}

TEST(KeyValueStore, FailedSaveLeavesThePreviousFileWhole) {
    testsupport::TempDir dir;
    std::string path = dir.file("s");
    std::string before = "A=" + std::string(200, 'a') + "\nB=2\n";
    WriteFile(path, before);
    KeyValueStore s(path.c_str());
    // The 5000-byte value makes the new file exceed the 1024-byte limit set below.
    s.Add("C", std::string(5000, 'c'));
    {
        FileSizeLimit limit(1024);
        EXPECT_FALSE(s.Save());
    }
    // The failed save leaves the changes pending, the old file untouched and no temporary file.
    // The next save, without the limit, then succeeds.
    EXPECT_TRUE(s.changed());
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(FilesIn(dir.path()), 1u);
    EXPECT_TRUE(s.Save());
    EXPECT_NE(ReadFile(path).find(std::string(5000, 'c')), std::string::npos);
}
