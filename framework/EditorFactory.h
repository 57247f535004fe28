#pragma once
// The plug-in's editor as the plug-in layer sees it. The editor library provides the factory and
// registers it when the module is loaded; a module built without an editor registers none, and
// its plug-ins then open no editor. The plug-in so creates its editor through this layer and
// never names the editor's or a window system's types.

#include <cstdint>

namespace iplug {

class IPluginBase;

// One open editor. Deleting it closes it: the call returns once the editor's thread has ended.
class IEditor {
 public:
  virtual ~IEditor() = default;
  // [host] A key the host passes on (VST3 onKeyDown/onKeyUp); true when the editor took it.
  virtual bool OfferHostKey(uint32_t character, int virtualKey, bool down) = 0;
  // [any] Frames the editor has shown so far.
  virtual uint64_t FramesPresented() const = 0;
};

struct EditorFactory {
  // [host] Opens an editor of plug in parent (the host's native window) at width by height and
  // returns once its window exists; null when none could be opened there.
  IEditor* (*open)(IPluginBase& plug, void* parent, int width, int height);
  // [host] True when a display to open an editor on can be reached; scale becomes the display's
  // scale, 0 when it gives none.
  bool (*probeDisplay)(double& scale);
  // [host] The scale of the monitor the native window parent is on; 0 when unknown.
  double (*windowScale)(void* parent);
};

// [any] The module's editor factory; null when it has none. Set while the module loads.
const EditorFactory* GetEditorFactory();
void SetEditorFactory(const EditorFactory* factory);

}  // namespace iplug
