// A Pulsetide instance in a process of its own, driven over stdin for tests across processes.
// Usage: pt_groove_peer REGISTRY ROLE [NAME]
// Commands, one per line, each answered with "ok" once done:
//   block LEVEL   process one 64-frame block of constant LEVEL on both channels at 48 kHz
//   play POS LEVEL  the same, with the host's transport playing at timeline position POS
//   rename NAME   set the instance name
//   name          answered with the instance's display name instead of "ok"
//   quit          destroy the instance and exit

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Pulsetide.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  iplug::InstanceInfo info;
  info.registryName = argv[1];
  auto plug = std::make_unique<pulsetide::Pulsetide>(info);
  plug->SetSampleRate(48000.0);
  plug->GetParam(pulsetide::kRole)->Set(std::stod(argv[2]));
  plug->OnParamChange(pulsetide::kRole);
  if (argc > 3) plug->SetInstanceName(argv[3]);
  if (!plug->Shm().IsOpen()) return 3;

  std::vector<double> l(64), r(64);
  std::string line;
  std::cout << "ok" << std::endl;
  while (std::getline(std::cin, line)) {
    const bool play = line.rfind("play ", 0) == 0;
    if (play || line.rfind("block ", 0) == 0) {
      double level = 0.0;
      iplug::IPluginBase::Transport transport;
      if (play) {
        std::istringstream words(line.substr(5));
        transport.playing = true;
        words >> transport.samplePos >> level;
      } else {
        level = std::stod(line.substr(6));
      }
      plug->SetTransport(transport);
      std::fill(l.begin(), l.end(), level);
      std::fill(r.begin(), r.end(), level);
      double* io[2] = {l.data(), r.data()};
      plug->ProcessBlock(io, io, 64);
    } else if (line.rfind("rename ", 0) == 0) {
      plug->SetInstanceName(line.substr(7).c_str());
    } else if (line == "name") {
      char name[pulsetide::SharedName::kSize];
      plug->GetInstanceName(name);
      std::cout << name << std::endl;
      continue;
    } else if (line == "quit") {
      plug.reset();
      std::cout << "ok" << std::endl;
      return 0;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
