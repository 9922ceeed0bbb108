/*
 * Tests strict Base64 decoding against a table of accepted and rejected texts plus a full byte
 * round trip. Also tests atomic file replacement: the new content, owner-only rights, no temporary
 * file left behind, and an error text that carries the OS error number when the folder is missing.
 */
#include "data_files.h"

#include <gtest/gtest.h>

#include "service_test_env.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

TEST(StrictBase64, AcceptsOnlyCanonicalPaddedText) {
  // A want of none means the text must be rejected. The rejected cases cover missing or misplaced
  // padding, nonzero unused bits, characters outside the standard alphabet, and whitespace,
  // including a trailing newline.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QUJ", std::nullopt},  // padding missing
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"QR==", std::nullopt},  // unused bits set
      {"QUJ=", std::nullopt},
      {"Q===", std::nullopt},
      {"=QQQ", std::nullopt},
      {"QQ==QQ==", std::nullopt},  // padding inside
      {"QQ=A", std::nullopt},
      {"QU-_", std::nullopt},  // URL-safe alphabet
      {"QU I", std::nullopt},
      {"QUJD\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decode_base64_strict(text), want) << text;
  // Every byte value from 0 to 255 must survive an encode followed by a strict decode.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  EXPECT_EQ(decode_base64_strict(base64_encode(all)), all);
}

TEST(AtomicWrite, ReplacesTheWholeFileWithOwnerOnlyRights) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "config.json";
  // The earlier content is longer than the new one, so a write that only overwrote in place would
  // leave its tail behind.
  testing::write_file(target, "a much longer previous content");
  ASSERT_TRUE(write_file_atomic(target, "new").ok());
  EXPECT_EQ(testing::read_file(target), "new");
  // The rights must be exactly owner read and write, with no group or other bits.
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  // A target under folders that do not exist must fail, and its error text must name OS error 2,
  // the missing-file error.
  Result<void> missing = write_file_atomic(dir.path() / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace rvpn
