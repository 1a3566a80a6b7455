// The Windows side of the platform layer, and the runtime behaviour the walk
// and the extraction rely on, on a real temporary directory.
#include "platform/platform.h"
#include "platform/report.h"

#include <gtest/gtest.h>

#include <direct.h>
#include <errno.h>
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
// Windows gives every reparse point's tag, and none is 0.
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
      // No tag given (Wine's listing of a Unix symbolic link): not a plain folder.
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0, true},
  };
  for (const Case& c : cases) {
    WIN32_FIND_DATAA entry;
    memset(&entry, 0, sizeof entry);
    entry.dwFileAttributes = c.attributes;
    entry.dwReserved0 = c.tag;
    EXPECT_EQ(isDirectoryLink(entry), c.link) << std::hex << c.attributes << " " << c.tag;
  }
}

TEST(Names, SeparatorsAndTheRoomANameHasForASuffix) {
  EXPECT_TRUE(isSeparator('\\'));
  EXPECT_TRUE(isSeparator('/'));
  EXPECT_FALSE(isSeparator(':'));
  // 255 UTF-16 units at most, counted in the last component only.
  std::string fits(241, 'n'), over(242, 'n');
  fits += ".pdf";
  over += ".pdf";
  EXPECT_TRUE(nameTakesSuffix(fits.c_str(), 10));
  EXPECT_FALSE(nameTakesSuffix(over.c_str(), 10));
  EXPECT_TRUE(nameTakesSuffix((std::string(300, 'd') + "\\" + fits).c_str(), 10));
  EXPECT_TRUE(nameTakesSuffix((std::string(300, 'd') + "/" + fits).c_str(), 10));
  EXPECT_FALSE(nameTakesSuffix((std::string("d\\") + over).c_str(), 10));
}

// The current directory, wide, without a trailing separator.
std::wstring currentDirectory() {
  wchar_t current[MAX_PATH];
  DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, static_cast<DWORD>(MAX_PATH));
  std::wstring text(current, length);
  if (!text.empty() && text.back() == L'\\')
    text.pop_back();
  return text;
}

std::wstring asWide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Short paths go to the system as they are, as they always did; long ones
// (the text, or the full path it stands for) as their normalised full path
// with the \\?\ prefix.
TEST(SystemPaths, LongPathsTakeTheVerbatimPrefix) {
  const std::wstring here = currentDirectory();
  const std::string d300(300, 'd');
  ASSERT_LT(here.size(), 200u);
  // A relative path of less than 260 characters whose full path has 260,
  // and one character less.
  const std::string fillsUp(255 - here.size(), 'r');
  struct Case {
    std::string path;
    std::wstring system;
  } cases[] = {
      {"a.z", L"a.z"},
      {"in/sub\\a.z", L"in/sub\\a.z"},
      {"C:\\x\\..\\a.z", L"C:\\x\\..\\a.z"},
      {d300 + "\\\\.\\x/y.z", L"\\\\?\\" + here + L"\\" + asWide(d300) + L"\\x\\y.z"},
      {"C:\\" + d300 + "\\a.z", L"\\\\?\\C:\\" + asWide(d300) + L"\\a.z"},
      {"\\\\server\\share\\" + d300 + "\\a.z",
       L"\\\\?\\UNC\\server\\share\\" + asWide(d300) + L"\\a.z"},
      {"\\\\?\\C:\\" + d300 + "\\.\\a.z", L"\\\\?\\C:\\" + asWide(d300) + L"\\.\\a.z"},
      {fillsUp + "\\a.z", L"\\\\?\\" + here + L"\\" + asWide(fillsUp) + L"\\a.z"},
      {fillsUp.substr(1) + "\\a.z", asWide(fillsUp.substr(1)) + L"\\a.z"},
  };
  std::string up;
  for (int i = 0; i < 60; ++i)
    up += "d\\..\\";
  EXPECT_EQ(systemPathOf((up + "a.z").c_str()), L"\\\\?\\" + here + L"\\a.z");
  for (const Case& c : cases)
    EXPECT_EQ(systemPathOf(c.path.c_str()), c.system) << c.path;
  // The pattern of a search path is left as it is: "*." means names
  // without a dot, which the normalisation would turn into "*".
  EXPECT_EQ(systemSearchPathOf("d\\*."), L"d\\*.");
  EXPECT_EQ(systemSearchPathOf((d300 + "\\\\*.").c_str()),
            L"\\\\?\\" + here + L"\\" + asWide(d300) + L"\\*.");
}

