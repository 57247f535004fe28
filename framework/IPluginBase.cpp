/*
 * Implements the base plug-in's shared state. It clamps and parses the configuration, saves and
 * restores parameter values, and keeps the editor size as one packed 64-bit atomic. It also runs a
 * queue that carries editor requests to the host's main thread. Wrapper callbacks (waker, resize
 * handler, restart requester) are stored as an atomic function pointer plus an atomic context. A
 * process-wide pointer holds the module's editor factory.
 */
#include "IPluginBase.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "EditorFactory.h"

namespace iplug {

namespace {
// Width goes in the high 32 bits and height in the low 32: 800 by 600 becomes 0x00000320'00000258.
// The cast through uint32_t keeps a negative side from spilling sign bits into the other half.
uint64_t PackSize(int width, int height) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32) |
         static_cast<uint32_t>(height);
}
}  // namespace

IPluginBase::IPluginBase(const Config& config) : mConfig(config) {
  // mParams has exactly kMaxParams entries, and every parameter access is bounded by NParams.
  mConfig.nParams = std::clamp(mConfig.nParams, 0, kMaxParams);
  mLatency.store(std::max(mConfig.latency, 0), std::memory_order_relaxed);
  mEditorSize.store(PackSize(mConfig.plugWidth, mConfig.plugHeight));
  ParseChannelIO(mConfig.channelIOStr);
}

IPluginBase::~IPluginBase() = default;

void IPluginBase::ParseChannelIO(const char* text) {
  // "2-2 2.2-2": configurations separated by spaces, inputs and outputs by '-', buses by '.'.
  mNumIOConfigs = 0;
  if (!text) return;
  const char* p = text;
  // "2.2-2 1-2" gives two configurations: inputs {2,2} with output {2}, then input {1} with output
  // {2}. Configurations beyond kMaxIOConfigs are ignored.
  while (*p && mNumIOConfigs < kMaxIOConfigs) {
    while (*p == ' ') ++p;
    if (!*p) break;
    IOConfig cfg;
    bool outputs = false;
    while (*p && *p != ' ') {
      if (*p == '-') {
        outputs = true;
        ++p;
        continue;
      }
      if (*p == '.') {
        ++p;
        continue;
      }
      // Any other character is skipped, so the parse never stops early.
      if (!std::isdigit(static_cast<unsigned char>(*p))) {
        ++p;
        continue;
      }
      char* end = nullptr;
      const long n = std::strtol(p, &end, 10);
      p = end;
      int& count = outputs ? cfg.nOutputBuses : cfg.nInputBuses;
      auto& channels = outputs ? cfg.outputChannels : cfg.inputChannels;
      // A bus beyond kMaxBuses is still consumed by strtol but not recorded.
      if (count < IOConfig::kMaxBuses) channels[static_cast<size_t>(count++)] = static_cast<int>(n);
    }
    mIOConfigs[static_cast<size_t>(mNumIOConfigs++)] = cfg;
  }
}

void IPluginBase::GetBusName(EBusDirection dir, int busIdx, int nBuses, char* buf, int bufSize) {
  if (!buf || bufSize <= 0) return;
  const auto size = static_cast<size_t>(bufSize);
  if (dir == EBusDirection::kInput) {
    if (nBuses == 1)
      std::snprintf(buf, size, "Input");
    else if (nBuses == 2)
      std::snprintf(buf, size, "%s", busIdx == 0 ? "Main" : "Aux");
    else
      std::snprintf(buf, size, "Input %i", busIdx);
  } else {
    if (nBuses == 1)
      std::snprintf(buf, size, "Output");
    else
      std::snprintf(buf, size, "Output %i", busIdx);
  }
}

bool IPluginBase::SerializeParams(IByteChunk& chunk) const {
  for (int i = 0; i < NParams(); ++i) {
    const double v = mParams[static_cast<size_t>(i)].Value();
    // Stops at the first failed append; the values already appended stay in the chunk.
    if (chunk.Put(&v) < 0) return false;
  }
  return true;
}

int IPluginBase::UnserializeParams(const IByteChunk& chunk, int startPos) {
  int pos = startPos;
  for (int i = 0; i < NParams() && pos >= 0; ++i) {
    double v = 0.0;
    pos = chunk.Get(&v, pos);
    // Values read before the failure stay stored; the remaining parameters keep their current
    // values.
    if (pos < 0) break;
    IParam& param = mParams[static_cast<size_t>(i)];
    // Stored bytes come from anywhere: a value that is not a finite number takes the default.
    param.Set(std::isfinite(v) ? v : param.GetDefault());
  }
  // Runs even after a short read, and only once every value is stored, so each OnParamChange sees
  // the complete restored set.
  OnParamReset();
  return pos;
}

void IPluginBase::OnParamReset() {
  for (int i = 0; i < NParams(); ++i) OnParamChange(i);
}

