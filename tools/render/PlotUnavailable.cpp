// The plot for builds without Cairo (Windows): there is none.

#include "Plot.h"

namespace pulsetide::render {

bool WritePlot(const std::string& path, const PlotData&, std::string& error) {
  error = "cannot write '" + path + "': this build of pulsetide-render draws no plots";
  return false;
}

void ReleaseDrawingCaches() {}

}  // namespace pulsetide::render
