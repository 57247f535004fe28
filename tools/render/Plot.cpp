/*
 * Draws the render's summary as a PNG with cairo: four panels stacked under one time axis, showing
 * the Sender's input, the envelope it published, the Receiver's gain with a dB scale and a dashed
 * mix line, and the Receiver's input and output audio. ColumnRange first reduces each series to
 * the smallest and largest value per pixel column, and DrawBand then fills it, so drawing cost
 * follows the panel width rather than the sample count. WritePlot places each panel below the
 * previous one, picks each axis step with NiceStep, and reports failures through its error string.
 * ReleaseDrawingCaches frees library-wide state and is only for when no cairo object is left.
 */
#include "Plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>

namespace pulsetide::render {

namespace {

// With the margins below, the plot area is 1400 - 86 - 66 = 1248 pixels wide, which is also the
// number of columns ColumnRange produces. The height left for the four panels is 1040 - 112 - 58 -
// 3 x 26 = 792.
constexpr int kWidth = 1400;
constexpr int kHeight = 1040;
constexpr double kMarginLeft = 86.0;   // plot area, left edge
constexpr double kMarginRight = 66.0;  // room for the gain panel's dB axis
constexpr double kTop = 112.0;         // below title, subtitle and legend
constexpr double kBottom = 58.0;       // time axis labels
constexpr double kPanelGap = 26.0;
constexpr double kFont = 13.0;

// Components run from 0 to 1, as cairo takes them.
struct Rgb {
  double r, g, b;
};
constexpr Rgb kInk{0.16, 0.17, 0.20};
constexpr Rgb kMuted{0.42, 0.44, 0.49};
constexpr Rgb kGrid{0.88, 0.89, 0.92};
constexpr Rgb kPanelBack{1.0, 1.0, 1.0};
constexpr Rgb kBack{0.965, 0.968, 0.976};
constexpr Rgb kInput{0.29, 0.44, 0.65};
// Each trace colour is also the swatch of its legend entry in WritePlot, so a change here changes
// both.
constexpr Rgb kEnvelope{0.90, 0.45, 0.16};
constexpr Rgb kGain{0.13, 0.58, 0.50};
constexpr Rgb kMixLine{0.55, 0.56, 0.60};
constexpr Rgb kReceiverIn{0.74, 0.75, 0.79};
constexpr Rgb kReceiverOut{0.45, 0.33, 0.66};

void SetColour(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void Font(cairo_t* cr, double size, bool bold = false) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

enum class Align { kLeft, kCentre, kRight };

// Text whose baseline starts, centres or ends at (x, y).
double Text(cairo_t* cr, double x, double y, const std::string& text, Align align = Align::kLeft) {
  // Alignment uses the pen advance, not the ink width, and the advance is returned so that
  // LegendItem can place the next item after this one.
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  if (align == Align::kCentre) x -= ext.x_advance / 2.0;
  if (align == Align::kRight) x -= ext.x_advance;
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
  return ext.x_advance;
}

// Text centred vertically on y.
void TextMid(cairo_t* cr, double x, double y, const std::string& text, Align align) {
  // Moves the baseline down by half of ascent minus descent, which puts the middle of the font's
  // box on y. Font extents are used rather than text extents so that labels of one size line up
  // whatever glyphs they contain.
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  Text(cr, x, y + (fe.ascent - fe.descent) / 2.0, text, align);
}

// fmt must take exactly one double.
std::string Format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), fmt, v);
  return buf;
}

// A round step that splits span into about target parts.
double NiceStep(double span, double target) {
  // Picks the first of 1, 2, 2.5, 5 and 10 times the power of ten below raw that reaches raw. For
  // example, a span of 8 s in 12 parts gives raw 0.667, base 0.1 and a step of 1 s. span and
  // target must be positive for the logarithm; the callers clamp their spans away from zero.
  const double raw = span / target;
  const double base = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (m * base >= raw) return m * base;
  return 10.0 * base;
}

