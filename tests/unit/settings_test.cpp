#include "platform/platform.h"

#include "driver/settings.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  bool accepted;
  std::string root, pattern;
  bool replace;
};

Parsed parse(std::vector<std::string> arguments) {
  runSettings = RunSettings();
  std::vector<char*> argv;
  std::string program = "quarvel";
  argv.push_back(&program[0]);
  for (std::string& a : arguments)
    argv.push_back(&a[0]);
  bool accepted = parseArguments(static_cast<int>(argv.size()), argv.data());
  return {accepted, runSettings.searchRoot, runSettings.filePattern, runSettings.replaceOriginals};
}

std::string currentDirectoryWithSeparator() {
  char buffer[4096];
  DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
  EXPECT_GT(length, 0u);
  return std::string(buffer) + QV_SEP;
}

TEST(ParseArguments, PositionalArgumentsAndTheSwitch) {
  const std::string cwd = currentDirectoryWithSeparator();
  struct Case {
    std::vector<std::string> arguments;
    std::string root, pattern;
    bool replace;
  } cases[] = {
      {{}, cwd, "*.*", false},
      {{"dl"}, "dl", "*.*", false},
      {{"--replace", "dl", "*.z"}, "dl", "*.z", true},
      {{"dl", "--replace", "*.z"}, "dl", "*.z", true},
      {{"dl", "*.z", "--replace"}, "dl", "*.z", true},
      {{"--replace", "dl", "--replace", "*.z"}, "dl", "*.z", true},
      // Only the switch itself is the switch: a folder name holding its
      // text is a folder name.
      {{"site--replaced/"}, "site--replaced/", "*.*", false},
      {{"a--replace", "dl"}, "a--replace", "dl", false},
      // After "--" every argument is positional.
      {{"--", "--odd/", "--replace"}, "--odd/", "--replace", false},
      {{"--replace", "--", "--odd/"}, "--odd/", "*.*", true},
      // A single dash is no switch of quarvel's: positional, -h too.
      {{"-h", "dl"}, "-h", "dl", false},
      // An empty argument fills nothing.
      {{"", "dl"}, "dl", "*.*", false},
      {{"dl", "", "*.z"}, "dl", "*.z", false},
      // Surplus positional arguments are ignored.
      {{"dl", "*.z", "more", "and more"}, "dl", "*.z", false},
      {{"--replace"}, cwd, "*.*", true},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.arguments);
    SCOPED_TRACE(c.root + " " + c.pattern);
    EXPECT_TRUE(p.accepted);
    EXPECT_EQ(p.root, c.root);
    EXPECT_EQ(p.pattern, c.pattern);
    EXPECT_EQ(p.replace, c.replace);
  }
}

// An option quarvel does not have is refused: taken for a folder, it would
// search the wrong place; taken for the switch it resembles, it would
// replace where it was not asked to.
TEST(ParseArguments, UnknownOptionsAreRefused) {
  for (const char* option : {"--Replace", "--replace=no", "--rep", "--dry-run", "--"}) {
    SCOPED_TRACE(option);
    Parsed p = parse({option, "dl"});
    EXPECT_EQ(p.accepted, std::string(option) == "--");
  }
}

void setWorkers(const char* value) {
#ifdef _WIN32
  _putenv_s("QUARVEL_WORKERS", value == nullptr ? "" : value);
#else
  if (value == nullptr)
    unsetenv("QUARVEL_WORKERS");
  else
    setenv("QUARVEL_WORKERS", value, 1);
#endif
}

// QUARVEL_WORKERS is a whole number of threads from 0 to 256, or the run is
// refused: "-1" once meant 256 threads, and "four" nothing at all.
TEST(ParseArguments, WorkerCountFromTheEnvironment) {
  struct Case {
    const char* setting;
    bool accepted;
    int workers;
  } cases[] = {
      {nullptr, true, -1}, {"", true, -1},     {"0", true, 0},         {"3", true, 3},
      {"256", true, 256},  {"0016", true, 16}, {"257", false, -1},     {"-1", false, -1},
      {"four", false, -1}, {" 4", false, -1},  {"4 ", false, -1},      {"+4", false, -1},
      {"1e3", false, -1},  {"99999999999999999999", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "(not set)" : c.setting);
    setWorkers(c.setting);
    Parsed p = parse({"dl"});
    EXPECT_EQ(p.accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(runSettings.workers, c.workers);
    }
  }
  setWorkers(nullptr);
}

TEST(ParseArguments, ArgumentsOfAnyLengthAreTakenAsTyped) {
  std::string root(5000, 'd'), pattern(300, 'p');
  Parsed p = parse({root, pattern});
  EXPECT_TRUE(p.accepted);
  EXPECT_EQ(p.root, root);
  EXPECT_EQ(p.pattern, pattern);
}

} // namespace
