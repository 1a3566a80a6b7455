#include "platform/platform.h"

#include "driver/settings.h"

#include <gtest/gtest.h>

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
  memset(&runSettings, 0, sizeof runSettings);
  std::vector<char*> argv;
  std::string program = "quarvel";
  argv.push_back(&program[0]);
  for (std::string& a : arguments)
    argv.push_back(&a[0]);
  bool accepted = parseArguments(static_cast<int>(argv.size()), argv.data());
  return {accepted, runSettings.searchRoot, runSettings.filePattern, runSettings.replaceOriginals};
}

std::string currentDirectoryWithSeparator() {
  char buffer[MAX_PATH];
  DWORD length = GetCurrentDirectoryA(MAX_PATH, buffer);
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
      // Containing the switch is enough, and such an argument is never positional.
      {{"--replace=no", "dl"}, "dl", "*.*", true},
      {{"a--replace", "dl"}, "dl", "*.*", true},
      // The switch is case-sensitive: anything else is positional, -h too.
      {{"--Replace"}, "--Replace", "*.*", false},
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

TEST(ParseArguments, ArgumentsThatDoNotFitAreRefused) {
  EXPECT_TRUE(parse({std::string(259, 'd')}).accepted);
  EXPECT_FALSE(parse({std::string(260, 'd')}).accepted);
  EXPECT_TRUE(parse({"dl", std::string(259, 'p')}).accepted);
  EXPECT_FALSE(parse({"dl", std::string(260, 'p')}).accepted);
  // Neither the switch nor a surplus argument is copied anywhere.
  EXPECT_TRUE(parse({"dl", "*.z", std::string(300, 'x')}).accepted);
  EXPECT_TRUE(parse({"--replace" + std::string(300, 'x')}).accepted);
}

} // namespace
