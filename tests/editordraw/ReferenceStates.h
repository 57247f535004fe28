#pragma once
// The editor states of the reference frames in reference/, shared by the drawing tests of every
// platform (no drawing library here).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "EditorLayout.h"
#include "EditorPainter.h"

namespace pulsetide::test {

inline PTInstanceInfo Peer(uint64_t id, const char* name, int role) {
  PTInstanceInfo p;
  p.memberId = id;
  std::strncpy(p.name, name, sizeof p.name - 1);
  p.role = role;
  return p;
}

// A groove-like envelope: decaying transients at regular beats, oldest first.
inline std::vector<float> GrooveScope(int beats = 6, float peak = 0.6f) {
  std::vector<float> scope(kScopePoints, 0.0f);
  const int period = kScopePoints / beats;
  for (int i = 0; i < kScopePoints; ++i) {
    const int phase = (i + period / 3) % period;
    const float accent = (i / period) % 2 == 0 ? 1.0f : 0.55f;
    scope[static_cast<size_t>(i)] = peak * accent * static_cast<float>(std::exp(-phase / 260.0));
  }
  return scope;
}

inline EditorFrameState DefaultState() {
  EditorFrameState s;
  s.instanceName = "Pulsetide #1";
  return s;
}

// One reference frame: its file in reference/ (name + ".png"), the state drawn, with or without
// the font.
struct ReferenceCase {
  const char* name;
  EditorFrameState state;
  bool withFont;
};

inline std::vector<ReferenceCase> ReferenceCases() {
  std::vector<ReferenceCase> cases;

  cases.push_back({"default", DefaultState(), true});

  EditorFrameState renaming = DefaultState();
  renaming.editing = true;
  renaming.editBuffer = "Kick bus \xE2\x80\x94 left";
  renaming.hover = kHitName;
  cases.push_back({"renaming", renaming, true});

  EditorFrameState receiver = DefaultState();
  receiver.instanceName = "Bass follower";
  receiver.params[0] = 0.8;
  receiver.params[1] = 12.0;
  receiver.params[2] = 350.0;
  receiver.params[3] = -6.5;
  receiver.params[4] = 1.0;
  receiver.peers = {Peer(11, "Drums", 0), Peer(12, "Pad chain", 1), Peer(13, "Vox", 2)};
  receiver.selectedPeer = 12;
  receiver.persistedPeerName = "Pad chain";
  receiver.scope = GrooveScope();
  receiver.hover = kHitPeer;
  cases.push_back({"receiver_follows_receive_only", receiver, true});

  EditorFrameState spike = DefaultState();
  spike.scope.assign(kScopePoints, 0.0f);
  spike.scope[3000] = 1.0f;
  spike.hover = kHitScope;
  cases.push_back({"scope_one_spike", spike, true});

  // Set by the host to Aligned, and the pointer over the switch: its tooltip.
  EditorFrameState aligned = DefaultState();
  aligned.params[5] = 1.0;
  aligned.hover = kHitTiming;
  cases.push_back({"timing_aligned", aligned, true});

  EditorFrameState noFont = DefaultState();
  noFont.scope = GrooveScope();
  noFont.peers = {Peer(21, "Drums", 0)};
  noFont.selectedPeer = 21;
  noFont.hover = kHitResize;
  cases.push_back({"no_font", noFont, false});
  return cases;
}

inline void PrintTo(const ReferenceCase& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace pulsetide::test