// Decimals follow the step, so a 1 s step labels "3" and a 0.5 s step "1.5".
std::string TickLabel(double v, double step) {
  if (step >= 1.0) return Format("%.0f", v);
  if (step >= 0.1) return Format("%.1f", v);
  return Format("%.2f", v);
}

// Y maps a value to a pixel row, with yMin at the bottom edge and yMax at the top: a panel at y 0
// and h 100 running from -1 to 1 puts 0 at row 50. yMax must differ from yMin.
struct Panel {
  double x, y, w, h;
  double yMin, yMax;
  double Y(double v) const { return y + h - (v - yMin) / (yMax - yMin) * h; }
};

// Frame, horizontal grid with labels on the left, the vertical time grid and the label of the
// y axis.
void DrawPanel(cairo_t* cr, const Panel& p, double seconds, double timeStep, double yStep,
               const std::string& yLabel, const char* tickFmt) {
  // Grid lines are rounded and offset by half a pixel so that a 1-pixel line covers one row or
  // column instead of blurring over two. The 1e-9 tolerances keep the last line when repeated
  // additions land just past the end.
  SetColour(cr, kPanelBack);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_fill(cr);

  cairo_set_line_width(cr, 1.0);
  SetColour(cr, kGrid);
  for (double t = 0.0; t <= seconds + 1e-9; t += timeStep) {
    const double x = std::round(p.x + t / seconds * p.w) + 0.5;
    cairo_move_to(cr, x, p.y);
    cairo_line_to(cr, x, p.y + p.h);
  }
  Font(cr, kFont - 1.5);
  // The first value line is the first multiple of yStep at or above yMin, for example -1 for yMin
  // -1 and step 0.5.
  const double first = std::ceil(p.yMin / yStep - 1e-9) * yStep;
  for (double v = first; v <= p.yMax + 1e-9; v += yStep) {
    const double y = std::round(p.Y(v)) + 0.5;
    cairo_move_to(cr, p.x, y);
    cairo_line_to(cr, p.x + p.w, y);
  }
  // One stroke draws every time and value line gathered by the two loops.
  cairo_stroke(cr);
  SetColour(cr, kMuted);
  for (double v = first; v <= p.yMax + 1e-9; v += yStep) {
    // Repeated addition can leave a residue such as -1e-17 where zero was meant, which would
    // otherwise print as "-0.0".
    const double shown = std::abs(v) < yStep * 1e-6 ? 0.0 : v;
    TextMid(cr, p.x - 8.0, p.Y(v), Format(tickFmt, shown), Align::kRight);
  }

  // The frame is stroked after the grid so that it covers the ends of the grid lines.
  SetColour(cr, kMuted, 0.8);
  cairo_rectangle(cr, p.x + 0.5, p.y + 0.5, p.w - 1.0, p.h - 1.0);
  cairo_stroke(cr);

  // The y-axis label, rotated, left of the tick labels.
  Font(cr, kFont);
  SetColour(cr, kMuted);
  // save and restore undo the translation and rotation. The quarter turn counter-clockwise makes
  // the label read upwards, and 58 pixels left of the panel keeps it clear of the tick labels,
  // which end 8 pixels from the edge.
  cairo_save(cr);
  cairo_translate(cr, p.x - 58.0, p.y + p.h / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2.0);
  Text(cr, 0.0, 0.0, yLabel, Align::kCentre);
  cairo_restore(cr);
}

// The panel's title, drawn after its traces, on a light backing so that it stays readable.
void PanelTitle(cairo_t* cr, const Panel& p, const std::string& title) {
  // The backing box is the title's advance plus 12 pixels wide and slightly translucent, so traces
  // under it still show faintly.
  Font(cr, kFont, true);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, title.c_str(), &ext);
  SetColour(cr, kPanelBack, 0.85);
  cairo_rectangle(cr, p.x + 4.0, p.y + 4.0, ext.x_advance + 12.0, 21.0);
  cairo_fill(cr);
  SetColour(cr, kInk);
  Text(cr, p.x + 10.0, p.y + 19.0, title);
}

