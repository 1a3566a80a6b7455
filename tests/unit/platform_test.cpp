// The POSIX side of the platform layer, on a real temporary tree.
#include "platform/platform.h"

#ifndef _WIN32

#include "driver/settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class TempDir : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarvel-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void touch(const std::string& name, mode_t mode = 0644) {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::vector<std::pair<std::string, DWORD>> list(const std::string& pattern) {
    std::vector<std::pair<std::string, DWORD>> entries;
    WIN32_FIND_DATAA data;
    std::string searchSpec = dir_ + "//" + pattern;
    HANDLE handle = FindFirstFileA(searchSpec.c_str(), &data);
    if (handle == INVALID_HANDLE_VALUE)
      return entries;
    do
      entries.emplace_back(data.cFileName, data.dwFileAttributes);
    while (FindNextFileA(handle, &data) == 1);
    FindClose(handle);
    return entries;
  }
  std::string dir_;
};

using Listing = TempDir;

// A link is reported as what it points at; one to a directory is marked as a
// link too, so that the walk does not enter it.
TEST_F(Listing, SortedSnapshotWithAttributesOfWhatLinksPointAt) {
  touch("b.z");
  touch("A.z");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("b.z", path("linkfile").c_str()), 0);
  ASSERT_EQ(symlink("sub", path("linkdir").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("selfloop", path("selfloop").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string socketPath = path("sock");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);

  std::vector<std::pair<std::string, DWORD>> expected = {
      {".", FILE_ATTRIBUTE_DIRECTORY},
      {"..", FILE_ATTRIBUTE_DIRECTORY},
      {"A.z", FILE_ATTRIBUTE_ARCHIVE},
      {"b.z", FILE_ATTRIBUTE_ARCHIVE},
      {"dangling", 0},
      {"fifo", 0},
      {"linkdir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
      {"linkfile", FILE_ATTRIBUTE_ARCHIVE},
      {"selfloop", 0},
      {"sock", 0},
      {"sub", FILE_ATTRIBUTE_DIRECTORY},
  };
  EXPECT_EQ(list("*.*"), expected);
  close(sock);

  std::vector<std::pair<std::string, DWORD>> zOnly = {{"A.z", FILE_ATTRIBUTE_ARCHIVE},
                                                      {"b.z", FILE_ATTRIBUTE_ARCHIVE}};
  EXPECT_EQ(list("*.Z"), zOnly);
  EXPECT_TRUE(list("*.nothing").empty());
}

TEST_F(Listing, EntriesCreatedAfterOpeningAreNotDelivered) {
  touch("a");
  touch("c");
  WIN32_FIND_DATAA data;
  std::string searchSpec = dir_ + "/*";
  HANDLE handle = FindFirstFileA(searchSpec.c_str(), &data);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  touch("b");
  std::vector<std::string> names = {data.cFileName};
  while (FindNextFileA(handle, &data) == 1)
    names.push_back(data.cFileName);
  FindClose(handle);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "c"}));
}

TEST_F(Listing, ADirectoryThatCannotBeOpenedGivesNoListing) {
  WIN32_FIND_DATAA data;
  std::string searchSpec = path("missing") + "/*.*";
  EXPECT_EQ(FindFirstFileA(searchSpec.c_str(), &data), INVALID_HANDLE_VALUE);
  touch("file");
  searchSpec = path("file") + "/*.*";
  EXPECT_EQ(FindFirstFileA(searchSpec.c_str(), &data), INVALID_HANDLE_VALUE);
}

