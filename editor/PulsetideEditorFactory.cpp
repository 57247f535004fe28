// The editor library's factory for the plug-in layer: an open editor is a PulsetideUI with its
// thread running, closed when the plug-in deletes it.

#include <new>

#include "EditorFactory.h"
#include "EditorWindow.h"
#include "Pulsetide.h"
#include "PulsetideUI.h"

namespace pulsetide {

namespace {

class OpenEditor final : public iplug::IEditor {
 public:
  ~OpenEditor() override { mUi.Close(); }
  bool Open(Pulsetide& plug, void* parent, int width, int height) {
    return mUi.Open(parent, width, height, &plug);
  }
  bool OfferHostKey(uint32_t character, int virtualKey, bool down) override {
    return mUi.OfferHostKey(character, virtualKey, down);
  }
  uint64_t FramesPresented() const override { return mUi.FramesPresented(); }

 private:
  PulsetideUI mUi;
};

iplug::IEditor* OpenPulsetideEditor(iplug::IPluginBase& plug, void* parent, int width, int height) {
  // Every plug-in of the modules this library goes into is a Pulsetide.
  auto* editor = new (std::nothrow) OpenEditor();
  if (!editor) return nullptr;
  if (!editor->Open(static_cast<Pulsetide&>(plug), parent, width, height)) {
    delete editor;
    return nullptr;
  }
  return editor;
}

bool ProbeDisplay(double& scale) {
  bool available = false;
  scale = platform::EditorWindow::ProbeDisplayScale(available);
  return available;
}

double WindowScale(void* parent) {
  return platform::EditorWindow::WindowScale(reinterpret_cast<uintptr_t>(parent));
}

}  // namespace

const iplug::EditorFactory kPulsetideEditorFactory = {&OpenPulsetideEditor, &ProbeDisplay,
                                                      &WindowScale};

}  // namespace pulsetide
