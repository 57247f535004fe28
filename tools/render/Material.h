#pragma once
// The built-in material of pulsetide-render when no files are given: a drum loop for the Sender
// and a sustained chord for the Receiver. Both are synthesised, deterministic, and stereo.

#include <cstddef>
#include <vector>

namespace pulsetide::render {

// Whole tracks are kept in single precision, the plug-in's own: exact for 24-bit input, and
// half the memory of long renders. Blocks travel to the plug-in as 64-bit samples.
struct StereoBuffer {
  std::vector<float> left;
  std::vector<float> right;
  std::size_t Frames() const { return left.size(); }
  void Resize(std::size_t frames) {
    left.assign(frames, 0.0f);
    right.assign(frames, 0.0f);
  }
};

inline constexpr double kLoopBpm = 120.0;

// Kick, snare and hi-hat at kLoopBpm, frames long, peaking at about 0.9.
StereoBuffer MakeDrumLoop(double sampleRate, std::size_t frames);
// A detuned minor-ninth chord with a gentle fade in and out, frames long, peaking near 0.18 so
// that the largest groove gain (5x) stays below full scale.
StereoBuffer MakeChord(double sampleRate, std::size_t frames);

}  // namespace pulsetide::render
