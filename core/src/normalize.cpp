#include "normalize.h"

#include <algorithm>
#include <memory>

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "text.h"
#include "unicode_text.h"

namespace rvpn {
namespace {

std::string to_upper_full(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool only_domain_characters(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || (c != '-' && c != '.' && !is_unicode_alphanumeric(static_cast<char32_t>(c)))) return false;
  }
  return true;
}

// UTS #46 ToASCII as the web's URL rules use it (non-strict domain-to-ASCII): non-transitional,
// CheckBidi and CheckJoiners on, no STD3 rules, and the hyphen and DNS length errors ignored.
// The IDNA object is immutable after creation, so one instance serves every thread.
std::optional<std::string> domain_to_ascii(std::string_view s) {
  static const std::unique_ptr<const icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<const icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  if (!idna) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, info, status);
  if (U_FAILURE(status) || (info.getErrors() & ~kIgnored) != 0 || out.empty()) return std::nullopt;
  // Without the STD3 rules the mapping can turn a letter-like character into a space, a bracket or a
  // comma (U+2474 becomes "(1)"); such a result is no host name.
  const bool host_bytes = std::all_of(out.begin(), out.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!host_bytes) return std::nullopt;
  return out;
}

// A Linux program is an executable file whatever its name, and such files rarely carry a file-type
// extension: a name that ends in one ("notes.txt", "run.sh", "App.lnk": a dot after the first
// character followed by letters only, in any script) names a document or a script, not a program
// the core can match. The name must also be a possible file name: at most 255 bytes, not "." or
// "..", and no control character.
bool is_linux_program_name(std::string_view s) {
  constexpr std::size_t kNameMax = 255;
  if (s.empty() || s.size() > kNameMax || s == "." || s == "..") return false;
  const bool control = std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
  if (control) return false;
  const std::size_t dot = s.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return true;
  const std::vector<char32_t> ext = chars_of_str(s.substr(dot + 1));
  return !std::all_of(ext.begin(), ext.end(),
                      [](char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; });
}

void strip_prefix_once(std::string& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
}

}  // namespace

std::optional<std::string> normalize_domain(std::string_view entry) {
  std::string s = to_lower_unicode(trim_unicode_space(entry));
  strip_prefix_once(s, "https://");
  strip_prefix_once(s, "http://");
  s.resize(std::min(s.size(), s.find_first_of("/?#")));
  s.resize(std::min(s.size(), s.find(':')));
  while (s.starts_with("*.")) s.erase(0, 2);
  const std::size_t first = s.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of('.') - first + 1);
  if (s.find('.') == std::string::npos) return std::nullopt;
  if (!only_domain_characters(s)) return std::nullopt;
  return domain_to_ascii(s);
}

bool has_exe_extension(std::string_view name) {
  return to_lower_unicode(name).ends_with(".exe");
}

std::optional<std::string> normalize_app_name(std::string_view entry) {
  std::string_view s = trim_unicode_space(entry);
  const std::size_t slash = s.find_last_of("\\/");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  s = trim_unicode_space(s);
  if (has_exe_extension(s)) {
    if (s.size() <= 4) return std::nullopt;
    return std::string(s);
  }
  if (!is_linux_program_name(s)) return std::nullopt;
  return std::string(s);
}

bool is_lte_server_name(std::string_view name) {
  return to_upper_full(name).find("LTE") != std::string::npos;
}

bool is_placeholder_server(const Server& server) {
  if (server.port < 2) return true;
  // Compared as views, so the length decides first: a real host's text, held on the heap, is not
  // read at all, which keeps a pass over 100,000 servers from visiting each server's heap block.
  const std::string_view h = server.host;
  return h == "::" || h == "127.0.0.1" || h == "localhost" || h == "0.0.0.0";
}

std::string flag_to_country(const std::vector<char32_t>& chars) {
  constexpr std::int64_t kShift = 0x1F1E6 - 'A';  // 127397
  std::string out;
  for (char32_t c : chars) {
    const std::int64_t v = static_cast<std::int64_t>(c) - kShift;
    if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
      out += '?';
    } else {
      append_utf8(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

std::vector<char32_t> chars_of_str(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  const auto* p = reinterpret_cast<const uint8_t*>(valid.data());
  const auto n = static_cast<int32_t>(valid.size());
  std::vector<char32_t> out;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT_UNSAFE(p, i, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string string_from_chars(const std::vector<char32_t>& chars) {
  std::string out;
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::string xhttp_network() {
  return "xhttp";
}

}  // namespace rvpn
