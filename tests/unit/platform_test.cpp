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
    std::string searchPath = dir_ + "//" + pattern;
    HANDLE handle = FindFirstFileA(searchPath.c_str(), &data);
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
// Links are listed as links; what each points at is asked at its turn.
TEST_F(Listing, SortedSnapshotWithLinksToBeLookedAtLater) {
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

  const DWORD link = FILE_ATTRIBUTE_REPARSE_POINT;
  std::vector<std::pair<std::string, DWORD>> expected = {
      {".", FILE_ATTRIBUTE_DIRECTORY},
      {"..", FILE_ATTRIBUTE_DIRECTORY},
      {"A.z", FILE_ATTRIBUTE_ARCHIVE},
      {"b.z", FILE_ATTRIBUTE_ARCHIVE},
      {"dangling", link},
      {"fifo", 0},
      {"linkdir", link},
      {"linkfile", link},
      {"selfloop", link},
      {"sock", 0},
      {"sub", FILE_ATTRIBUTE_DIRECTORY},
  };
  EXPECT_EQ(list("*.*"), expected);
  close(sock);

  const char* name;
  FolderHold folder = holdFolderOf(path("b.z").c_str(), &name);
  ASSERT_TRUE(folder);
  EXPECT_EQ(linkAttributes(*folder, "dangling"), 0u);
  EXPECT_EQ(linkAttributes(*folder, "selfloop"), 0u);
  EXPECT_EQ(linkAttributes(*folder, "linkdir"), FILE_ATTRIBUTE_DIRECTORY | link);
  EXPECT_EQ(linkAttributes(*folder, "linkfile"), FILE_ATTRIBUTE_ARCHIVE | link);

  std::vector<std::pair<std::string, DWORD>> zOnly = {{"A.z", FILE_ATTRIBUTE_ARCHIVE},
                                                      {"b.z", FILE_ATTRIBUTE_ARCHIVE}};
  EXPECT_EQ(list("*.Z"), zOnly);
  EXPECT_TRUE(list("*.nothing").empty());
}

TEST_F(Listing, EntriesCreatedAfterOpeningAreNotDelivered) {
  touch("a");
  touch("c");
  WIN32_FIND_DATAA data;
  std::string searchPath = dir_ + "/*";
  HANDLE handle = FindFirstFileA(searchPath.c_str(), &data);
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
  std::string searchPath = path("missing") + "/*.*";
  EXPECT_EQ(FindFirstFileA(searchPath.c_str(), &data), INVALID_HANDLE_VALUE);
  touch("file");
  searchPath = path("file") + "/*.*";
  EXPECT_EQ(FindFirstFileA(searchPath.c_str(), &data), INVALID_HANDLE_VALUE);
}

// The folder of the walk: each folder below the start directory is opened
// from the one above it, never by a path, and only when it is still the
// folder that was listed; every file operation acts on an entry of the
// innermost listing's folder, whatever has happened to the names above it.
class WalkFolder : public TempDir {
protected:
  // Lists `name` below the innermost listing `parent`, once that has
  // delivered it, as the walk would; INVALID_HANDLE_VALUE, with errno, when
  // it cannot be.
  HANDLE below(HANDLE parent, const std::string& folder, const std::string& name) {
    WIN32_FIND_DATAA data;
    for (;;) {
      if (FindNextFileA(parent, &data) != 1) {
        ADD_FAILURE() << name << " is not listed";
        return INVALID_HANDLE_VALUE;
      }
      if (name == data.cFileName)
        break;
    }
    return findFirstEntryBelow(parent, name.c_str(), (folder + "/" + name + "//*").c_str(), &data);
  }
  HANDLE start(const std::string& folder) {
    WIN32_FIND_DATAA data;
    HANDLE handle = findFirstEntry((folder + "//*").c_str(), &data);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << folder;
    return handle; // it has delivered "."
  }
  // Whether the entry `name` of the folder `listing` lists can be opened.
  static bool opens(HANDLE listing, const char* name) {
    FolderHold folder = holdFolder(listing);
    InputFile file;
    if (!folder || !openInput(*folder, name, Turn::atTurn, &file))
      return false;
    closeInput(&file);
    return true;
  }
  static size_t openDescriptors() {
    size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd)
      count += fcntl(fd, F_GETFD) != -1;
    return count;
  }
  void makeFile(const std::string& full) {
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
};

