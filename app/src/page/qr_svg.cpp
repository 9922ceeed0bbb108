#include "page/qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rvpn {

namespace {

constexpr std::size_t kMaxQrInput = 7089;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

std::string encoder_error(int err) {
  if (err == ERANGE) return "data too long";
  if (err == ENOMEM) return "out of memory";
  return std::strerror(err);
}

}  // namespace

Result<QrSymbol> encode_qr(std::string_view data) {
  // No symbol holds more than 7089 characters (numeric digits at level L); longer input is refused
  // before it is copied.
  if (data.size() > kMaxQrInput) return Error{encoder_error(ERANGE)};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const int length = static_cast<int>(data.size());
  int first_error = 0;
  std::unique_ptr<QRcode, QrFree> code;
  // Keeps the smaller of the best symbol so far and a new attempt (the earlier one on a tie).
  const auto consider = [&](QRcode* attempt) {
    if (!attempt) {
      if (first_error == 0) first_error = errno != 0 ? errno : EINVAL;
      return;
    }
    if (!code || attempt->version < code->version)
      code.reset(attempt);
    else
      QRcode_free(attempt);
  };
  if (data.find('\0') == std::string_view::npos) {
    // The 8-bit hint lets the encoder split the text into numeric, alphanumeric and byte segments;
    // Kanji segments are left out, as they would make a decoder read UTF-8 bytes as Shift-JIS text.
    // The encoder weighs each split by the length fields of the version it starts from, and those
    // differ for versions 1-9, 10-26 and 27-40: a split weighed for version 1 can need a larger
    // symbol than bytes alone at high versions. So the text is encoded from the first version of
    // each class and as bytes alone, and the smallest symbol is kept.
    const std::string text(data);
    for (const int from : {0, 10, 27}) {
      errno = 0;
      consider(QRcode_encodeString(text.c_str(), from, QR_ECLEVEL_M, QR_MODE_8, 1));
    }
  }
  errno = 0;
  consider(QRcode_encodeData(length, bytes, 0, QR_ECLEVEL_M));
  if (!code) return Error{encoder_error(first_error)};
  QrSymbol symbol;
  symbol.size = code->width;
  const auto n = static_cast<std::size_t>(code->width);
  symbol.dark.resize(n * n);
  for (std::size_t i = 0; i < n * n; ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  return symbol;
}

std::string qr_to_svg(const QrSymbol& symbol) {
  const int cells = symbol.size + 2 * kQrQuietZone;
  const int unit = std::max(1, (kQrMinSide + cells - 1) / cells);
  const std::string side = std::to_string(unit * cells);
  const std::string u = std::to_string(unit);
  std::string out = "<?xml version=\"1.0\" standalone=\"yes\"?>";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side + "\" height=\"" + side +
         "\" viewBox=\"0 0 " + side + " " + side + "\" shape-rendering=\"crispEdges\">";
  out += "<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"#ffffff\"/>";
  out += "<path fill=\"#000000\" d=\"";
  for (int row = 0; row < symbol.size; ++row) {
    for (int col = 0; col < symbol.size; ++col) {
      if (!symbol.dark[static_cast<std::size_t>(row) * symbol.size + col]) continue;
      const std::string x = std::to_string((col + kQrQuietZone) * unit);
      const std::string y = std::to_string((row + kQrQuietZone) * unit);
      out += "M" + x + " " + y + "h" + u + "v" + u + "H" + x + "V" + y;
    }
  }
  out += "\"/></svg>";
  return out;
}

}  // namespace rvpn
