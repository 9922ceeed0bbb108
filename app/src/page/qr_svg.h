// The QR code of a text as an SVG document, for the share screen: error-correction level M, the
// smallest version that holds the data, a quiet zone of 4 modules and an image of at least 220
// pixels a side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace rvpn {

inline constexpr int kQrQuietZone = 4;
inline constexpr int kQrMinSide = 220;

// A QR symbol: `size` modules a side, row by row, true for dark.
struct QrSymbol {
  int size = 0;
  std::vector<bool> dark;
};

// Encodes `data` (its bytes) at level M with automatic numeric, alphanumeric and byte segments in
// the smallest version from 1 to 40. Fails with "data too long" when version 40 cannot hold it, or
// with the encoder's own text.
Result<QrSymbol> encode_qr(std::string_view data);

// The symbol drawn as SVG: a white square of side u * (size + 8) pixels, u = ceil(220 / (size + 8)),
// and one black path of u-by-u squares, one per dark module, row-major.
std::string qr_to_svg(const QrSymbol& symbol);

}  // namespace rvpn
