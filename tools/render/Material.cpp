#include "Material.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>

namespace pulsetide::render {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr int kStepsPerBar = 16;  // sixteenth notes

// Deterministic white noise in [-1, 1).
class Noise {
 public:
  explicit Noise(uint32_t seed) : mState(seed ? seed : 1u) {}
  double Next() {
    mState ^= mState << 13;
    mState ^= mState >> 17;
    mState ^= mState << 5;
    return static_cast<double>(mState) / 2147483648.0 - 1.0;
  }

 private:
  uint32_t mState;
};

enum class Drum { kKick, kSnare, kHat };

struct Hit {
  int step;  // sixteenth from the start
  Drum drum;
  double velocity;
};

// Four bars; bars 2 and 4 add a pushed kick and a ghost snare so the groove is not a metronome.
std::vector<Hit> Pattern(int bars) {
  std::vector<Hit> hits;
  for (int bar = 0; bar < bars; ++bar) {
    const int s = bar * kStepsPerBar;
    hits.push_back({s + 0, Drum::kKick, 1.0});
    hits.push_back({s + 8, Drum::kKick, 0.95});
    hits.push_back({s + 4, Drum::kSnare, 0.9});
    hits.push_back({s + 12, Drum::kSnare, 0.9});
    for (int e = 0; e < kStepsPerBar; e += 2)
      hits.push_back({s + e, Drum::kHat, e % 4 ? 0.35 : 0.55});
    if (bar % 2 == 1) {
      hits.push_back({s + 10, Drum::kKick, 0.8});
      hits.push_back({s + 15, Drum::kSnare, 0.35});
    }
  }
  return hits;
}

// The three voices, each rendered once at full velocity; every hit adds a scaled copy.
std::vector<double> Kick(double rate) {
  std::vector<double> out(static_cast<std::size_t>(0.6 * rate));
  Noise noise(0x4B1C4B1Cu);
  double phase = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double freq = 48.0 + 120.0 * std::exp(-t / 0.025);  // the pitch drops as it sounds
    phase += kTwoPi * freq / rate;
    const double body = std::sin(phase) * std::exp(-t / 0.2);
    const double click = t < 0.003 ? noise.Next() * 0.5 * (1.0 - t / 0.003) : 0.0;
    out[i] = body + click;
  }
  return out;
}

std::vector<double> Snare(double rate) {
  std::vector<double> out(static_cast<std::size_t>(0.35 * rate));
  Noise noise(0x5A4E5A4Eu);
  double low = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double tone = std::sin(kTwoPi * 190.0 * t) * std::exp(-t / 0.045);
    const double white = noise.Next();
    low += 0.25 * (white - low);  // keep the upper part of the noise: the snares' rattle
    const double rattle = (white - low) * std::exp(-t / 0.08);
    out[i] = 1.3 * (0.45 * tone + 0.55 * rattle);
  }
  return out;
}

std::vector<double> Hat(double rate) {
  std::vector<double> out(static_cast<std::size_t>(0.08 * rate));
  Noise noise(0x4A7A4A7Au);
  double previous = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double white = noise.Next();
    const double bright = 0.5 * (white - previous);  // first difference: a crude high-pass
    previous = white;
    out[i] = 0.9 * bright * std::exp(-t / 0.018);
  }
  return out;
}

double StepSeconds() {
  return 60.0 / kLoopBpm / 4.0;
}

}  // namespace

StereoBuffer MakeDrumLoop(double sampleRate, std::size_t frames) {
  StereoBuffer out;
  out.Resize(frames);
  std::vector<float>& mono = out.left;
  const std::vector<double> kick = Kick(sampleRate);
  const std::vector<double> snare = Snare(sampleRate);
  const std::vector<double> hat = Hat(sampleRate);
  const double stepSeconds = StepSeconds();
  const int bars = static_cast<int>(std::ceil(static_cast<double>(frames) / sampleRate /
                                              (stepSeconds * kStepsPerBar))) +
                   1;
  for (const Hit& hit : Pattern(bars)) {
    const auto start = static_cast<std::size_t>(std::llround(hit.step * stepSeconds * sampleRate));
    if (start >= frames) continue;
    const std::vector<double>& voice =
        hit.drum == Drum::kKick ? kick : (hit.drum == Drum::kSnare ? snare : hat);
    const std::size_t n = std::min(frames - start, voice.size());
    for (std::size_t i = 0; i < n; ++i)
      mono[start + i] += static_cast<float>(hit.velocity * voice[i]);
  }
  float peak = 0.0f;
  for (float v : mono) peak = std::max(peak, std::abs(v));
  const float scale = peak > 0.0f ? 0.9f / peak : 0.0f;
  for (std::size_t i = 0; i < frames; ++i) out.right[i] = mono[i] *= scale;
  return out;
}

StereoBuffer MakeChord(double sampleRate, std::size_t frames) {
  // A minor ninth: A2 E3 G3 C4 B4, each as two sines a few cents apart, the pair spread left and
  // right a little.
  constexpr double kNotes[] = {110.00, 164.81, 196.00, 261.63, 493.88};
  constexpr double kDetuneCents = 4.0;
  constexpr double kFadeIn = 0.4;
  constexpr double kFadeOut = 1.0;
  constexpr std::size_t kPartials = 2 * std::size(kNotes);

  // Each partial is a rotating phasor: one complex multiplication per sample instead of a sine,
  // re-normalised now and then so that rounding cannot make it grow or shrink.
  struct Phasor {
    double c, s, rc, rs, panLeft;
  };
  std::array<Phasor, kPartials> partials{};
  for (std::size_t p = 0; p < kPartials; ++p) {
    const double cents = p % 2 ? kDetuneCents : -kDetuneCents;
    const double freq = kNotes[p / 2] * std::pow(2.0, cents / 1200.0);
    const double step = kTwoPi * freq / sampleRate;
    const double phase0 = 0.7 * static_cast<double>(p);  // spread start phases: no spike
    partials[p] = {std::cos(phase0), std::sin(phase0), std::cos(step), std::sin(step),
                   p % 2 ? 0.4 : 0.6};
  }
  StereoBuffer out;
  out.Resize(frames);
  float peak = 0.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    double left = 0.0;
    double right = 0.0;
    for (Phasor& ph : partials) {
      left += ph.panLeft * ph.s;
      right += (1.0 - ph.panLeft) * ph.s;
      const double nc = ph.c * ph.rc - ph.s * ph.rs;
      ph.s = ph.s * ph.rc + ph.c * ph.rs;
      ph.c = nc;
    }
    if ((i & 0xFFFF) == 0xFFFF) {
      for (Phasor& ph : partials) {
        const double norm = 1.0 / std::sqrt(ph.c * ph.c + ph.s * ph.s);
        ph.c *= norm;
        ph.s *= norm;
      }
    }
    out.left[i] = static_cast<float>(left);
    out.right[i] = static_cast<float>(right);
    peak = std::max({peak, std::abs(out.left[i]), std::abs(out.right[i])});
  }
  const double scale = peak > 0.0f ? 0.18 / peak : 0.0;
  const double seconds = static_cast<double>(frames) / sampleRate;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    double gain = scale;
    if (t < kFadeIn) gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * t / kFadeIn);
    const double toEnd = seconds - t;
    if (toEnd < kFadeOut)
      gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * std::max(toEnd, 0.0) / kFadeOut);
    out.left[i] = static_cast<float>(out.left[i] * gain);
    out.right[i] = static_cast<float>(out.right[i] * gain);
  }
  return out;
}

}  // namespace pulsetide::render
