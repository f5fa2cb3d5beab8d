/*
 * Checks that repeated calls return the same non-null version string and that its text passes a
 * strict hand-written scan, which is itself tried on malformed and valid samples.
 */
#include <gtest/gtest.h>
#include <kalvo/version.h>

#include <cctype>
#include <string>

TEST(Version, SamePointerAndTextOnEveryCall) {
  const char *first = getKalvoLibraryInfo();
  const char *second = getKalvoLibraryInfo();
  // Two null pointers would pass both comparisons below, so null is ruled out first.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, second);
}

namespace {

// "v" major "." minor "." patch "_" and seven lower-case hexadecimal digits.
// (A plain scan: std::regex trips a false maybe-uninitialized warning in
// GCC 12 under the sanitizers.)
bool IsVersionText(const std::string &text) {
  size_t i = 0;
  if (text.empty() || text[i++] != 'v') return false;
  for (int part = 0; part < 3; ++part) {
    const size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // An empty number leaves i at start, so "v.2.3_abcdef0" fails at its first dot.
    if (i == start || i >= text.size() || text[i++] != (part < 2 ? '.' : '_')) return false;
  }
  // i is at most the size here, so the unsigned subtraction cannot wrap; "v1.2.3_abcdef01" leaves
  // 8 and fails.
  if (text.size() - i != 7) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i])) && (text[i] < 'a' || text[i] > 'f'))
      return false;
  return true;
}

}  // namespace

TEST(Version, HasReleaseNumberAndRevision) {
  const std::string text = getKalvoLibraryInfo();
  EXPECT_TRUE(IsVersionText(text)) << text;
  for (const char *bad : {"", "v1.2.3", "v1.2_abcdef0", "1.2.3_abcdef0", "v1.2.3_abcdefg",
                          "v1.2.3_ABCDEF0", "v1.2.3_abcdef01", "v.2.3_abcdef0"})
    EXPECT_FALSE(IsVersionText(bad)) << bad;
  EXPECT_TRUE(IsVersionText("v10.0.12_0123abc"));
}
