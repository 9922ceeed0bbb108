/*
 * Draws the tray icon with cairo on an ARGB32 surface and converts it to straight-alpha A,R,G,B
 * bytes per pixel, the layout the tray item sends as IconPixmap. The logo is drawn in a 320-unit
 * design space scaled to size. The off kind paints in one flat colour and every other kind paints
 * with a vertical gradient. The trouble kind adds a badge in pixel units. A surface that cannot be
 * created gives an empty image.
 */
#include "tray_icons.h"

#include <cairo.h>

#include <cmath>

namespace rvpn::shell {

namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb kIdle{0x9A / 255.0, 0x8F / 255.0, 0x86 / 255.0};
constexpr Rgb kTop{0xFF / 255.0, 0xB3 / 255.0, 0x8A / 255.0};
constexpr Rgb kBottom{0xFF / 255.0, 0x7A / 255.0, 0x66 / 255.0};
constexpr Rgb kAlert{0xE8 / 255.0, 0x48 / 255.0, 0x34 / 255.0};

void set_paint(cairo_t* cr, TrayIconKind kind, cairo_pattern_t* gradient) {
  if (kind == TrayIconKind::off) {
    cairo_set_source_rgb(cr, kIdle.r, kIdle.g, kIdle.b);
  } else {
    cairo_set_source(cr, gradient);
  }
}

// The logo in its own 320-unit square (origin at 40,62 of the drawing): three arcs of one centre
// above a rounded mark.
void draw_logo(cairo_t* cr, TrayIconKind kind) {
  // The gradient runs from y 87 to y 355. The top is the outer arc's top edge (300 - 198 - 15 for
  // half the line width) and the bottom is the mark's lower edge (289 + 66).
  cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 87, 0, 355);
  cairo_pattern_add_color_stop_rgb(gradient, 0, kTop.r, kTop.g, kTop.b);
  cairo_pattern_add_color_stop_rgb(gradient, 1, kBottom.r, kBottom.g, kBottom.b);
  cairo_set_line_width(cr, 30);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // Each arc spans 1.25π to 1.75π, the quarter circle centred straight up in cairo's y-down space.
  // A new path for each arc keeps the strokes from joining.
  for (double radius : {66.0, 132.0, 198.0}) {
    cairo_new_path(cr);
    cairo_arc(cr, 200, 300, radius, 1.25 * M_PI, 1.75 * M_PI);
    set_paint(cr, kind, gradient);
    cairo_stroke(cr);
  }
  // Rounded mark: x 166..234, y 289..355, corner radius 30.
  const double x = 166, y = 289, w = 68, h = 66, r = 30;
  cairo_new_path(cr);
  // cairo joins the four corner arcs with straight lines. With h 66 and r 30, the straight
  // vertical sides are only 6 units long.
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 1.5 * M_PI);
  cairo_close_path(cr);
  set_paint(cr, kind, gradient);
  cairo_fill(cr);
  // cairo keeps its own reference while the pattern is the source, so destroying it here is fine
  // after both paints.
  cairo_pattern_destroy(gradient);
}

}  // namespace

TrayImage draw_tray_icon(TrayIconKind kind, int size) {
  TrayImage out;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return out;
  }
  cairo_t* cr = cairo_create(surface);
  // save and restore undo the transform, so the badge below is placed in pixels.
  cairo_save(cr);
  // Scaling comes before translating, so the translation is in design units. Design point (40,62)
  // lands at pixel (0,0) and (360,382) at (size,size); for size 32 the factor is 0.1.
  cairo_scale(cr, size / 320.0, size / 320.0);
  cairo_translate(cr, -40, -62);
  draw_logo(cr, kind);
  cairo_restore(cr);
  if (kind == TrayIconKind::trouble) {
    // For size 32 the badge centre is at (24.96, 24.96) with r 5.44. The white disc shows as a
    // ring 0.28r wide around the inner alert disc.
    const double cx = size * 0.78, cy = size * 0.78, r = size * 0.17;
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_arc(cr, cx, cy, r * 0.72, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, kAlert.r, kAlert.g, kAlert.b);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // The surface is flushed so pending drawing reaches the memory read below.
  cairo_surface_flush(surface);

  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  out.width = size;
  out.height = size;
  out.argb.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int yy = 0; yy < size; ++yy) {
    // The stride can exceed size * 4, so each row is addressed by the stride.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + yy * stride);
    for (int xx = 0; xx < size; ++xx) {
      const std::uint32_t p = row[xx];  // premultiplied, native byte order
      const std::uint8_t a = p >> 24;
      auto un = [a](std::uint32_t c) -> std::uint8_t {
        // Undoes premultiplication with rounding: c 64 at a 128 gives (16320 + 64) / 128 = 128.
        // Fully transparent pixels become 0.
        return a == 0 ? 0 : static_cast<std::uint8_t>((c * 255 + a / 2) / a);
      };
      // Channels come from the 32-bit value by shifts, so the bytes are A,R,G,B on any host byte
      // order.
      out.argb.push_back(a);
      out.argb.push_back(un((p >> 16) & 0xFF));
      out.argb.push_back(un((p >> 8) & 0xFF));
      out.argb.push_back(un(p & 0xFF));
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace rvpn::shell
