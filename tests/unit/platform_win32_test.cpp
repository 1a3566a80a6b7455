// The Windows side of the platform layer, and the runtime behaviour the walk
// and the extraction rely on, on a real temporary directory.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <direct.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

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

// Wine cannot make a reparse point, so the entries are made up: links and
// junctions (name surrogates) are directory links; other reparse points,
// such as a folder kept in the cloud or deduplicated, are the folder itself.
TEST(IsDirectoryLink, NameSurrogateReparsePointsOnly) {
  struct Case {
    DWORD attributes;
    DWORD tag;
    bool link;
  } cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, 0, false},
      {FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_SYMLINK, false}, // no reparse bit: tag unused
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, true},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT, true},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A, false}, // cloud files
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_DEDUP, false},
  };
  for (const Case& c : cases) {
    WIN32_FIND_DATAA entry;
    memset(&entry, 0, sizeof entry);
    entry.dwFileAttributes = c.attributes;
    entry.dwReserved0 = c.tag;
    EXPECT_EQ(isDirectoryLink(entry), c.link) << std::hex << c.attributes << " " << c.tag;
  }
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

// A listing made up for the test, for the failures that the file systems
// here cannot produce: each call of the fake system functions takes the next
// step. A name longer than the record is delivered cut short without its
// terminator, as Wine's listing does; Windows fails with ERROR_MORE_DATA.
struct Step {
  bool ok;
  DWORD error;      // when !ok
  std::string name; // when ok
  DWORD attributes;
};

struct FakeListing {
  std::vector<Step> steps;
  size_t next = 0;
  int wideOpens = 0;
  std::vector<HANDLE> closed;
};
FakeListing* fake;

HANDLE const kListing = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1000));
HANDLE const kWideListing = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x2000));

bool takeStep(WIN32_FIND_DATAA* data) {
  if (fake->next >= fake->steps.size()) {
    ADD_FAILURE() << "the listing was read past its end";
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  const Step& step = fake->steps[fake->next++];
  if (!step.ok) {
    SetLastError(step.error);
    return false;
  }
  data->dwFileAttributes = step.attributes;
  if (step.name.size() < sizeof data->cFileName)
    memcpy(data->cFileName, step.name.c_str(), step.name.size() + 1);
  else
    memcpy(data->cFileName, step.name.data(),
           sizeof data->cFileName - 2); // whole characters, no NUL
  return true;
}

HANDLE WINAPI fakeFirst(const char* searchSpec, WIN32_FIND_DATAA* data) {
  EXPECT_STREQ(searchSpec, "d\\*.*");
  return takeStep(data) ? kListing : INVALID_HANDLE_VALUE;
}

HANDLE WINAPI fakeFirstWide(const wchar_t* searchSpec, WIN32_FIND_DATAW* data) {
  EXPECT_STREQ(searchSpec, L"d\\*.*");
  ++fake->wideOpens;
  WIN32_FIND_DATAA narrow;
  if (!takeStep(&narrow))
    return INVALID_HANDLE_VALUE;
  const Step& step = fake->steps[fake->next - 1];
  memset(data, 0, sizeof *data);
  data->dwFileAttributes = step.attributes;
  // The wide record has room for any name.
  EXPECT_GT(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, step.name.c_str(), -1,
                                data->cFileName, MAX_PATH),
            0);
  return kWideListing;
}

BOOL WINAPI fakeNext(HANDLE listing, WIN32_FIND_DATAA* data) {
  EXPECT_TRUE(listing == kListing || listing == kWideListing);
  return takeStep(data) ? TRUE : FALSE;
}

BOOL WINAPI fakeClose(HANDLE listing) {
  fake->closed.push_back(listing);
  return TRUE;
}

// Names in UTF-8, as the program's own listing delivers them.
const ListingCalls kFake = {fakeFirst, fakeFirstWide, fakeNext, fakeClose, CP_UTF8};

Step entry(const std::string& name, DWORD attributes = FILE_ATTRIBUTE_ARCHIVE) {
  return Step{true, 0, name, attributes};
}
Step failure(DWORD error) { return Step{false, error, "", 0}; }

// 100 CJK characters: 200 bytes in a East Asian code page, 300 in UTF-8,
// which do not fit the record.
std::string longName() {
  std::string name;
  for (int i = 0; i < 100; ++i)
    name += "\xe4\xb8\xad";
  return name;
}
const std::string kLong = longName();

// Reads the whole fake listing as the walk does; "|" ends it, "!" marks a
// listing that could not be opened. Each name is followed by its attributes.
std::string readListing(std::vector<Step> steps, FakeListing& state) {
  state.steps = std::move(steps);
  fake = &state;
  std::string seen;
  WIN32_FIND_DATAA data;
  HANDLE listing = findFirstEntryWith(kFake, "d\\*.*", &data);
  if (listing == INVALID_HANDLE_VALUE) {
    seen = "!" + std::to_string(GetLastError());
  } else {
    do {
      EXPECT_NE(memchr(data.cFileName, 0, sizeof data.cFileName), nullptr);
      seen += std::string(data.cFileName) + "/" + std::to_string(data.dwFileAttributes) + " ";
    } while (findNextEntryWith(kFake, listing, &data));
    seen += "|" + std::to_string(GetLastError());
    EXPECT_STREQ(data.cFileName, "");
  }
  EXPECT_EQ(state.next, state.steps.size()) << "steps left unread";
  fake = nullptr;
  return seen;
}

