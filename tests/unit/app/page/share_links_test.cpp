/*
 * Tests the QR symbol encoder, its SVG rendering, the share answer that pairs a link with its QR
 * code, and the link helpers. The SVG tests read the rendered markup back with regexes (`svg_size`
 * and a path pattern) to check the side, module size and the shape of the single path. One test
 * writes the SVG to a temporary file and runs an external decoder on it to prove the code reads
 * back to the exact link. The link tests run string tables through `is_admitted_link`, and a
 * recording opener lambda through `open_external_link`.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "page/links.h"
#include "page/qr_svg.h"
#include "page/share.h"

namespace rvpn {
namespace {

namespace fs = std::filesystem;

// The side of the image and the module size, read from the SVG.
struct SvgSize {
  // Taken from the `width` attribute; stays 0 when the header pattern does not match.
  int side = 0;
  // The `h` run of the first path rectangle, which is one module wide.
  int unit = 0;
};

// Only the width group of the header match is kept. The unit comes from the first "M x y h N v" in
// the path. A field whose pattern finds nothing stays 0, so a malformed document fails the
// comparisons instead of throwing.
SvgSize svg_size(const std::string& svg) {
  std::smatch m;
  SvgSize out;
  if (std::regex_search(svg, m,
                        std::regex("width=\"(\\d+)\" height=\"(\\d+)\" viewBox=\"0 0 (\\d+) (\\d+)\"")))
    out.side = std::stoi(m[1]);
  if (std::regex_search(svg, m, std::regex("M\\d+ \\d+h(\\d+)v"))) out.unit = std::stoi(m[1]);
  return out;
}

// The side is (modules + 8) × unit, for a quiet zone of 4 modules on each side: (21+8)×8 = 232,
// (29+8)×6 = 222 and (37+8)×5 = 225. Modules follow 17 + 4 × version, so these sizes are versions
// 1, 3 and 5.
TEST(QrSvg, ModuleSizeAndSideFollowTheSymbolVersion) {
  struct Case {
    std::size_t bytes;  // lower-case letters: byte mode at level M
    int modules;
    int unit;
    int side;
  };
  for (const Case& c : {Case{10, 21, 8, 232}, Case{40, 29, 6, 222}, Case{80, 37, 5, 225}}) {
    auto symbol = encode_qr(std::string(c.bytes, 'q'));
    ASSERT_TRUE(symbol.ok()) << symbol.error();
    EXPECT_EQ(symbol->size, c.modules) << c.bytes;
    const std::string svg = qr_to_svg(*symbol);
    const SvgSize size = svg_size(svg);
    EXPECT_EQ(size.side, c.side) << c.bytes;
    EXPECT_EQ(size.unit, c.unit) << c.bytes;
  }
}

TEST(QrSvg, DocumentIsOnePathOfSquaresInRowOrderInsideTheQuietZone) {
  auto symbol = encode_qr("https://sub.example.org/s/abc");
  ASSERT_TRUE(symbol.ok());
  const std::string svg = qr_to_svg(*symbol);
  const SvgSize size = svg_size(svg);
  EXPECT_TRUE(
      svg.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                      "version=\"1.1\" width=\""));
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" +
                     std::to_string(size.side) + "\" height=\"" + std::to_string(size.side) +
                     "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"M"),
            std::string::npos);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  EXPECT_EQ(svg.find('\n'), std::string::npos);

  // Every rectangle is "M{x} {y}h{u}v{u}H{x}V{y}", row-major, none inside the quiet zone.
  const std::string d = svg.substr(svg.find(" d=\"") + 4, svg.rfind("\"/>") - svg.find(" d=\"") - 4);
  const std::regex rect("M(\\d+) (\\d+)h(\\d+)v(\\d+)H(\\d+)V(\\d+)");
  std::size_t dark = 0;
  std::size_t consumed = 0;
  long last = -1;
  for (auto it = std::sregex_iterator(d.begin(), d.end(), rect); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // The match must start exactly where the previous one ended, so the whole path data is
    // rectangles with nothing between them.
    ASSERT_EQ(static_cast<std::size_t>(m.position()), consumed) << "text between rectangles";
    consumed += m.length();
    const int x = std::stoi(m[1]), y = std::stoi(m[2]);
    EXPECT_EQ(std::stoi(m[3]), size.unit);
    EXPECT_EQ(std::stoi(m[4]), size.unit);
    EXPECT_EQ(std::stoi(m[5]), x);
    EXPECT_EQ(std::stoi(m[6]), y);
    // No dark module may fall in the 4-module quiet zone on the left or top.
    EXPECT_GE(x, 4 * size.unit);
    EXPECT_GE(y, 4 * size.unit);
    // The key y×100000+x must strictly increase, which proves row-major order and rules out
    // duplicate squares, given x stays below 100000.
    const long order = static_cast<long>(y) * 100000 + x;
    EXPECT_GT(order, last);
    last = order;
    ++dark;
  }
  // The last rectangle must end the data, so no trailing text is allowed.
  EXPECT_EQ(consumed, d.size());
  std::size_t expected = 0;
  for (bool b : symbol->dark) expected += b;
  // One rectangle per dark module: adjacent dark modules are never merged into longer runs.
  EXPECT_EQ(dark, expected);
}

TEST(QrSvg, LongestLinkFitsVersion40AndOneByteMoreIsTooLong) {
  // 2331 bytes is the byte-mode capacity at level M of version 40, whose side is 17 + 4×40 = 177
  // modules.
  auto fits = encode_qr(std::string(2331, 'q'));
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->size, 177);
  // `share_answer` reports the encoder's failure with its own prefix instead of producing a link
  // without a code.
  auto answer = share_answer(std::string(2332, 'q'));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "QR-код: data too long");
  // Digits pack tighter, but nothing holds a hundred thousand of them.
  auto digits = share_answer(std::string(100000, '7'));
  ASSERT_FALSE(digits.ok());
  EXPECT_EQ(digits.error(), "QR-код: data too long");
  // A NUL byte is data like any other.
  auto with_nul = encode_qr(std::string("a\0b", 3));
  ASSERT_TRUE(with_nul.ok()) << with_nul.error();
  EXPECT_EQ(with_nul->size, 21);
}

// Text with short digit runs: a split into numeric segments weighed for small versions costs more
// than bytes alone at large ones; the symbol must still be the smallest that holds the text.
std::string digit_runs(std::size_t bytes) {
  // Repeats the 7-byte pattern and cuts it to the exact length; for example, 10 bytes give
  // "z123456z12".
  std::string out;
  while (out.size() < bytes) out += "z123456";
  out.resize(bytes);
  return out;
}

TEST(QrSvg, MixedTextTakesTheSmallestVersionThatHoldsIt) {
  // Sizes in bytes and the side (in modules) of the smallest symbol at level M for them as bytes.
  for (const auto& [bytes, modules] : {std::pair{190u, 57}, std::pair{2320u, 177}, std::pair{2331u, 177}}) {
    auto symbol = encode_qr(digit_runs(bytes));
    ASSERT_TRUE(symbol.ok()) << bytes << ": " << symbol.error();
    // The limit is an upper bound: a mixed encoding may be smaller than bytes alone, but never
    // larger. For example, 190 bytes fit 57 modules (version 10).
    EXPECT_LE(symbol->size, modules) << bytes;
  }
}

// Reads the QR code in an SVG back with a decoder (zbarimg renders the SVG first).
std::string decode_svg(const std::string& svg) {
  std::string tmpl = (fs::temp_directory_path() / "rvpn-qr-XXXXXX").string();
  // `mkstemp` only reserves a unique name. The file is renamed with an .svg suffix so the decoder
  // treats it as SVG.
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) return "<no temp file>";
  ::close(fd);
  const std::string file = tmpl + ".svg";
  fs::rename(tmpl, file);
  std::ofstream(file, std::ios::binary) << svg;
  std::string out;
  // The path is single-quoted for the shell. `-Sdisable` followed by `-Sqrcode.enable` limits the
  // scan to QR codes, and `--raw` prints only the data. A failed `popen` leaves `out` empty.
  if (FILE* p = popen(("zbarimg -q --raw -Sdisable -Sqrcode.enable '" + file + "'").c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  fs::remove(file);
  // The decoder ends its output with a newline, which is not part of the link.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

TEST(ShareLink, QrCodeReadsBackToTheExactLink) {
  // Without the decoder on PATH, the test is skipped instead of failing.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  // These links cover query and fragment characters, an upper-case link with long digit runs, and
  // a 1200-byte mixed text. The decoded text must match each one byte for byte.
  for (const std::string& link :
       std::vector<std::string>{"https://sub.example.org/api/sub/AbC123?x=1&flag=ON#Frag-2",
                                "HTTPS://SUB.EXAMPLE.ORG/12345678901234567890/" + std::string(300, 'z'),
                                "https://sub.example.org/" + digit_runs(1200)}) {
    auto answer = share_answer(link);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["url"], link);
    // Checks that "qr" is the first key of the answer object.
    EXPECT_EQ(answer->begin().key(), "qr");
    EXPECT_EQ(decode_svg((*answer)["qr"].get<std::string>()), link);
  }
}

TEST(ShareLink, WithoutALinkAsksToWait) {
  auto answer = share_answer("");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Ссылка подписки ещё не загрузилась. Попробуйте через минуту.");
}

// Only lower-case http, https and tg schemes with a usable host are admitted. Links are rejected
// for an empty host, a bad port, spaces, control characters, invalid percent escapes, non-ASCII
// bytes, or a length over `kMaxLinkBytes` (the prefix plus `kMaxLinkBytes` letters already exceeds
// it).
TEST(Links, OnlyWellFormedWebAndTelegramLinksAreAdmitted) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://t.me/rorevoru_bot?start=abc", true},
      {"http://example.org", true},
      {"tg://resolve?domain=rorevoru_bot&start=abc", true},
      {"https://[2001:db8::1]:8443/path%20x", true},
      {"https://user@example.org:443/#frag", true},
      {"HTTPS://example.org", false},
      {"tg:/resolve", false},
      {"ftp://example.org/file", false},
      {"mailto:help@example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///path", false},
      {"https://example.org:80x/", false},
      {"https://exa mple.org", false},
      {"https://example.org/\n", false},
      {"https://example.org/%zz", false},
      {"https://example.org/\xd0\xb0", false},
      {"", false},
      {"https://example.org/" + std::string(kMaxLinkBytes, 'a'), false},
  };
  for (const auto& [url, admitted] : cases) EXPECT_EQ(is_admitted_link(url), admitted) << url;
}

TEST(Links, OpenerRunsOnlyForAdmittedLinksAndItsErrorIsPassedOn) {
  std::vector<std::string> opened;
  std::string failure;
  // The opener records each call. A non-empty `failure` makes it fail with exactly that text.
  LinkOpener opener = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    if (!failure.empty()) return Error{failure};
    return {};
  };
  EXPECT_TRUE(open_external_link(opener, "tg://resolve?domain=x").ok());
  // A refused link never reaches the opener, which is why `opened` at the end lacks the mailto
  // link.
  auto refused = open_external_link(opener, "mailto:a@b.c");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Недопустимая ссылка");
  failure = "No application is registered as handling this file";
  auto failed = open_external_link(opener, "https://example.org/");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), failure);
  EXPECT_EQ(opened, (std::vector<std::string>{"tg://resolve?domain=x", "https://example.org/"}));
}

// "da-rk!" becomes "dark", "Friends2&x=1" becomes "Friends2x1" and "подписка" becomes empty,
// because every non-ASCII letter is dropped. The token is appended after "#token=" unchanged, "/"
// and "+" included.
TEST(Links, MiniAppAddressKeepsOnlyAsciiLettersAndDigitsAndPutsTheTokenInTheFragment) {
  EXPECT_EQ(miniapp_address("https://o.example", "sub", "da-rk!", "tok/en+1"),
            "https://o.example/app/?desktop=1&tab=sub&theme=dark&v=0.1.1-alpha#token=tok/en+1");
  EXPECT_EQ(miniapp_address("https://o.example", "подписка", "light", ""),
            "https://o.example/app/?desktop=1&tab=&theme=light&v=0.1.1-alpha#token=");
  EXPECT_EQ(miniapp_address("https://o.example", "Friends2&x=1", "auto#", "t"),
            "https://o.example/app/?desktop=1&tab=Friends2x1&theme=auto&v=0.1.1-alpha#token=t");
}

}  // namespace
}  // namespace rvpn
