/*
 * Checks wildcardMatch and listingOrder on literal strings alone, with no directory read: matching
 * against a table of expected answers and one costly pattern, ordering by comparing the names of a
 * sorted list pairwise.
 */
#include "platform/platform.h"

#include "platform/wildcard.h"

#include <gtest/gtest.h>

namespace {

// A missing dot may still satisfy a pattern's ".*": "a.*" takes "a", yet "*.txt" refuses "nodot".
TEST(Wildcard, MatchesLikeTheWindowsSearch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "a.z", true},
      {"*.*", "nodot", true},
      {"*.*", ".", true},
      {"*.*", "..", true},
      {"*.*", ".cache", true},
      {"*", "anything.at.all", true},
      {"*.z", "a.z", true},
      {"*.z", "A.Z", true},
      {"*.Z", "a.z", true},
      {"*.z", "a.zz", false},
      {"*.z", "z", false},
      {"*.z", ".", false},
      {"*.z", "..", false},
      {"?.z", "a.z", true},
      {"?.z", "ab.z", false},
      {"?.z", ".z", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyca", false},
      {"a.*", "a", true},
      {"a.*", "a.txt", true},
      {"a.*", "ab", false},
      {"*.txt", "nodot", false},
      {"data", "DATA", true},
      {"data", "data2", false},
      {"", "", true},
      {"", "a", false},
      {"**", "", true},
      {"\xe9*", "\xe9t\xe9", true},
      {"\xe9*", "\xc9t\xe9", false}, // only ASCII letters fold
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(Wildcard, HostilePatternsStayCheap) {
  std::string name(255, 'a');
  std::string pattern;
  for (int i = 0; i < 100; ++i)
    pattern += "*a";
  // The name has no b, so the match must fail; plain backtracking would first try a huge number of
  // ways to place the stars.
  pattern += "b";
  EXPECT_FALSE(wildcardMatch(pattern.c_str(), name.c_str()));
}

TEST(Wildcard, ListingOrderPutsDotsFirstThenBytes) {
  // Keep this strictly ascending, without duplicates: positions are the expected answers. The last
  // entry needs unsigned bytes, since 0xC3 as a negative char would sort before "a".
  const char* sorted[] = {".", "..", "10", "9", "B2", "C", "Zed", "_x", "a", "b", "\xc3\xa4"};
  const size_t count = sizeof sorted / sizeof sorted[0];
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < count; ++j) {
      int order = listingOrder(sorted[i], sorted[j]);
      EXPECT_EQ(order < 0, i < j) << sorted[i] << " vs " << sorted[j];
      EXPECT_EQ(order == 0, i == j) << sorted[i] << " vs " << sorted[j];
    }
}

} // namespace
