// A CLAP Sender in a process of its own, for the tests in which two host processes pair up.
// Usage: pt_clap_sender_peer CLAP_MODULE SEGMENT NAME
// It loads the module, makes one instance in role Sender named NAME that joins the registry
// SEGMENT, activates it at 48 kHz and answers "ok". Commands, one per line, each answered with
// "ok" once done (anything else ends the process with "error"):
//   block N   processes the N-th 256-frame block of the drum track (a hit every 0.25 s)
//   quit      destroys the instance and exits

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ClapTestHost.h"

namespace {

constexpr uint32_t kFrames = 256;

// The drum track of the pair tests: a short decaying burst every 0.25 s, the first at 0.125 s.
double Drum(int block, int i) {
  const int t = block * static_cast<int>(kFrames) + i;
  const int sinceHit = (t + 6000) % 12000;
  const double hit = sinceHit < 480 ? 0.9 * std::exp(-sinceHit / 120.0) : 0.0;
  return i % 2 ? hit : -hit;
}

// A state chunk in the current layout: the name, no peer, the editor size and five values:
// full sensitivity, 1 ms attack, 80 ms release, Mix 0 dB, role Sender.
std::vector<uint8_t> SenderChunk(const std::string& name) {
  std::vector<uint8_t> out(184, 0);
  const int32_t head[2] = {0x50545047, 1};
  const int32_t size[2] = {720, 320};
  const std::array<double, 5> values = {1.0, 1.0, 80.0, 0.0, 0.0};
  std::memcpy(&out[0], head, 8);
  std::memcpy(&out[8], name.data(), std::min<size_t>(name.size(), 63));
  std::memcpy(&out[136], size, 8);
  std::memcpy(&out[144], values.data(), 40);
  return out;
}

int Answer(const char* word, int code) {
  std::cout << word << std::endl;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pulsetide::test;
  if (argc < 4) return Answer("error", 2);
  const ClapModule module(argv[1]);
  if (!module.Factory()) return Answer("error", 3);
  TestHost host(argv[2]);
  {
    Instance sender(module, host);
    if (!sender.initialised || !sender.state) return Answer("error", 4);
    MemoryIStream in(SenderChunk(argv[3]));
    if (!sender.state->load(sender.plugin, in.Stream())) return Answer("error", 5);
    if (!sender.plugin->activate(sender.plugin, 48000.0, 1, kFrames)) return Answer("error", 6);
    Answer("ok", 0);

    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("block ", 0) == 0) {
        const int block = std::stoi(line.substr(6));
        StereoBuffers drums(kFrames, true);
        for (uint32_t i = 0; i < kFrames; ++i)
          for (int c = 0; c < 2; ++c) drums.SetInput(c, i, Drum(block, static_cast<int>(i)));
        if (sender.plugin->process(sender.plugin, &drums.process) != CLAP_PROCESS_CONTINUE)
          return Answer("error", 7);
        Answer("ok", 0);
      } else if (line == "quit") {
        break;
      } else {
        return Answer("error", 8);
      }
    }
    sender.plugin->deactivate(sender.plugin);
  }
  module.Entry()->deinit();
  return Answer("ok", 0);
}