TEST(Listing, NamesThatDoNotFitArePassedOverAndTheListingGoesOn) {
  const std::string end = std::to_string(ERROR_NO_MORE_FILES);
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string seen;
    int wideOpens;
    std::vector<HANDLE> closed;
  } cases[] = {
      {"every name fits",
       {entry(".", 16), entry("a.z"), entry("b.z"), failure(ERROR_NO_MORE_FILES)},
       "./16 a.z/32 b.z/32 |" + end,
       0,
       {}},
      {"later entries fail with ERROR_MORE_DATA",
       {entry(".", 16), failure(ERROR_MORE_DATA), entry("a.z"), failure(ERROR_MORE_DATA),
        failure(ERROR_MORE_DATA), entry("b.z"), failure(ERROR_MORE_DATA),
        failure(ERROR_NO_MORE_FILES)},
       "./16 a.z/32 b.z/32 |" + end,
       0,
       {}},
      {"later names cut short without an error",
       {entry(".", 16), entry(kLong), entry("a.z"), entry(kLong, 16), failure(ERROR_NO_MORE_FILES)},
       "./16 a.z/32 |" + end,
       0,
       {}},
      {"a name of 259 bytes fits, one of 260 does not",
       {entry(std::string(259, 'n')), entry(std::string(260, 'm')), failure(ERROR_NO_MORE_FILES)},
       std::string(259, 'n') + "/32 |" + end,
       0,
       {}},
      {"a name holding U+FFFD, which stands for what could not be converted",
       {entry("."), entry("x\xef\xbf\xbd.z"), entry("\xef\xbf\xbd"), entry("x\xef\xbf\xbe.z"),
        failure(ERROR_NO_MORE_FILES)},
       "./32 x\xef\xbf\xbe.z/32 |" + end,
       0,
       {}},
      {"any other failure ends the listing",
       {entry("a.z"), failure(ERROR_ACCESS_DENIED)},
       "a.z/32 |" + std::to_string(ERROR_ACCESS_DENIED),
       0,
       {}},
      {"the first name cut short",
       {entry(kLong), entry("a.z"), failure(ERROR_NO_MORE_FILES)},
       "a.z/32 |" + end,
       0,
       {}},
      {"the first name cut short, and nothing after it",
       {entry(kLong), failure(ERROR_NO_MORE_FILES)},
       "!" + end,
       0,
       {kListing}},
      {"the first entry fails with ERROR_MORE_DATA: reopened wide, its first entry passed over",
       {failure(ERROR_MORE_DATA), entry(kLong, 16), failure(ERROR_MORE_DATA), entry("a.z"),
        failure(ERROR_NO_MORE_FILES)},
       "a.z/32 |" + end,
       1,
       {}},
      {"reopened wide, the first name fits now",
       {failure(ERROR_MORE_DATA), entry("w.z", 33), entry("a.z"), failure(ERROR_NO_MORE_FILES)},
       "w.z/33 a.z/32 |" + end,
       1,
       {}},
      {"reopened wide, nothing after the name that does not fit",
       {failure(ERROR_MORE_DATA), entry(kLong), failure(ERROR_NO_MORE_FILES)},
       "!" + end,
       1,
       {kWideListing}},
      {"reopened wide, which fails",
       {failure(ERROR_MORE_DATA), failure(ERROR_ACCESS_DENIED)},
       "!" + std::to_string(ERROR_ACCESS_DENIED),
       1,
       {}},
      {"a folder that cannot be listed",
       {failure(ERROR_PATH_NOT_FOUND)},
       "!" + std::to_string(ERROR_PATH_NOT_FOUND),
       0,
       {}},
  };
  for (Case& c : cases) {
    FakeListing state;
    EXPECT_EQ(readListing(c.steps, state), c.seen) << c.what;
    EXPECT_EQ(state.wideOpens, c.wideOpens) << c.what;
    EXPECT_EQ(state.closed, c.closed) << c.what;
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

// The console's control handler as the system calls it (Wine offers no way
// to send a console event to a program it runs under a test): the first
// Ctrl-C or Ctrl-Break only asks the walk to stop; a second is left to the
// system, which ends the process at once.
TEST(Interruption, FirstEventAsksToStopSecondIsLeftToTheSystem) {
  EXPECT_EQ(interruption(), 0);
  watchForInterruption();
  EXPECT_EQ(interruption(), 0);
  EXPECT_TRUE(consoleEvent(CTRL_BREAK_EVENT));
  EXPECT_EQ(interruption(), SIGBREAK);
  EXPECT_STREQ(signalName(interruption()), "Ctrl-Break");
  EXPECT_FALSE(consoleEvent(CTRL_C_EVENT));
  EXPECT_EQ(interruption(), SIGBREAK);
}

} // namespace