// A listing made up for the test, for names that the file systems here
// cannot produce: each call of the fake system functions takes the next
// step.
struct Step {
  bool ok;
  DWORD error;       // when !ok
  std::wstring name; // when ok
  DWORD attributes;
};

struct FakeListing {
  std::vector<Step> steps;
  size_t next = 0;
  std::vector<HANDLE> closed;
};
FakeListing* fake;

HANDLE const kListing = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1000));

bool takeStep(WIN32_FIND_DATAW* data) {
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
  memset(data, 0, sizeof *data);
  data->dwFileAttributes = step.attributes;
  // The wide record has room for any name.
  EXPECT_LT(step.name.size(), sizeof data->cFileName / sizeof data->cFileName[0]);
  memcpy(data->cFileName, step.name.c_str(), (step.name.size() + 1) * sizeof(wchar_t));
  return true;
}

HANDLE WINAPI fakeFirst(const wchar_t* searchPath, WIN32_FIND_DATAW* data) {
  EXPECT_STREQ(searchPath, L"d\\*.*");
  return takeStep(data) ? kListing : INVALID_HANDLE_VALUE;
}

BOOL WINAPI fakeNext(HANDLE listing, WIN32_FIND_DATAW* data) {
  EXPECT_EQ(listing, kListing);
  return takeStep(data) ? TRUE : FALSE;
}

BOOL WINAPI fakeClose(HANDLE listing) {
  fake->closed.push_back(listing);
  return TRUE;
}

Step entry(const std::wstring& name, DWORD attributes = FILE_ATTRIBUTE_ARCHIVE) {
  return Step{true, 0, name, attributes};
}
Step failure(DWORD error) { return Step{false, error, L"", 0}; }

// 100 CJK characters: 200 bytes in an East Asian code page, 300 in UTF-8,
// which do not fit the record.
const std::wstring kLong(100, L'\u4e2d');

// Reads the whole fake listing as the walk does, the names converted into
// `codePage`; "|" ends it, "!" marks a listing that could not be opened.
// Each name is followed by its attributes.
std::string readListing(std::vector<Step> steps, FakeListing& state, UINT codePage = CP_UTF8) {
  state.steps = std::move(steps);
  fake = &state;
  const ListingCalls calls = {fakeFirst, fakeNext, fakeClose, codePage};
  std::string seen;
  WIN32_FIND_DATAA data;
  HANDLE listing = findFirstEntryWith(calls, "d\\*.*", &data);
  if (listing == INVALID_HANDLE_VALUE) {
    seen = "!" + std::to_string(GetLastError()) + " errno " + std::to_string(errno);
  } else {
    do {
      EXPECT_NE(memchr(data.cFileName, 0, sizeof data.cFileName), nullptr);
      seen += std::string(data.cFileName) + "/" + std::to_string(data.dwFileAttributes) + " ";
    } while (findNextEntryWith(calls, listing, &data));
    seen += "|" + std::to_string(GetLastError());
    EXPECT_STREQ(data.cFileName, "");
  }
  EXPECT_EQ(state.next, state.steps.size()) << "steps left unread";
  fake = nullptr;
  return seen;
}

