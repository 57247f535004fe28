// Draws the editor's mark, a 100 by 118 RGBA picture: one sharp transient with its echo, rising
// from a tide line, in dark ink on a transparent ground. The editor stretches it over its orange
// logo square. Usage: pt_make_logo <out.png>

#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kWidth = 100;
constexpr int kHeight = 118;

// A transient seen as an envelope: a vertical attack at x0 up to peak, then an exponential
// release down to the baseline at x1.
void Transient(cairo_t* cr, double x0, double x1, double baseline, double peak) {
  cairo_move_to(cr, x0, baseline);
  cairo_line_to(cr, x0, peak);
  const int steps = 48;
  for (int i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    const double fall = (std::exp(-4.0 * t) - std::exp(-4.0)) / (1.0 - std::exp(-4.0));
    cairo_line_to(cr, x0 + t * (x1 - x0), baseline - fall * (baseline - peak));
  }
  cairo_close_path(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out.png>\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, 0.08, 0.07, 0.06, 1.0);

  // The groove: a big transient and a smaller echo.
  Transient(cr, 20.0, 70.0, 84.0, 14.0);
  cairo_fill(cr);
  Transient(cr, 56.0, 86.0, 84.0, 46.0);
  cairo_fill(cr);

  // The tide underneath.
  cairo_set_line_width(cr, 8.0);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 14.0, 100.0);
  for (int x = 15; x <= 86; ++x) {
    cairo_line_to(cr, x, 100.0 + 5.0 * std::sin((x - 14.0) / 72.0 * 2.0 * M_PI * 1.5));
  }
  cairo_stroke(cr);

  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: %s\n", argv[1], cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