TEST_F(WalkFolder, ASubfolderIsSearchedOnlyWhenItIsTheFolderListed) {
  struct Case {
    const char* what;
    const char* replacement; // what takes the name "s": "" nothing
    int error;               // 0: listed
  } cases[] = {
      {"unchanged", nullptr, 0},
      {"a link to another folder", "link", ESTALE},
      {"another folder", "other", ESTALE},
      {"a file", "other/f", ESTALE},
      {"gone", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string d = path(c.what);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/other").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/s").c_str(), 0755), 0);
    makeFile(d + "/other/f");
    HANDLE top = start(d);
    if (c.replacement != nullptr) {
      ASSERT_EQ(rename((d + "/s").c_str(), (d + "/s.real").c_str()), 0);
      std::string replacement = c.replacement;
      if (replacement == "link") {
        ASSERT_EQ(symlink((d + "/other").c_str(), (d + "/s").c_str()), 0);
      } else if (!replacement.empty()) {
        ASSERT_EQ(rename((d + "/" + replacement).c_str(), (d + "/s").c_str()), 0);
      }
    }
    errno = 0;
    HANDLE sub = below(top, d, "s");
    if (c.error == 0) {
      EXPECT_NE(sub, INVALID_HANDLE_VALUE);
      FindClose(sub);
    } else {
      EXPECT_EQ(sub, INVALID_HANDLE_VALUE);
      EXPECT_EQ(errno, c.error);
    }
    FindClose(top);
  }
}