TEST(Listing, NamesThatCannotBeDeliveredArePassedOverAndTheListingGoesOn) {
  const std::string end = std::to_string(ERROR_NO_MORE_FILES);
  const std::string nothing = "!" + end + " errno 0";
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string seen;
    std::vector<HANDLE> closed;
  } cases[] = {
      {"every name fits",
       {entry(L".", 16), entry(L"a.z"), entry(L"b.z"), failure(ERROR_NO_MORE_FILES)},
       "./16 a.z/32 b.z/32 |" + end,
       {}},
      {"later names too long in UTF-8",
       {entry(L".", 16), entry(kLong), entry(L"a.z"), entry(kLong, 16), entry(L"b.z"),
        failure(ERROR_NO_MORE_FILES)},
       "./16 a.z/32 b.z/32 |" + end,
       {}},
      {"a name of 259 bytes fits, one of 260 does not",
       {entry(std::wstring(259, L'n')), entry(std::wstring(258, L'm') + L"\u00e9"),
        failure(ERROR_NO_MORE_FILES)},
       std::string(259, 'n') + "/32 |" + end,
       {}},
      {"U+FFFD stands for what could not be converted; U+FFFE is a character",
       {entry(L"."), entry(L"x\ufffd.z"), entry(L"\ufffd"), entry(L"x\ufffe.z"),
        failure(ERROR_NO_MORE_FILES)},
       "./32 x\xef\xbf\xbe.z/32 |" + end,
       {}},
      {"a lone surrogate has no UTF-8 form",
       {entry(L"a\xd800.z"), entry(L"b\xdc00.z"), entry(L"\U0001f600.z"),
        failure(ERROR_NO_MORE_FILES)},
       "\xf0\x9f\x98\x80.z/32 |" + end,
       {}},
      {"any other failure ends the listing",
       {entry(L"a.z"), failure(ERROR_ACCESS_DENIED)},
       "a.z/32 |" + std::to_string(ERROR_ACCESS_DENIED),
       {}},
      {"the first name passed over",
       {entry(kLong), entry(L"a.z"), failure(ERROR_NO_MORE_FILES)},
       "a.z/32 |" + end,
       {}},
      {"the first name passed over, and nothing after it: nothing matched",
       {entry(kLong), failure(ERROR_NO_MORE_FILES)},
       nothing,
       {kListing}},
      {"the first name passed over, then a failure",
       {entry(kLong), failure(ERROR_ACCESS_DENIED)},
       "!" + std::to_string(ERROR_ACCESS_DENIED) + " errno " + std::to_string(EACCES),
       {kListing}},
      {"nothing matches", {failure(ERROR_FILE_NOT_FOUND)}, "!2 errno 0", {}},
      {"a folder that cannot be listed",
       {failure(ERROR_PATH_NOT_FOUND)},
       "!" + std::to_string(ERROR_PATH_NOT_FOUND) + " errno " + std::to_string(ENOENT),
       {}},
  };
  for (Case& c : cases) {
    FakeListing state;
    EXPECT_EQ(readListing(c.steps, state), c.seen) << c.what;
    EXPECT_EQ(state.closed, c.closed) << c.what;
  }
}

// Without the manifest (Windows before 1903), names are in the system code
// page: a name fits by its length there, and one with a character the code
// page lacks, which the system would replace by a look-alike or by "?", is
// passed over.
TEST(Listing, NamesInALegacyCodePage) {
  const std::string end = std::to_string(ERROR_NO_MORE_FILES);
  FakeListing western;
  EXPECT_EQ(readListing({entry(L"caf\u00e9.z"), entry(L"\uff43afe.txt"), entry(L"\u03b1.z"),
                         entry(L"cafe.txt"), failure(ERROR_NO_MORE_FILES)},
                        western, 1252),
            "caf\xe9.z/32 cafe.txt/32 |" + end);
  FakeListing chinese;
  std::string gbk;
  for (int i = 0; i < 100; ++i)
    gbk += "\xd6\xd0";
  EXPECT_EQ(
      readListing({entry(kLong), entry(L"\u0e01.z"), failure(ERROR_NO_MORE_FILES)}, chinese, 936),
      gbk + "/32 |" + end);
}

// Text in the process's code page, as the tool keeps paths (UTF-8 under the
// program's manifest; this test program has none, and runs in the system
// code page), and back.
std::string narrow(const std::wstring& text) {
  int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length > 0 ? length : 1), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], length, nullptr, nullptr);
  out.resize(strlen(out.c_str()));
  return out;
}

std::wstring wide(const std::string& text) {
  int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(length > 0 ? length : 1), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], length);
  out.resize(wcslen(out.c_str()));
  return out;
}

// The full path with the \\?\ prefix: the test's own way to reach a path of
// any length, independent of the code under test.
std::wstring verbatim(const std::string& path) {
  std::wstring text = wide(path);
  DWORD needed = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  std::wstring full(needed, L'\0');
  full.resize(GetFullPathNameW(text.c_str(), needed, &full[0], nullptr));
  return L"\\\\?\\" + full;
}

