// The Windows side of the platform layer, and the runtime behaviour the walk
// and the extraction rely on, on a real temporary directory.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <direct.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

namespace {

TEST(EndsWithSeparator, BothSlashesButNotABareDrive) {
  struct Case {
    const char* path;
    bool ends;
  } cases[] = {{"in\\", true}, {"in/", true}, {"C:\\", true}, {"C:\\\\", true},
               {"in", false},  {"C:", false}, {"", false},    {"C:\\in", false}};
  for (const Case& c : cases)
    EXPECT_EQ(endsWithSeparator(c.path), c.ends) << c.path;
}

TEST(SplitPath, DrivePartAndDirectoryPartSpellTheArgumentAgain) {
  struct Case {
    const char* path;
    const char* drive;
    const char* dir;
  } cases[] = {{"in\\", "", "in\\"},     {"in\\sub\\", "", "in\\sub\\"}, {"C:\\", "C:", "\\"},
               {"C:\\\\", "C:", "\\\\"}, {"C:\\dl\\", "C:", "\\dl\\"},   {"d:/x/", "d:", "/x/"}};
  for (const Case& c : cases) {
    char drive[3];
    char dir[MAX_PATH];
    _splitpath(c.path, drive, dir, nullptr, nullptr);
    EXPECT_STREQ(drive, c.drive) << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
  }
}

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    char base[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, base);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    dir_ = std::string(base) + "quarvel-unit-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(_mkdir(dir_.c_str()), 0);
  }
  void TearDown() override { removeTree(dir_); }
  static void removeTree(const std::string& directory) {
    WIN32_FIND_DATAA data;
    HANDLE listing = FindFirstFileA((directory + "\\*").c_str(), &data);
    if (listing != INVALID_HANDLE_VALUE) {
      do {
        std::string name = data.cFileName, full = directory + "\\" + name;
        if (name == "." || name == "..")
          continue;
        _chmod(full.c_str(), _S_IREAD | _S_IWRITE);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          removeTree(full);
        else
          remove(full.c_str());
      } while (FindNextFileA(listing, &data));
      FindClose(listing);
    }
    _rmdir(directory.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  void write(const std::string& name, const std::string& content) {
    FILE* f = fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(fclose(f), 0);
  }
  std::string read(const std::string& name) {
    std::string content;
    FILE* f = fopen(path(name).c_str(), "rb");
    if (f == nullptr)
      return "<missing>";
    char buffer[256];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
      content.append(buffer, got);
    fclose(f);
    return content;
  }
  std::string dir_;
};

using Files = TempDir;

TEST_F(Files, RemovalRefusesReadOnlyFilesAndDirectories) {
  write("writable", "w");
  write("readonly", "r");
  ASSERT_EQ(_chmod(path("readonly").c_str(), _S_IREAD), 0);
  ASSERT_EQ(_mkdir(path("dir").c_str()), 0);
  EXPECT_TRUE(removeFile(path("writable").c_str()));
  EXPECT_FALSE(removeFile(path("readonly").c_str()));
  EXPECT_FALSE(removeFile(path("dir").c_str()));
  EXPECT_FALSE(removeFile(path("missing").c_str()));
  EXPECT_EQ(read("readonly"), "r");
  EXPECT_EQ(_access(path("dir").c_str(), 0), 0);
}

TEST_F(Files, OutputIsCreatedExclusivelyAndWrittenWhole) {
  write("existing", "keep me");
  OutputFile output;
  EXPECT_FALSE(createOutput(path("existing").c_str(), &output));
  EXPECT_EQ(read("existing"), "keep me");

  InputFile source;
  ASSERT_TRUE(openInput(path("existing").c_str(), &source));
  EXPECT_EQ(source.size, 7);
  char buffer[16] = {0};
  EXPECT_EQ(readInput(&source, buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "keep me");
  closeInput(&source);

  // Binary: line ends pass through untouched.
  const std::string content("line\nend\r\n\x1a tail", 16);
  ASSERT_TRUE(createOutput(path("new").c_str(), &output));
  EXPECT_TRUE(finishOutput(&output, content.data(), content.size(), source, true));
  EXPECT_EQ(read("new"), content);
}

TEST_F(Files, ADirectoryIsNoInput) {
  InputFile input;
  EXPECT_FALSE(openInput(dir_.c_str(), &input));
  EXPECT_FALSE(openInput(path("missing").c_str(), &input));
}

TEST_F(Files, ReplaceTakesTheOriginalsNameOnlyWhenItCouldBeDeleted) {
  write("a.z", "compressed");
  write("a.z.extracted", "inflated");
  write("ro.z", "compressed");
  write("ro.z.extracted", "inflated");
  ASSERT_EQ(_chmod(path("ro.z").c_str(), _S_IREAD), 0);
  for (const char* name : {"a.z", "ro.z"}) {
    InputFile source;
    ASSERT_TRUE(openInput(path(name).c_str(), &source));
    closeInput(&source);
    OutputFile output = {nullptr};
    EXPECT_TRUE(replaceOriginal(path(name).c_str(), path(std::string(name) + ".extracted").c_str(),
                                source, &output));
  }
  EXPECT_EQ(read("a.z"), "inflated");
  EXPECT_EQ(read("a.z.extracted"), "<missing>");
  EXPECT_EQ(read("ro.z"), "compressed");
  EXPECT_EQ(read("ro.z.extracted"), "inflated");
}

TEST_F(Files, ReplaceKeepsAnOriginalThatChangedSinceItWasRead) {
  write("a.z", "compressed");
  write("a.z.extracted", "inflated");
  InputFile source;
  ASSERT_TRUE(openInput(path("a.z").c_str(), &source));
  closeInput(&source);
  write("a.z", "a newer, longer copy");
  OutputFile output = {nullptr};
  EXPECT_TRUE(replaceOriginal(path("a.z").c_str(), path("a.z.extracted").c_str(), source, &output));
  EXPECT_EQ(read("a.z"), "a newer, longer copy");
  EXPECT_EQ(read("a.z.extracted"), "inflated");
}

} // namespace