// A folder renamed while it is listed (and a link under its old name): its
// entries are still found, opened, written and deleted in the folder that
// was listed, never where the old path leads now.
TEST_F(WalkFolder, AFolderRenamedWhileListedIsStillTheOneWorkedIn) {
  ASSERT_EQ(mkdir(path("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
  touch("a/x.z");
  touch("elsewhere/x.z");
  HANDLE top = start(dir_);
  HANDLE listing = below(top, dir_, "a");
  ASSERT_NE(listing, INVALID_HANDLE_VALUE);
  ASSERT_EQ(rename(path("a").c_str(), path("b").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", path("a").c_str()), 0);
  FolderHold folder = holdFolder(listing);
  ASSERT_TRUE(folder);
  InputFile input;
  EXPECT_TRUE(openInput(*folder, "x.z", Turn::atTurn, &input));
  closeInput(&input);
  OutputFile output;
  ASSERT_TRUE(createOutput(*folder, "x.z.extracted", input, &output));
  EXPECT_TRUE(finishOutput(&output, "data", 4, input, false));
  EXPECT_TRUE(nameOutput(*folder, "x.z.extracted", &output));
  EXPECT_TRUE(opens(listing, "x.z.extracted"));
  EXPECT_TRUE(removeFile(*folder, "x.z"));
  folder.reset();
  FindClose(listing);
  FindClose(top);
  EXPECT_EQ(access(path("b/x.z.extracted").c_str(), F_OK), 0);
  EXPECT_NE(access(path("b/x.z").c_str(), F_OK), 0);
  EXPECT_EQ(access(path("elsewhere/x.z").c_str(), F_OK), 0);
  EXPECT_NE(access(path("elsewhere/x.z.extracted").c_str(), F_OK), 0);
}

// Deeper than the folders the walk keeps open: the descriptors held stay
// few, and each folder is reached again on the way back, as the very folder
// that was listed, even when a folder above it was renamed meanwhile. One
// that cannot be reached again ends its listing.
TEST_F(WalkFolder, DepthCostsNoDescriptorsAndFoldersAreReachedAgain) {
  const int depth = 60;
  std::vector<std::string> folders = {dir_}; // folders[i]: the folder at depth i
  for (int i = 1; i <= depth; ++i) {
    folders.push_back(folders.back() + "/d");
    ASSERT_EQ(mkdir(folders.back().c_str(), 0755), 0);
    makeFile(folders.back() + "/f");
  }
  size_t before = openDescriptors();
  std::vector<HANDLE> levels = {start(dir_)};
  for (int i = 1; i <= depth; ++i) {
    levels.push_back(below(levels.back(), folders[i - 1], "d"));
    ASSERT_NE(levels.back(), INVALID_HANDLE_VALUE) << i;
  }
  EXPECT_LE(openDescriptors(), before + 16);
  // A folder far above is renamed: the walk still comes back through it,
  // and finds each folder's own entries.
  ASSERT_EQ(rename(folders[10].c_str(), (folders[9] + "/moved").c_str()), 0);
  for (int i = depth; i > 0; --i) {
    EXPECT_TRUE(opens(levels.back(), "f")) << i;
    FindClose(levels.back());
    levels.pop_back();
  }
  FindClose(levels.back());
  levels.pop_back();
  EXPECT_EQ(openDescriptors(), before);
  ASSERT_EQ(rename((folders[9] + "/moved").c_str(), folders[10].c_str()), 0);

  // Down again. The folder below a released one is moved away, so that its
  // ".." leads elsewhere, and a folder above is replaced by a link: the
  // released folder cannot be reached again, and its listing ends there.
  levels = {start(dir_)};
  for (int i = 1; i <= 30; ++i) {
    levels.push_back(below(levels.back(), folders[i - 1], "d"));
    ASSERT_NE(levels.back(), INVALID_HANDLE_VALUE) << i;
  }
  ASSERT_EQ(rename(folders[16].c_str(), (dir_ + "/away").c_str()), 0);
  ASSERT_EQ(rename(folders[5].c_str(), (dir_ + "/five").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/five").c_str(), folders[5].c_str()), 0);
  while (levels.size() > 16) {
    FindClose(levels.back());
    levels.pop_back();
  }
  WIN32_FIND_DATAA data;
  errno = 0;
  EXPECT_EQ(findNextEntry(levels.back(), &data), 0);
  EXPECT_EQ(errno, ESTALE);
  while (!levels.empty()) {
    FindClose(levels.back());
    levels.pop_back();
  }
  EXPECT_EQ(openDescriptors(), before);
}

using Removal = TempDir;

TEST_F(Removal, RefusesDirectoriesAndReadOnlyFilesLikeWindows) {
  touch("writable", 0644);
  touch("readonly", 0444);
  touch("groupwrite", 0464); // owner write bit clear: read-only
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("readonly", path("link").c_str()), 0);
  const char* name;
  FolderHold folder = holdFolderOf(path("writable").c_str(), &name);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(removeFile(*folder, "writable"));
  EXPECT_FALSE(removeFile(*folder, "readonly"));
  EXPECT_FALSE(removeFile(*folder, "groupwrite"));
  EXPECT_FALSE(removeFile(*folder, "dir"));
  EXPECT_FALSE(removeFile(*folder, "missing"));
  EXPECT_TRUE(removeFile(*folder, "link")); // the link goes, its target stays
  EXPECT_EQ(access(path("readonly").c_str(), F_OK), 0);
  EXPECT_EQ(access(path("dir").c_str(), F_OK), 0);
}

TEST(CurrentDirectory, ARootGetsASecondSeparator) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  runSettings = RunSettings();
  char program[] = "quarvel";
  char* argv[] = {program};
  bool accepted = parseArguments(1, argv);
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_TRUE(accepted);
  EXPECT_EQ(runSettings.currentDirectory, "//");
  EXPECT_EQ(runSettings.searchRoot, "//");
}

} // namespace

#endif