void IPluginBase::SetBlockSize(int frames) {
  mBlockSize.store(std::max(frames, 1), std::memory_order_relaxed);
}

void IPluginBase::OnParentWindowResize(int width, int height) {
  // Non-positive sizes are ignored, as are reports from hosts flagged by SetHostName.
  if (width > 0 && height > 0 && !mHostIgnoresFrameResize) SetEditorSize(width, height);
}

bool IPluginBase::ConstrainEditorResize(int& width, int& height) const {
  // With limits 400..1200, a width of 1300 becomes 1200 and the call returns false.
  const int w = std::clamp(width, mConfig.plugMinWidth, mConfig.plugMaxWidth);
  const int h = std::clamp(height, mConfig.plugMinHeight, mConfig.plugMaxHeight);
  const bool unchanged = (w == width && h == height);
  width = w;
  height = h;
  return unchanged;
}

void IPluginBase::SetEditorSize(int width, int height) {
  mEditorSize.store(PackSize(width, height));
}

bool IPluginBase::EditorResizeFromUI(int width, int height, bool needsPlatformResize) {
  (void)needsPlatformResize;
  if (width <= 0 || height <= 0) return false;
  MainThreadMessage message;
  message.kind = MainThreadMessage::Kind::kResize;
  message.a = width;
  message.b = height;
  // Stores nothing here: RunMainThreadMessages stores the size on the host's main thread.
  return PostToMainThread(message);
}

void IPluginBase::GetEditorOpenSize(int& width, int& height) const {
  width = GetEditorWidth();
  height = GetEditorHeight();
  if (width <= 0 || height <= 0) {
    width = mConfig.plugWidth;
    height = mConfig.plugHeight;
  }
}

void IPluginBase::SetMainThreadWaker(MainThreadWaker waker, void* context) {
  // The context is stored before the function. With sequentially consistent atomics, a reader that
  // sees the new waker also sees its context.
  mWakerContext.store(context);
  mWaker.store(waker);
}

bool IPluginBase::PostToMainThread(const MainThreadMessage& message) {
  // A full queue neither stores the message nor wakes the wrapper.
  if (!mMainThreadQueue.Push(message)) return false;
  if (const MainThreadWaker waker = mWaker.load()) waker(mWakerContext.load());
  return true;
}

int IPluginBase::RunMainThreadMessages(MainThreadHandler handler, void* context, bool resizes) {
  int n = 0;
  MainThreadMessage message;
  // Drains until empty, which includes messages pushed while it runs.
  while (mMainThreadQueue.Pop(message)) {
    ++n;
    if (message.kind == MainThreadMessage::Kind::kResize) {
      // A dropped resize still counts in the returned number.
      if (!resizes) continue;
      const EditorResizeHandler resize = mResizeHandler.load();
      // Without a handler the size is stored at once; a handler that refuses leaves the stored
      // size unchanged.
      if (!resize || resize(mResizeContext.load(), message.a, message.b))
        SetEditorSize(message.a, message.b);
    } else if (handler) {
      handler(context, message);
    }
  }
  return n;
}

int IPluginBase::DropMainThreadMessages() {
  int n = 0;
  MainThreadMessage message;
  while (mMainThreadQueue.Pop(message)) ++n;
  return n;
}

void IPluginBase::SetEditorResizeHandler(EditorResizeHandler handler, void* context) {
  mResizeContext.store(context);
  mResizeHandler.store(handler);
}

void IPluginBase::SetHostName(const char* name) {
  if (!name) return;
  char lower[64] = {};
  for (size_t i = 0; i + 1 < sizeof(lower) && name[i]; ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  // Matches case-insensitively against at most 63 characters. Each call recomputes both flags, so
  // a later name can clear them.
  mHostIgnoresFrameResize = std::strstr(lower, "cubase") || std::strstr(lower, "nuendo");
  // ardour (and the consoles built on it) run a plug-in's input ahead by the plug-in's latency
  // and give it the position of its output.
  mHostTimesOutput.store(std::strstr(lower, "ardour") || std::strstr(lower, "mixbus"),
                         std::memory_order_relaxed);
}

namespace {
// One per process, shared by every instance the module creates.
std::atomic<const EditorFactory*> sEditorFactory{nullptr};
}  // namespace

const EditorFactory* GetEditorFactory() {
  return sEditorFactory.load();
}

void SetEditorFactory(const EditorFactory* factory) {
  sEditorFactory.store(factory);
}

void IPluginBase::SetRestartRequester(RestartRequester requester, void* context) {
  mRestartContext.store(context);
  mRestartRequester.store(requester);
}

void IPluginBase::RequestRestart() {
  const RestartRequester requester = mRestartRequester.load();
  if (requester) requester(mRestartContext.load());
}

}  // namespace iplug
