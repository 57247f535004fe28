// Stand-in for the VST3 side of pulsetide-render until it is written. A file Vst3RenderHost.cpp
// next to this one replaces it in the build (see CMakeLists.txt).

#include "RenderHost.h"

namespace pulsetide::render {

std::unique_ptr<RenderHost> MakeVst3RenderHost(const HostSettings&) {
  return nullptr;
}

}  // namespace pulsetide::render