// For each pixel column of the panel, the smallest and largest value of the samples that fall
// in it; NaN where none does or where all are NaN.
template <typename Value>
void ColumnRange(const Panel& p, double seconds, std::size_t count, Value value,
                 std::vector<double>& lo, std::vector<double>& hi) {
  // Columns are the panel width truncated to whole pixels. value returns each sample's time
  // through t. Samples with a non-finite value or a time outside 0 to seconds are skipped, and the
  // clamp to the last column catches t equal to seconds. With 8 s over 1248 columns, t = 4 s lands
  // in column 624.
  const auto columns = static_cast<std::size_t>(p.w);
  lo.assign(columns, std::numeric_limits<double>::quiet_NaN());
  hi.assign(columns, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < count; ++i) {
    double t = 0.0;
    const double v = value(i, t);
    if (!std::isfinite(v) || t < 0.0 || t > seconds) continue;
    auto c = static_cast<std::size_t>(t / seconds * static_cast<double>(columns));
    c = std::min(c, columns - 1);
    if (std::isnan(lo[c]) || v < lo[c]) lo[c] = v;
    if (std::isnan(hi[c]) || v > hi[c]) hi[c] = v;
  }
}

// Fills between lo and hi column by column (runs separated by gaps), and strokes hi on top.
void DrawBand(cairo_t* cr, const Panel& p, const std::vector<double>& lo,
              const std::vector<double>& hi, Rgb colour, double fillAlpha, double lineWidth) {
  // A run is a stretch of columns whose hi is set, and gaps break the band so that no fill or line
  // bridges missing data. The outline goes along hi from left to right and back along lo from
  // right to left. The half pixel added on the lo side keeps a column where lo equals hi from
  // having zero height. Values are clamped to the panel's range and drawing is clipped to it, so
  // strokes stay inside the panel. A lineWidth of 0 draws the fill alone.
  const std::size_t n = hi.size();
  auto clampY = [&](double v) { return p.Y(std::clamp(v, p.yMin, p.yMax)); };
  cairo_save(cr);
  cairo_rectangle(cr, p.x, p.y, p.w, p.h);
  cairo_clip(cr);
  for (std::size_t i = 0; i < n;) {
    if (std::isnan(hi[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && !std::isnan(hi[j])) ++j;
    // Band.
    cairo_new_path(cr);
    for (std::size_t c = i; c < j; ++c)
      cairo_line_to(cr, p.x + static_cast<double>(c) + 0.5, clampY(hi[c]));
    for (std::size_t c = j; c-- > i;)
      cairo_line_to(cr, p.x + static_cast<double>(c) + 0.5, clampY(lo[c]) + 0.5);
    cairo_close_path(cr);
    SetColour(cr, colour, fillAlpha);
    cairo_fill(cr);
    // Upper contour.
    if (lineWidth > 0.0) {
      cairo_new_path(cr);
      for (std::size_t c = i; c < j; ++c)
        cairo_line_to(cr, p.x + static_cast<double>(c) + 0.5, clampY(hi[c]));
      SetColour(cr, colour);
      cairo_set_line_width(cr, lineWidth);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_stroke(cr);
    }
    i = j;
  }
  cairo_restore(cr);
}

// A stereo waveform as its per-column range.
void DrawWaveform(cairo_t* cr, const Panel& p, double seconds, double sampleRate,
                  const StereoBuffer& audio, Rgb colour, double alpha) {
  std::vector<double> lo, hi;
  ColumnRange(
      p, seconds, audio.Frames() * 2,
      [&](std::size_t i, double& t) {
        // Samples alternate between channels, even i for left and odd for right, both belonging to
        // frame i / 2, so each column's range covers both channels at once.
        const std::size_t f = i / 2;
        t = static_cast<double>(f) / sampleRate;
        return static_cast<double>(i % 2 ? audio.right[f] : audio.left[f]);
      },
      lo, hi);
  DrawBand(cr, p, lo, hi, colour, alpha, 0.0);
}

// The largest magnitude of a stereo buffer.
double Peak(const StereoBuffer& audio) {
  // An empty buffer gives 0.
  double peak = 0.0;
  for (std::size_t i = 0; i < audio.Frames(); ++i)
    peak = std::max({peak, static_cast<double>(std::abs(audio.left[i])),
                     static_cast<double>(std::abs(audio.right[i]))});
  return peak;
}

void LegendItem(cairo_t* cr, double& x, double y, Rgb colour, const std::string& label,
                bool dashed = false) {
  // The dashed swatch uses the dash and width of the mix line drawn in the gain panel, and the
  // dash is reset after the stroke so later lines are solid. The next item starts 34 pixels after
  // this swatch's start, plus the label's advance, plus 28; all items sit on one row with no
  // wrapping.
  cairo_set_line_width(cr, 3.0);
  if (dashed) {
    const double dash[] = {6.0, 4.0};
    cairo_set_dash(cr, dash, 2, 0.0);
    cairo_set_line_width(cr, 1.6);
  }
  SetColour(cr, colour);
  cairo_move_to(cr, x, y - 4.5);
  cairo_line_to(cr, x + 26.0, y - 4.5);
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0.0);
  SetColour(cr, kInk);
  x += 34.0 + Text(cr, x + 34.0, y, label) + 28.0;
}

}  // namespace

