// Linked into each module that offers the editor (and into the programs that open editors
// through the plug-in): registers the editor library's factory when the module loads.

#include "EditorFactory.h"
#include "PulsetideUI.h"

namespace {

const bool sRegistered = [] {
  iplug::SetEditorFactory(&pulsetide::kPulsetideEditorFactory);
  return true;
}();

}  // namespace