// The folder a path's entry is looked up in: the directory of the innermost
// open listing whose directory is the path's text before its last '/' (runs
// of '/' read as one); any other path is used whole.
class ListedFolder : public TempDir {
protected:
  void SetUp() override {
    TempDir::SetUp();
    struct rlimit descriptors;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    if (descriptors.rlim_cur != RLIM_INFINITY && descriptors.rlim_cur < 128)
      GTEST_SKIP() << "too few descriptors for listings to keep their directories open";
  }
  // Opens a listing as the walk does, and keeps it open.
  HANDLE open(const std::string& searchSpec) {
    WIN32_FIND_DATAA data;
    HANDLE handle = FindFirstFileA(searchSpec.c_str(), &data);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << searchSpec;
    return handle;
  }
  // "" when the path is used whole, else the folder's device and inode as text.
  static std::string folderOf(const char* path, const char** name) {
    int folder = listedFolderOf(path, name);
    if (folder == AT_FDCWD)
      return "";
    struct stat st;
    if (fstat(folder, &st) != 0)
      return "?";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  static std::string identityOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
      return "missing";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
};

TEST_F(ListedFolder, APathNamesAnEntryOfTheInnermostListingOfItsDirectory) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("sub/deeper").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("plain").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("subx").c_str(), 0755), 0);
  // The start directory as typed with a trailing '/' (the walk then lists
  // "<dir>//<pattern>"), a folder below it, and a start directory typed
  // without one, whose entries are built as "<dir>/<name>".
  HANDLE outer = open(dir_ + "//*");
  HANDLE inner = open(dir_ + "/sub//*.*");
  HANDLE typed = open(dir_ + "/plain/*");
  const std::string top = identityOf(dir_), sub = identityOf(path("sub")),
                    plain = identityOf(path("plain"));
  struct Case {
    std::string path;
    std::string folder; // "" when used whole
    std::string name;   // the name looked up
  } cases[] = {
      {dir_ + "/sub/a.z", sub, "a.z"},
      {dir_ + "/sub/a.z.extracted", sub, "a.z.extracted"},
      {dir_ + "/a.z", top, "a.z"},
      {dir_ + "//sub///a.z", sub, "a.z"},
      {dir_ + "/plain/a.z", plain, "a.z"},
      {dir_ + "/plain//a.z", plain, "a.z"},
      {dir_ + "/sub/deeper/a.z", "", dir_ + "/sub/deeper/a.z"}, // not listed
      {dir_ + "/subx/a.z", "", dir_ + "/subx/a.z"},
      {dir_ + "/su/a.z", "", dir_ + "/su/a.z"},
      {dir_ + "/sub/./a.z", "", dir_ + "/sub/./a.z"}, // the same folder, other text
      {dir_ + "/sub", top, "sub"},                    // the folder, an entry of its parent
      {dir_ + "/sub/", "", dir_ + "/sub/"},           // no name
      {dir_ + "/sub/.", "", dir_ + "/sub/."},
      {dir_ + "/sub/..", "", dir_ + "/sub/.."},
      {"a.z", "", "a.z"}, // the current directory is not listed
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const char* name = nullptr;
    EXPECT_EQ(folderOf(c.path.c_str(), &name), c.folder) << c.path;
    EXPECT_EQ(std::string(name), c.name) << c.path;
    // The name is the tail of the path itself.
    EXPECT_EQ(name, c.path.c_str() + c.path.size() - c.name.size()) << c.path;
  }
  // Closed listings are no longer searched, whatever the order they close in.
  FindClose(inner);
  const char* name;
  EXPECT_EQ(folderOf((dir_ + "/sub/a.z").c_str(), &name), "");
  EXPECT_EQ(folderOf((dir_ + "/plain/a.z").c_str(), &name), plain);
  FindClose(outer);
  EXPECT_EQ(folderOf((dir_ + "/a.z").c_str(), &name), "");
  EXPECT_EQ(folderOf((dir_ + "/plain/a.z").c_str(), &name), plain);
  FindClose(typed);
  EXPECT_EQ(folderOf((dir_ + "/plain/a.z").c_str(), &name), "");
}