bool WritePlot(const std::string& path, const PlotData& data, std::string& error) {
  // The deleters release context and surface on every return path; the context, declared second,
  // is destroyed first.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight), cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> context(cairo_create(surface.get()),
                                                             cairo_destroy);
  cairo_t* cr = context.get();

  const StereoBuffer& input = *data.senderInput;
  // The Sender's input alone sets the time axis, and ColumnRange drops points of the other series
  // past its end. The 1 ms floor keeps the divisions by seconds finite for an empty input.
  const double seconds = std::max(static_cast<double>(input.Frames()) / data.sampleRate, 1e-3);
  const double timeStep = NiceStep(seconds, 12.0);

  SetColour(cr, kBack);
  cairo_paint(cr);

  // Title, subtitle, legend.
  Font(cr, 21.0, true);
  SetColour(cr, kInk);
  Text(cr, kMarginLeft - 52.0, 36.0, data.title);
  Font(cr, kFont);
  SetColour(cr, kMuted);
  Text(cr, kMarginLeft - 52.0, 60.0, data.subtitle);
  Font(cr, kFont);
  double lx = kMarginLeft - 52.0;
  LegendItem(cr, lx, 92.0, kInput, "Sender input");
  LegendItem(cr, lx, 92.0, kEnvelope, "Published envelope (Sender's transient strength)");
  LegendItem(cr, lx, 92.0, kGain, "Receiver gain (output / input)");
  LegendItem(cr, lx, 92.0, kMixLine, "Mix gain (gain without groove)", true);
  LegendItem(cr, lx, 92.0, kReceiverIn, "Receiver input");
  LegendItem(cr, lx, 92.0, kReceiverOut, "Receiver output");

  // With the sizes above, hInput and hEnv are floor(792 x 0.22) = 174, hGain is floor(237.6) =
  // 237, and the output panel takes the remaining 207, so the four panels always fill plotH
  // exactly.
  const double plotW = kWidth - kMarginLeft - kMarginRight;
  const double plotH = kHeight - kTop - kBottom - 3.0 * kPanelGap;
  const double hInput = std::floor(plotH * 0.22);
  const double hEnv = std::floor(plotH * 0.22);
  const double hGain = std::floor(plotH * 0.30);
  const double hOut = plotH - hInput - hEnv - hGain;

  // ---- Sender input ----
  Panel in{kMarginLeft, kTop, plotW, hInput, -1.0, 1.0};
  DrawPanel(cr, in, seconds, timeStep, 0.5, "amplitude", "%.1f");
  DrawWaveform(cr, in, seconds, data.sampleRate, input, kInput, 0.75);
  PanelTitle(cr, in, "Sender input");

  // ---- Published envelope ----
  const std::vector<float>& env = *data.envelope;
  float envPeak = 0.0f;
  for (float v : env)
    if (std::isfinite(v)) envPeak = std::max(envPeak, v);
  // The scale gets about 8% headroom and is rounded up to a whole number of steps, at least one.
  // For example, a peak of 0.9 gives raw 0.2475, a step of 0.25 and a top of ceil(0.972 / 0.25) x
  // 0.25 = 1.0. The 0.01 floor keeps a silent or empty envelope from producing a zero span.
  const double envStep = NiceStep(std::max(envPeak, 0.01f) * 1.1, 4.0);
  const double envMax = std::max(std::ceil(envPeak * 1.08 / envStep), 1.0) * envStep;
  Panel ep{kMarginLeft, in.y + in.h + kPanelGap, plotW, hEnv, 0.0, envMax};
  DrawPanel(cr, ep, seconds, timeStep, envStep, "strength", envStep >= 0.1 ? "%.1f" : "%.2f");
  if (env.empty()) {
    Font(cr, kFont);
    SetColour(cr, kMuted);
    TextMid(cr, ep.x + ep.w / 2.0, ep.y + ep.h / 2.0,
            "nothing seen in the registry (the Sender did not join it)", Align::kCentre);
  } else {
    std::vector<double> lo, hi;
    // times must hold an entry for each envelope point, at the same index.
    const std::vector<double>& times = *data.envelopeTimes;
    ColumnRange(
        ep, seconds, env.size(),
        [&](std::size_t i, double& t) {
          t = times[i];
          return static_cast<double>(env[i]);
        },
        lo, hi);
    // Setting lo to 0 in every filled column turns the min-max band into the area under the
    // envelope's maximum.
    for (std::size_t c = 0; c < hi.size(); ++c)
      if (!std::isnan(hi[c])) lo[c] = 0.0;
    DrawBand(cr, ep, lo, hi, kEnvelope, 0.35, 1.4);
  }
  PanelTitle(cr, ep, "Published envelope");

  // ---- Receiver gain ----
  const GainTrace& gain = *data.gain;
  // The scale must reach both the trace's peak and the mix gain, so the dashed line always falls
  // inside the panel. With a peak of 2 and a mix gain of 1, the step is 0.5 and the top is
  // ceil(2.16 / 0.5) x 0.5 = 2.5.
  const double gainTop = std::max({static_cast<double>(gain.peak), data.mixGain, 1e-3});
  const double gainStep = NiceStep(gainTop * 1.1, 5.0);
  const double gainMax = std::ceil(gainTop * 1.08 / gainStep) * gainStep;
  Panel gp{kMarginLeft, ep.y + ep.h + kPanelGap, plotW, hGain, 0.0, gainMax};
  DrawPanel(cr, gp, seconds, timeStep, gainStep, "gain (x)",
            gainStep >= 1.0 ? "%.0f" : (gainStep >= 0.1 ? "%.1f" : "%.2f"));
  // Decibels on the right, at round values that fit.
  Font(cr, kFont - 1.5);
  SetColour(cr, kMuted);
  double lastLabelY = -std::numeric_limits<double>::infinity();
  // Walks down from +24 dB in 6 dB steps, converting with 10^(dB/20), so 0 dB sits at gain 1 and
  // +6 dB near 1.995. A label is skipped when it lies above the top of the scale, within 8 pixels
  // of the bottom, or less than 16 pixels below the last one printed, which thins the labels where
  // low gains crowd near zero.
  for (int db = 24; db >= -24; db -= 6) {
    const double g = std::pow(10.0, db / 20.0);
    if (g > gainMax || gp.Y(g) > gp.y + gp.h - 8.0 || gp.Y(g) - lastLabelY < 16.0) continue;
    lastLabelY = gp.Y(g);
    TextMid(cr, gp.x + gp.w + 8.0, gp.Y(g), Format(db > 0 ? "%+.0f dB" : "%.0f dB", db),
            Align::kLeft);
  }
  {
    // The gain without groove, dashed.
    const double y = std::round(gp.Y(data.mixGain)) + 0.5;
    // Drawn before the gain band so that the band lies over it.
    const double dash[] = {6.0, 4.0};
    cairo_set_dash(cr, dash, 2, 0.0);
    cairo_set_line_width(cr, 1.6);
    SetColour(cr, kMixLine);
    cairo_move_to(cr, gp.x, y);
    cairo_line_to(cr, gp.x + gp.w, y);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0.0);
  }
  {
    std::vector<double> lo, hi;
    ColumnRange(
        gp, seconds, gain.gain.size(),
        [&](std::size_t i, double& t) {
          // Each gain value stands for one window and is placed at its centre: with windows 10 ms
          // long, value i sits at (i + 0.5) x 10 ms, so the first at 5 ms.
          t = (static_cast<double>(i) + 0.5) * gain.windowSeconds;
          return static_cast<double>(gain.gain[i]);
        },
        lo, hi);
    DrawBand(cr, gp, lo, hi, kGain, 0.25, 2.0);
  }
  PanelTitle(cr, gp, "Receiver gain");

  // ---- Receiver audio: input behind, output in front ----
  const double outPeak = std::max({Peak(*data.receiverInput), Peak(*data.receiverOutput), 1e-6});
  const double outStep = NiceStep(outPeak * 1.1, 2.0);
  const double outMax = std::ceil(outPeak * 1.05 / outStep) * outStep;
  Panel op{kMarginLeft, gp.y + gp.h + kPanelGap, plotW, hOut, -outMax, outMax};
  DrawPanel(cr, op, seconds, timeStep, outStep, "amplitude",
            outStep >= 1.0 ? "%.0f" : (outStep >= 0.1 ? "%.1f" : "%.2f"));
  DrawWaveform(cr, op, seconds, data.sampleRate, *data.receiverOutput, kReceiverOut, 0.8);
  DrawWaveform(cr, op, seconds, data.sampleRate, *data.receiverInput, kReceiverIn, 0.9);
  PanelTitle(cr, op, "Receiver audio");

  // ---- Time axis ----
  Font(cr, kFont - 1.5);
  SetColour(cr, kMuted);
  // The labels use the same loop as DrawPanel's time grid, so each one sits under a grid line.
  for (double t = 0.0; t <= seconds + 1e-9; t += timeStep)
    Text(cr, op.x + t / seconds * op.w, op.y + op.h + 18.0, TickLabel(t, timeStep), Align::kCentre);
  Font(cr, kFont);
  Text(cr, op.x + op.w / 2.0, op.y + op.h + 42.0, "time (s)", Align::kCentre);

  // cairo keeps the first error in the context and ignores later drawing calls, so this one check
  // covers everything drawn above.
  cairo_surface_flush(surface.get());
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    error = std::string("cannot draw the plot: ") + cairo_status_to_string(cairo_status(cr));
    return false;
  }
  // Nothing has touched the file before this point, so a drawing error leaves any existing file at
  // path unchanged.
  const cairo_status_t written = cairo_surface_write_to_png(surface.get(), path.c_str());
  if (written != CAIRO_STATUS_SUCCESS) {
    error = "cannot write '" + path + "': " + cairo_status_to_string(written);
    return false;
  }
  return true;
}

// Frees cairo's static caches and then fontconfig's. cairo requires that no surface, context or
// font still exists when its static data is reset, which WritePlot's deleters ensure once it
// returns.
void ReleaseDrawingCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace pulsetide::render
