#include <gtest/gtest.h>
#include <kalvo/version.h>

#include <regex>
#include <string>

TEST(Version, SamePointerAndTextOnEveryCall) {
  const char *first = getKalvoLibraryInfo();
  const char *second = getKalvoLibraryInfo();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, second);
}

TEST(Version, HasReleaseNumberAndRevision) {
  const std::string text = getKalvoLibraryInfo();
  EXPECT_TRUE(std::regex_match(text, std::regex("v[0-9]+\\.[0-9]+\\.[0-9]+_[0-9a-f]{7}")))
      << text;
}
