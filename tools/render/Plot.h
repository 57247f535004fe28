#pragma once
// The picture of a render: the Sender's input, the envelope it published, the Receiver's gain
// and the Receiver's audio before and after, on one time axis, as a PNG drawn with Cairo.

#include <string>
#include <vector>

#include "Material.h"
#include "Render.h"

namespace pulsetide::render {

struct PlotData {
  double sampleRate = 48000.0;
  const StereoBuffer* senderInput = nullptr;
  const StereoBuffer* receiverInput = nullptr;
  const StereoBuffer* receiverOutput = nullptr;
  const std::vector<float>* envelope = nullptr;  // may be empty: nothing was seen
  const std::vector<double>* envelopeTimes = nullptr;
  const GainTrace* gain = nullptr;
  double mixGain = 1.0;  // the Receiver's gain without groove
  std::string title;
  std::string subtitle;
};

// Writes the plot; false, with a one-line reason, on failure.
bool WritePlot(const std::string& path, const PlotData& data, std::string& error);

// Frees the font caches that drawing text fills (Cairo's and fontconfig's), which otherwise
// live until the process ends. Call once, after the last plot.
void ReleaseDrawingCaches();

}  // namespace pulsetide::render
