#include "Material.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

void AddKick(std::vector<double>& out, std::size_t start, double rate, double velocity,
             Noise& noise) {
  const std::size_t n = std::min(out.size() - start, static_cast<std::size_t>(0.6 * rate));
  double phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double freq = 48.0 + 120.0 * std::exp(-t / 0.025);
    phase += kTwoPi * freq / rate;
    const double body = std::sin(phase) * std::exp(-t / 0.2);
    const double click = t < 0.003 ? noise.Next() * 0.5 * (1.0 - t / 0.003) : 0.0;
    out[start + i] += velocity * (body + click);
  }
}

void AddSnare(std::vector<double>& out, std::size_t start, double rate, double velocity,
              Noise& noise) {
  const std::size_t n = std::min(out.size() - start, static_cast<std::size_t>(0.35 * rate));
  double low = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double tone = std::sin(kTwoPi * 190.0 * t) * std::exp(-t / 0.045);
    const double white = noise.Next();
    low += 0.25 * (white - low);  // keep the upper part of the noise: the snares' rattle
    const double rattle = (white - low) * std::exp(-t / 0.08);
    out[start + i] += velocity * 1.3 * (0.45 * tone + 0.55 * rattle);
  }
}

void AddHat(std::vector<double>& out, std::size_t start, double rate, double velocity,
            Noise& noise) {
  const std::size_t n = std::min(out.size() - start, static_cast<std::size_t>(0.08 * rate));
  double previous = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double white = noise.Next();
    const double bright = 0.5 * (white - previous);  // first difference: a crude high-pass
    previous = white;
    out[start + i] += velocity * 0.9 * bright * std::exp(-t / 0.018);
  }
}

double StepSeconds() {
  return 60.0 / kLoopBpm / 4.0;
}

void Normalise(std::vector<double>& mono, double peak) {
  double max = 0.0;
  for (double v : mono) max = std::max(max, std::abs(v));
  if (max <= 0.0) return;
  const double scale = peak / max;
  for (double& v : mono) v *= scale;
}

}  // namespace

StereoBuffer MakeDrumLoop(double sampleRate, std::size_t frames) {
  std::vector<double> mono(frames, 0.0);
  Noise noise(0x5EED1234u);
  const double stepSeconds = StepSeconds();
  const int bars = static_cast<int>(std::ceil(static_cast<double>(frames) / sampleRate /
                                              (stepSeconds * kStepsPerBar))) +
                   1;
  for (const Hit& hit : Pattern(bars)) {
    const auto start = static_cast<std::size_t>(std::llround(hit.step * stepSeconds * sampleRate));
    if (start >= frames) continue;
    switch (hit.drum) {
      case Drum::kKick:
        AddKick(mono, start, sampleRate, hit.velocity, noise);
        break;
      case Drum::kSnare:
        AddSnare(mono, start, sampleRate, hit.velocity, noise);
        break;
      case Drum::kHat:
        AddHat(mono, start, sampleRate, hit.velocity, noise);
        break;
    }
  }
  Normalise(mono, 0.9);
  StereoBuffer out;
  out.left = mono;
  out.right = std::move(mono);
  return out;
}

StereoBuffer MakeChord(double sampleRate, std::size_t frames) {
  // A minor ninth: A2 E3 G3 C4 B4, each as two sines a few cents apart, the pair spread left and
  // right a little.
  constexpr double kNotes[] = {110.00, 164.81, 196.00, 261.63, 493.88};
  constexpr double kDetuneCents = 4.0;
  constexpr double kFadeIn = 0.4;
  constexpr double kFadeOut = 1.0;
  StereoBuffer out;
  out.Resize(frames);
  const double seconds = static_cast<double>(frames) / sampleRate;
  int partial = 0;
  for (double note : kNotes) {
    for (double cents : {-kDetuneCents, kDetuneCents}) {
      const double freq = note * std::pow(2.0, cents / 1200.0);
      const double phase0 = 0.7 * partial;  // spread start phases: no spike at the start
      const double panLeft = cents < 0 ? 0.6 : 0.4;
      const double step = kTwoPi * freq / sampleRate;
      for (std::size_t i = 0; i < frames; ++i) {
        const double s = std::sin(phase0 + step * static_cast<double>(i));
        out.left[i] += panLeft * s;
        out.right[i] += (1.0 - panLeft) * s;
      }
      ++partial;
    }
  }
  double peak = 0.0;
  for (std::size_t i = 0; i < frames; ++i)
    peak = std::max({peak, std::abs(out.left[i]), std::abs(out.right[i])});
  const double scale = peak > 0.0 ? 0.18 / peak : 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    double fade = 1.0;
    if (t < kFadeIn) fade = 0.5 - 0.5 * std::cos(std::numbers::pi * t / kFadeIn);
    const double toEnd = seconds - t;
    if (toEnd < kFadeOut)
      fade *= 0.5 - 0.5 * std::cos(std::numbers::pi * std::max(toEnd, 0.0) / kFadeOut);
    out.left[i] *= scale * fade;
    out.right[i] *= scale * fade;
  }
  return out;
}

}  // namespace pulsetide::render