class TempDir : public ::testing::Test {
public:
  void SetUp() override {
    char base[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, base);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    dir_ = std::string(base) + "quarvel-unit-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(_mkdir(dir_.c_str()), 0);
  }
  void TearDown() override { removeTree(verbatim(dir_)); }
  static void removeTree(const std::wstring& directory) {
    WIN32_FIND_DATAW data;
    HANDLE listing = FindFirstFileW((directory + L"\\*").c_str(), &data);
    if (listing != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName, full = directory + L"\\" + name;
        if (name == L"." || name == L"..")
          continue;
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          removeTree(full);
        else
          DeleteFileW(full.c_str());
      } while (FindNextFileW(listing, &data));
      FindClose(listing);
    }
    RemoveDirectoryW(directory.c_str());
  }
  // Paths below the temporary folder; names may hold separators.
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  void makeFolder(const std::string& name) {
    ASSERT_TRUE(CreateDirectoryW(verbatim(path(name)).c_str(), nullptr)) << GetLastError();
  }
  void write(const std::string& name, const std::string& content) {
    HANDLE file = CreateFileW(verbatim(path(name)).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    EXPECT_EQ(written, content.size());
    CloseHandle(file);
  }
  std::string read(const std::string& name) {
    HANDLE file = CreateFileW(verbatim(path(name)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return "<missing>";
    std::string content;
    char buffer[256];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
      content.append(buffer, got);
    CloseHandle(file);
    return content;
  }
  bool exists(const std::string& name) {
    return GetFileAttributesW(verbatim(path(name)).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  // The folder of the entry `full` (a path), held, and the entry's name in it.
  static FolderHold folderOf(const std::string& full, const char** name) {
    FolderHold folder = holdFolderOf(full.c_str(), name);
    EXPECT_TRUE(folder) << full;
    return folder;
  }
  // The temporary folder, held.
  FolderHold here() {
    const char* name;
    return folderOf(path("x"), &name);
  }
  std::string dir_;
};

using Files = TempDir;

TEST_F(Files, RemovalRefusesReadOnlyFilesAndDirectories) {
  write("writable", "w");
  write("readonly", "r");
  ASSERT_EQ(_chmod(path("readonly").c_str(), _S_IREAD), 0);
  ASSERT_EQ(_mkdir(path("dir").c_str()), 0);
  FolderHold folder = here();
  EXPECT_TRUE(removeFile(*folder, "writable"));
  EXPECT_FALSE(removeFile(*folder, "readonly"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(removeFile(*folder, "dir"));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(removeFile(*folder, "missing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read("readonly"), "r");
  EXPECT_TRUE(exists("dir"));
}

TEST_F(Files, OutputIsCreatedExclusivelyAndWrittenWhole) {
  write("existing", "keep me");
  FolderHold folder = here();
  InputFile source;
  ASSERT_TRUE(openInput(*folder, "existing", Turn::atTurn, &source));
  OutputFile output;
  EXPECT_FALSE(createOutput(*folder, "existing", source, &output));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read("existing"), "keep me");

  EXPECT_EQ(source.size, 7);
  EXPECT_EQ(source.access, nullptr);
  char buffer[16] = {0};
  EXPECT_EQ(readInput(&source, buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "keep me");
  closeInput(&source);

  // Binary: line ends pass through untouched.
  const std::string content("line\nend\r\n\x1a tail", 16);
  ASSERT_TRUE(createOutput(*folder, "new", source, &output));
  EXPECT_TRUE(finishOutput(&output, content.data(), content.size(), source, true));
  EXPECT_TRUE(nameOutput(*folder, "new", &output));
  EXPECT_EQ(read("new"), content);
}

// The file systems of Windows take names of up to 255 UTF-16 units: an
// output name longer than that is refused as too long, before the system
// is asked (which would name some other failure, or none of its own).
TEST_F(Files, AnOutputNameOfMoreThan255UnitsIsTooLong) {
  OutputFile output;
  FolderHold folder = here();
  InputFile source = {};
  source.fd = -1;
  std::string over = std::string(242, 'n') + ".pdf.extracted";
  EXPECT_FALSE(createOutput(*folder, over.c_str(), source, &output));
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(exists(over));
  std::string fits = std::string(241, 'n') + ".pdf.extracted";
  ASSERT_TRUE(createOutput(*folder, fits.c_str(), source, &output));
  EXPECT_TRUE(finishOutput(&output, "x", 1, source, false));
  EXPECT_EQ(read(fits), "x");
}

TEST_F(Files, ADirectoryIsNoInput) {
  InputFile input;
  const char* name;
  FolderHold parent = folderOf(dir_, &name);
  EXPECT_FALSE(openInput(*parent, name, Turn::atTurn, &input));
  EXPECT_FALSE(openInput(*here(), "missing", Turn::atTurn, &input));
}

TEST_F(Files, ReplaceTakesTheOriginalsNameOnlyWhenItCouldBeDeleted) {
  write("a.z", "compressed");
  write("a.z.extracted", "inflated");
  write("ro.z", "compressed");
  write("ro.z.extracted", "inflated");
  ASSERT_EQ(_chmod(path("ro.z").c_str(), _S_IREAD), 0);
  FolderHold folder = here();
  for (const char* name : {"a.z", "ro.z"}) {
    InputFile source;
    ASSERT_TRUE(openInput(*folder, name, Turn::atTurn, &source));
    closeInput(&source);
    OutputFile output = {};
    Replaced replaced;
    replaceOriginal(folder, name, (std::string(name) + ".extracted").c_str(), source, &output,
                    &replaced);
    EXPECT_TRUE(replaced.done);
    EXPECT_EQ(replaced.kept,
              static_cast<int>(strcmp(name, "a.z") == 0 ? Kept::none : Kept::readOnly));
  }
  EXPECT_EQ(read("a.z"), "inflated");
  EXPECT_EQ(read("a.z.extracted"), "<missing>");
  EXPECT_EQ(read("ro.z"), "compressed");
  EXPECT_EQ(read("ro.z.extracted"), "inflated");
}

TEST_F(Files, ReplaceKeepsAnOriginalThatChangedSinceItWasRead) {
  write("a.z", "compressed");
  write("a.z.extracted", "inflated");
  write("b.z", "compressed");
  write("b.z.extracted", "inflated");
  FolderHold folder = here();
  InputFile a, b;
  ASSERT_TRUE(openInput(*folder, "a.z", Turn::atTurn, &a));
  closeInput(&a);
  ASSERT_TRUE(openInput(*folder, "b.z", Turn::atTurn, &b));
  closeInput(&b);
  write("a.z", "a newer, longer copy");
  // Another file of the same length and time at the name.
  ASSERT_TRUE(MoveFileW(verbatim(path("b.z")).c_str(), verbatim(path("b.old")).c_str()));
  write("b.z", "COMPRESSED");
  HANDLE old = CreateFileW(verbatim(path("b.old")).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE now = CreateFileW(verbatim(path("b.z")).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME written;
  ASSERT_TRUE(GetFileTime(old, nullptr, nullptr, &written));
  ASSERT_TRUE(SetFileTime(now, nullptr, nullptr, &written));
  CloseHandle(old);
  CloseHandle(now);
  OutputFile output = {};
  Replaced replaced;
  replaceOriginal(folder, "a.z", "a.z.extracted", a, &output, &replaced);
  EXPECT_EQ(replaced.kept, static_cast<int>(Kept::changed));
  replaceOriginal(folder, "b.z", "b.z.extracted", b, &output, &replaced);
  EXPECT_EQ(replaced.kept, static_cast<int>(Kept::changed));
  EXPECT_EQ(read("a.z"), "a newer, longer copy");
  EXPECT_EQ(read("a.z.extracted"), "inflated");
  EXPECT_EQ(read("b.z"), "COMPRESSED");
  EXPECT_EQ(read("b.z.extracted"), "inflated");
}

// A chain of folders to a path of more than 600 characters, names with an
// accented letter among them: every file operation takes it, by a path
// from the root and by one relative to the current directory, and so do the
// listing and the work on a listed folder's files.
TEST_F(Files, PathsOfAnyLengthWork) {
  std::string deep, folder = narrow(L"dossier-t\u00e9l\u00e9charg\u00e9-") + std::string(40, 'x');
  for (int level = 0; deep.size() < 620; ++level) {
    deep += (deep.empty() ? "" : "\\") + folder + std::to_string(level);
    makeFolder(deep);
  }
  makeFolder(deep + "\\sub");
  write(deep + "\\a.z", "compressed");
  write(deep + "\\sub\\b.z", "second");
  char current[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, current), 0u);
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative" : "from the root");
    if (relative) {
      ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    }
    std::string start = relative ? deep : path(deep);
    ASSERT_GT(start.size(), 600u);
    std::string file = start + "\\a.z";
    const char* name;
    FolderHold there = folderOf(file, &name);
    ASSERT_TRUE(there);

    InputFile input;
    ASSERT_TRUE(openInput(*there, "a.z", Turn::atTurn, &input));
    char buffer[16] = {0};
    EXPECT_EQ(readInput(&input, buffer, sizeof buffer), 10u);
    closeInput(&input);
    OutputFile out;
    ASSERT_TRUE(createOutput(*there, "a.z.extracted", input, &out));
    EXPECT_TRUE(finishOutput(&out, "inflated", 8, input, true));
    EXPECT_TRUE(nameOutput(*there, "a.z.extracted", &out));
    OutputFile again;
    EXPECT_FALSE(createOutput(*there, "a.z.extracted", input, &again));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read(deep + "\\a.z.extracted"), "inflated");
    Replaced replaced;
    replaceOriginal(there, "a.z", "a.z.extracted", input, &out, &replaced);
    EXPECT_EQ(replaced.kept, static_cast<int>(Kept::none));
    EXPECT_EQ(read(deep + "\\a.z"), "inflated");
    EXPECT_FALSE(exists(deep + "\\a.z.extracted"));

    // The listing, a folder below it, and a worker's open.
    WIN32_FIND_DATAA data;
    HANDLE top = findFirstEntry((start + "\\*.*").c_str(), &data);
    ASSERT_NE(top, INVALID_HANDLE_VALUE) << errno;
    std::string names;
    HANDLE sub = INVALID_HANDLE_VALUE;
    do {
      names += std::string(data.cFileName) + " ";
      if (strcmp(data.cFileName, "sub") == 0) {
        WIN32_FIND_DATAA inner;
        sub = findFirstEntryBelow(top, "sub", (start + "\\sub\\*.z").c_str(), &inner);
        ASSERT_NE(sub, INVALID_HANDLE_VALUE) << errno;
        EXPECT_STREQ(inner.cFileName, "b.z");
        FolderHold held = holdFolder(sub);
        ASSERT_TRUE(held);
        InputFile ahead;
        ASSERT_TRUE(openInput(*held, "b.z", Turn::ahead, &ahead));
        EXPECT_EQ(ahead.size, 6);
        EXPECT_EQ(ahead.links, 1u);
        closeInput(&ahead);
        EXPECT_FALSE(findNextEntry(sub, &inner));
        EXPECT_EQ(errno, 0);
        closeListing(sub);
      }
    } while (findNextEntry(top, &data));
    closeListing(top);
    EXPECT_NE(sub, INVALID_HANDLE_VALUE);
    EXPECT_NE(names.find(" a.z "), std::string::npos) << names;

    EXPECT_TRUE(removeFile(*there, "a.z"));
    EXPECT_FALSE(removeFile(*there, "a.z"));
    EXPECT_EQ(errno, ENOENT);
    write(deep + "\\a.z", "compressed");
    ASSERT_TRUE(SetCurrentDirectoryA(current));
  }
}

// Lists `folder` (below the temporary folder) up to its entry `name`.
HANDLE listUpTo(const std::string& folder, const char* name, WIN32_FIND_DATAA* data) {
  HANDLE listing = findFirstEntry((folder + "\\*.*").c_str(), data);
  while (listing != INVALID_HANDLE_VALUE && strcmp(data->cFileName, name) != 0)
    if (!findNextEntry(listing, data)) {
      closeListing(listing);
      return INVALID_HANDLE_VALUE;
    }
  return listing;
}

// The walk enters a folder only while it is the plain folder its parent
// listed, and holds every folder it is in: nobody can rename or delete one
// until its listing is closed.
TEST_F(Files, FoldersAreEnteredAsListedAndHeldWhileListed) {
  makeFolder("top");
  makeFolder("top\\sub");
  write("top\\sub\\a.z", "x");
  WIN32_FIND_DATAA data, inner;
  std::string top = path("top");

  HANDLE listing = listUpTo(top, "sub", &data);
  ASSERT_NE(listing, INVALID_HANDLE_VALUE);
  HANDLE sub = findFirstEntryBelow(listing, "sub", (top + "\\sub\\*.*").c_str(), &inner);
  ASSERT_NE(sub, INVALID_HANDLE_VALUE) << errno;
  for (const std::string& held : {top + "\\sub", top}) {
    EXPECT_FALSE(MoveFileW(verbatim(held).c_str(), verbatim(held + "-moved").c_str())) << held;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << held;
  }
  EXPECT_FALSE(RemoveDirectoryW(verbatim(top + "\\sub").c_str()));
  // Its files can be changed meanwhile: the walk's own outputs are.
  FolderHold held = holdFolder(sub);
  ASSERT_TRUE(held);
  OutputFile output;
  InputFile source = {};
  source.fd = -1;
  ASSERT_TRUE(createOutput(*held, "a.z.extracted", source, &output));
  EXPECT_TRUE(finishOutput(&output, "y", 1, source, false));
  EXPECT_TRUE(removeFile(*held, "a.z.extracted"));
  held.reset();
  closeListing(sub);
  EXPECT_TRUE(MoveFileW(verbatim(top + "\\sub").c_str(), verbatim(top + "\\moved").c_str()));
  closeListing(listing);
  EXPECT_TRUE(MoveFileW(verbatim(top).c_str(), verbatim(top + "-moved").c_str()));
  EXPECT_TRUE(MoveFileW(verbatim(top + "-moved").c_str(), verbatim(top).c_str()));
  removeTree(verbatim(path("top\\moved")));

  // Gone since it was listed, a file there now, a name other than the one
  // delivered last.
  struct Case {
    const char* what;
    void (*change)(Files* self);
    const char* name;
    int error;
  } cases[] = {
      {"gone", [](Files* self) { self->removeTree(verbatim(self->path("top\\moved"))); }, "moved",
       ENOENT},
      {"a file at its name",
       [](Files* self) {
         self->removeTree(verbatim(self->path("top\\moved")));
         self->write("top\\moved", "file");
       },
       "moved", ESTALE},
      {"not the entry delivered last", [](Files* self) { self->makeFolder("top\\other"); }, "other",
       ESTALE},
  };
  for (const Case& c : cases) {
    makeFolder("top\\moved");
    HANDLE again = listUpTo(top, "moved", &data);
    ASSERT_NE(again, INVALID_HANDLE_VALUE) << c.what;
    c.change(this);
    errno = 0;
    EXPECT_EQ(findFirstEntryBelow(again, c.name, (top + "\\" + c.name + "\\*.*").c_str(), &inner),
              INVALID_HANDLE_VALUE)
        << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    closeListing(again);
    removeTree(verbatim(path("top\\moved")));
    DeleteFileW(verbatim(path("top\\moved")).c_str());
    RemoveDirectoryW(verbatim(path("top\\other")).c_str());
  }

  // A folder held for the work on its files stays held after its listing
  // is closed, until it is let go.
  listing = findFirstEntry((top + "\\*.*").c_str(), &data);
  ASSERT_NE(listing, INVALID_HANDLE_VALUE);
  held = holdFolder(listing);
  ASSERT_TRUE(held);
  closeListing(listing);
  EXPECT_FALSE(MoveFileW(verbatim(top).c_str(), verbatim(top + "-moved").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  held.reset();
  EXPECT_TRUE(MoveFileW(verbatim(top).c_str(), verbatim(top + "-moved").c_str()));
  EXPECT_TRUE(MoveFileW(verbatim(top + "-moved").c_str(), verbatim(top).c_str()));

  // The start directory: a file, or nothing.
  write("file.z", "x");
  EXPECT_EQ(findFirstEntry((path("file.z") + "\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(findFirstEntry((path("nothere") + "\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(errno, ENOENT);
  // A folder in which nothing matches: no failure, and nothing held.
  EXPECT_EQ(findFirstEntry((top + "\\*.q").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(MoveFileW(verbatim(top).c_str(), verbatim(top + "-moved").c_str()));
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
