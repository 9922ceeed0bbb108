// The page's files, compiled into the program brotli-compressed, and their lookup by path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rvpn::shell {

struct PageAsset {
  std::string_view path;  // relative to the page's root, "/" separated: "index.html", "fonts/x.woff2"
  std::string_view mime;
  std::span<const unsigned char> brotli;
};

// Every file of the page, in path order (generated at build time).
const std::vector<PageAsset>& embedded_page();

// The asset at `path` in `assets`; none for an unknown path.
const PageAsset* find_asset(const std::vector<PageAsset>& assets, std::string_view path);

// Decompresses `data`; none when it is not valid brotli or would exceed `max_bytes`.
std::optional<std::string> brotli_decode(std::span<const unsigned char> data, std::size_t max_bytes);

// Largest decoded page file accepted.
inline constexpr std::size_t kMaxAssetBytes = 8u << 20;

// The content-security policy sent with every page file; `origin` is the back-end's https origin.
std::string page_csp(std::string_view origin);

}  // namespace rvpn::shell
