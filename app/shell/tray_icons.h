// The three tray images, drawn from the logo's geometry: idle (grey), active (the logo's own
// colours) and alert (active with a red dot).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/snapshot.h"

namespace rvpn::shell {

inline constexpr int kTrayIconSize = 64;

struct TrayImage {
  int width = 0;
  int height = 0;
  // Non-premultiplied pixels, 4 bytes each in the order A, R, G, B (the tray protocol's order).
  std::vector<std::uint8_t> argb;
};

// The image of one kind, drawn at `size` pixels square; empty when drawing failed.
TrayImage draw_tray_icon(TrayIconKind kind, int size = kTrayIconSize);

}  // namespace rvpn::shell
