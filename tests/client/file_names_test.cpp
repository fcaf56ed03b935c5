/*
 * Checks how a file name sent from elsewhere becomes one to save under, comparing tables and
 * measured lengths with exact results. Cleaning keeps the last path component, drops forbidden
 * characters and falls back to File, while safe_file_name, tested last, leaves slashes in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/files/limits.hpp"
#include "client/files/names.hpp"

namespace qm::files {
namespace {

TEST(FileNames, CleanedAsSaved) {
  // The case with an embedded NUL passes its length, 12, because a string built from the bare
  // literal would end after "nul".
  const struct {
    std::string sent;
    std::string saved;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"a\\b.txt", "b.txt"},
      {"/etc/passwd", "passwd"},
      {"..", "File"},
      {"../..", "File"},
      {"dir/", "File"},
      {"con.txt", "File con.txt"},
      {"COM1.log", "File COM1.log"},
      {"COMA.txt", "File COMA.txt"},
      {"lpt9", "File lpt9"},
      {"console.txt", "console.txt"},
      {"CO.txt", "CO.txt"},
      {"...hidden", "hidden"},
      {"name. ", "name"},
      {"", "File"},
      {"a:b?.txt", "ab.txt"},
      {".bashrc", "bashrc"},
      {"  spaced  .txt  ", "spaced  .txt"},
      {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
      {"tab\there\n.txt", "tabhere.txt"},
      {"c1\xC2\x85\xC2\x9F.txt", "c1.txt"},  // U+0085 and U+009F are control characters
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {"<>|\"*?", "File"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_file_name(c.sent), c.saved) << "sent: " << c.sent;
  }
}

TEST(FileNames, LongNamesKeepTheirExtension) {
  const std::string long_txt = std::string(296, 'a') + ".txt";
  const std::string cleaned = clean_file_name(long_txt);
  EXPECT_EQ(cleaned.size(), MAX_NAME_BYTES);
  // 176 letters and the 4 bytes of ".txt" make 180, so the stem is cut and the extension survives.
  EXPECT_EQ(cleaned, std::string(176, 'a') + ".txt");

  // A longer tail loses its end until it is short enough to be kept as an extension.
  const std::string long_tail = std::string(200, 'b') + "." + std::string(25, 'c');
  // 226 bytes go in; 161 + 1 + 18 = 180 come out.
  EXPECT_EQ(clean_file_name(long_tail), std::string(161, 'b') + "." + std::string(18, 'c'));

  // Shortening never splits a character: 100 two-byte characters are 200 bytes.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(clean_file_name(wide + ".txt"), [] {
    std::string kept;
    // 88 characters of two bytes fill the same 176 bytes.
    for (int i = 0; i < 88; ++i) kept += "\xC3\xA9";
    return kept + ".txt";
  }());
}

TEST(FileNames, SafeNameDropsOnlyForbiddenCharacters) {
  // The literal is split because "\x7Fd" would be read as one hex escape.
  EXPECT_EQ(safe_file_name("a/b\\c <x>:\"|?*\x7F"
                           "d"),
            "a/b\\c xd");
}

}  // namespace
}  // namespace qm::files