TEST_F(ListedFolder, RelativeToTheCurrentDirectory) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  HANDLE dot = open("./*");
  HANDLE sub = open("./sub//*");
  HANDLE bare = open("*"); // no directory part: the current directory
  const char* name;
  std::string top = identityOf("."), below = identityOf("sub");
  std::string dotA = folderOf("./a.z", &name), subA = folderOf("./sub/a.z", &name),
              bareA = folderOf("a.z", &name), plainSubA = folderOf("sub/a.z", &name),
              doubleDotA = folderOf("././a.z", &name);
  FindClose(bare);
  FindClose(sub);
  FindClose(dot);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(dotA, top);
  EXPECT_EQ(subA, below);
  EXPECT_EQ(bareA, top);
  EXPECT_EQ(plainSubA, ""); // the same folder under other text: used whole
  EXPECT_EQ(doubleDotA, "");
}

// A folder renamed while it is listed: its entries are still found, opened
// and written in the folder that was listed, never at the old path's new
// occupant.
TEST_F(ListedFolder, AFolderRenamedWhileListedIsStillTheOneWorkedIn) {
  ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
  touch("a/x.z");
  HANDLE listing = open(path("a") + "//*");
  ASSERT_EQ(rename(path("a").c_str(), path("b").c_str()), 0);
  ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0); // a new folder under the old name
  InputFile input;
  EXPECT_TRUE(openInput(path("a/x.z").c_str(), &input));
  closeInput(&input);
  OutputFile output;
  ASSERT_TRUE(createOutput(path("a/x.z.extracted").c_str(), &output));
  EXPECT_TRUE(finishOutput(&output, "data", 4, input, false));
  // Opened through the listing, the name is found in the folder listed.
  auto found = [this](const char* rel) {
    InputFile file;
    bool there = openInput(path(rel).c_str(), &file);
    if (there)
      closeInput(&file);
    return there;
  };
  EXPECT_TRUE(found("a/x.z.extracted"));
  FindClose(listing);
  EXPECT_EQ(access(path("b/x.z.extracted").c_str(), F_OK), 0);
  EXPECT_NE(access(path("a/x.z.extracted").c_str(), F_OK), 0);
  // Closed, the path is used whole again.
  EXPECT_FALSE(found("a/x.z.extracted"));
}

TEST(SplitPath, DirectoryPartEndsAtTheLastSeparator) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {{"in/", "in/"}, {"in/sub/", "in/sub/"}, {"/", "/"}, {"//", "//"},
               {"in", ""},     {"in/a.z", "in/"},      {"", ""},   {"/abs/x/", "/abs/x/"}};
  for (const Case& c : cases) {
    char drive[3] = {'x', 'x', 'x'};
    char dir[MAX_PATH];
    _splitpath(c.path, drive, dir, nullptr, nullptr);
    EXPECT_STREQ(drive, "") << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
  }
}

using Removal = TempDir;

TEST_F(Removal, RefusesDirectoriesAndReadOnlyFilesLikeWindows) {
  touch("writable", 0644);
  touch("readonly", 0444);
  touch("groupwrite", 0464); // owner write bit clear: read-only
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("readonly", path("link").c_str()), 0);
  EXPECT_TRUE(removeFile(path("writable").c_str()));
  EXPECT_FALSE(removeFile(path("readonly").c_str()));
  EXPECT_FALSE(removeFile(path("groupwrite").c_str()));
  EXPECT_FALSE(removeFile(path("dir").c_str()));
  EXPECT_FALSE(removeFile(path("missing").c_str()));
  EXPECT_TRUE(removeFile(path("link").c_str())); // the link goes, its target stays
  EXPECT_EQ(access(path("readonly").c_str(), F_OK), 0);
  EXPECT_EQ(access(path("dir").c_str(), F_OK), 0);
}

TEST(CurrentDirectory, ARootGetsASecondSeparator) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  memset(&runSettings, 0, sizeof runSettings);
  char program[] = "quarvel";
  char* argv[] = {program};
  bool accepted = parseArguments(1, argv);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_TRUE(accepted);
  EXPECT_STREQ(runSettings.currentDirectory, "//");
  EXPECT_STREQ(runSettings.searchRoot, "//");
}

} // namespace

#endif
