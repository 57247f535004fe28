// The editor's window on X11. Every editor thread opens a connection of its own to the X server
// (Xlib is used without XInitThreads: no connection is ever shared between threads), creates
// its child window under the host's window, and presents through an OpenGL 2.1 compatibility
// context made with GLX, or with XPutImage when OpenGL is not usable. Errors the X server
// reports on our connections are swallowed by an error handler of ours; every other error goes
// to the handler the process had before, so the host's own errors keep their behaviour.

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "EditorWindow.h"
#include "X11Input.h"

#ifndef GLX_CONTEXT_MAJOR_VERSION_ARB
#define GLX_CONTEXT_MAJOR_VERSION_ARB 0x2091
#define GLX_CONTEXT_MINOR_VERSION_ARB 0x2092
#endif
#ifndef GLX_CONTEXT_PROFILE_MASK_ARB
#define GLX_CONTEXT_PROFILE_MASK_ARB 0x9126
#define GLX_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB 0x00000002
#endif

namespace pulsetide::platform {

namespace {

// ---- The error handler: ours for our connections, the previous one for all others ----

constexpr int kMaxConnections = 64;
std::array<std::atomic<Display*>, kMaxConnections> sConnections{};
std::array<std::atomic<unsigned>, kMaxConnections> sErrors{};
std::atomic<XErrorHandler> sPreviousHandler{nullptr};
// Who holds the handler (open editors), and whether it is in Xlib's chain; on the host's main
// thread, where hosts set their own handlers too.
std::mutex sHandlerMutex;
int sHandlerUsers = 0;
bool sHandlerInstalled = false;

int OurErrorHandler(Display* display, XErrorEvent* event) {
  for (int i = 0; i < kMaxConnections; ++i) {
    if (sConnections[static_cast<size_t>(i)].load() == display) {
      sErrors[static_cast<size_t>(i)].fetch_add(1);
      return 0;
    }
  }
  const XErrorHandler previous = sPreviousHandler.load();
  return previous ? previous(display, event) : 0;
}

// Marks a connection as ours; the slot index, or -1 when every slot is taken.
int AdoptConnection(Display* display) {
  for (int i = 0; i < kMaxConnections; ++i) {
    Display* expected = nullptr;
    if (sConnections[static_cast<size_t>(i)].compare_exchange_strong(expected, display)) {
      sErrors[static_cast<size_t>(i)].store(0);
      return i;
    }
  }
  return -1;
}

void ReleaseConnection(int slot) {
  if (slot >= 0) sConnections[static_cast<size_t>(slot)].store(nullptr);
}

unsigned ErrorsOn(int slot) {
  return slot >= 0 ? sErrors[static_cast<size_t>(slot)].load() : 0;
}

// ---- The OpenGL loader: libGL opened once per module, its functions found once ----

struct GlApi {
  // GLX
  Bool (*QueryExtension)(Display*, int*, int*);
  GLXFBConfig* (*ChooseFBConfig)(Display*, int, const int*, int*);
  XVisualInfo* (*GetVisualFromFBConfig)(Display*, GLXFBConfig);
  GLXContext (*CreateNewContext)(Display*, GLXFBConfig, int, GLXContext, Bool);
  Bool (*MakeCurrent)(Display*, GLXDrawable, GLXContext);
  void (*SwapBuffers)(Display*, GLXDrawable);
  void (*DestroyContext)(Display*, GLXContext);
  void (*(*GetProcAddress)(const GLubyte*))();
  const char* (*QueryExtensionsString)(Display*, int);
  // GL 1.x
  const GLubyte* (*GetString)(GLenum);
  void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*MatrixMode)(GLenum);
  void (*LoadIdentity)();
  void (*Ortho)(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble);
  void (*GenTextures)(GLsizei, GLuint*);
  void (*DeleteTextures)(GLsizei, const GLuint*);
  void (*BindTexture)(GLenum, GLuint);
  void (*TexParameteri)(GLenum, GLenum, GLint);
  void (*TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
  void (*TexSubImage2D)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*);
  void (*PixelStorei)(GLenum, GLint);
  void (*Enable)(GLenum);
  void (*Disable)(GLenum);
  void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
  void (*Clear)(GLbitfield);
  void (*Begin)(GLenum);
  void (*End)();
  void (*TexCoord2f)(GLfloat, GLfloat);
  void (*Vertex2f)(GLfloat, GLfloat);
  void (*Scissor)(GLint, GLint, GLsizei, GLsizei);
  void (*TexEnvi)(GLenum, GLenum, GLint);
};

using CreateContextAttribsFn = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
using CopySubBufferFn = void (*)(Display*, GLXDrawable, int, int, int, int);

// Framebuffer objects (GL 3.0, or ARB_framebuffer_object in a 2.1 context), to copy a rectangle
// of the texture into the back buffer with a blit.
struct FramebufferApi {
  void (*GenFramebuffers)(GLsizei, GLuint*);
  void (*DeleteFramebuffers)(GLsizei, const GLuint*);
  void (*BindFramebuffer)(GLenum, GLuint);
  void (*FramebufferTexture2D)(GLenum, GLenum, GLenum, GLuint, GLint);
  GLenum (*CheckFramebufferStatus)(GLenum);
  void (*BlitFramebuffer)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield,
                          GLenum);
};

GlApi sGl{};
CreateContextAttribsFn sCreateContextAttribs = nullptr;
CopySubBufferFn sCopySubBuffer = nullptr;
FramebufferApi sFbo{};
bool sFboLoaded = false;

template <typename Fn>
bool FindProc(const GlApi& g, Fn& out, const char* name) {
  out = reinterpret_cast<Fn>(g.GetProcAddress(reinterpret_cast<const GLubyte*>(name)));
  return out != nullptr;
}
std::once_flag sGladInit;
bool sGladOK = false;

template <typename Fn>
bool Find(void* lib, Fn& out, const char* name) {
  out = reinterpret_cast<Fn>(dlsym(lib, name));
  return out != nullptr;
}

void LoadGlOnce() {
  // Kept loaded for the life of the process: drivers do not survive being unloaded.
  void* lib = dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = dlopen("libGL.so", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  GlApi& g = sGl;
  bool ok =
      Find(lib, g.QueryExtension, "glXQueryExtension") &&
      Find(lib, g.ChooseFBConfig, "glXChooseFBConfig") &&
      Find(lib, g.GetVisualFromFBConfig, "glXGetVisualFromFBConfig") &&
      Find(lib, g.CreateNewContext, "glXCreateNewContext") &&
      Find(lib, g.MakeCurrent, "glXMakeCurrent") && Find(lib, g.SwapBuffers, "glXSwapBuffers") &&
      Find(lib, g.DestroyContext, "glXDestroyContext") &&
      Find(lib, g.GetProcAddress, "glXGetProcAddressARB") &&
      Find(lib, g.QueryExtensionsString, "glXQueryExtensionsString") &&
      Find(lib, g.Scissor, "glScissor") && Find(lib, g.TexEnvi, "glTexEnvi") &&
      Find(lib, g.GetString, "glGetString") && Find(lib, g.Viewport, "glViewport") &&
      Find(lib, g.MatrixMode, "glMatrixMode") && Find(lib, g.LoadIdentity, "glLoadIdentity") &&
      Find(lib, g.Ortho, "glOrtho") && Find(lib, g.GenTextures, "glGenTextures") &&
      Find(lib, g.DeleteTextures, "glDeleteTextures") &&
      Find(lib, g.BindTexture, "glBindTexture") && Find(lib, g.TexParameteri, "glTexParameteri") &&
      Find(lib, g.TexImage2D, "glTexImage2D") && Find(lib, g.TexSubImage2D, "glTexSubImage2D") &&
      Find(lib, g.PixelStorei, "glPixelStorei") && Find(lib, g.Enable, "glEnable") &&
      Find(lib, g.Disable, "glDisable") && Find(lib, g.ClearColor, "glClearColor") &&
      Find(lib, g.Clear, "glClear") && Find(lib, g.Begin, "glBegin") && Find(lib, g.End, "glEnd") &&
      Find(lib, g.TexCoord2f, "glTexCoord2f") && Find(lib, g.Vertex2f, "glVertex2f");
  if (!ok) return;
  sCreateContextAttribs = reinterpret_cast<CreateContextAttribsFn>(
      g.GetProcAddress(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
  sCopySubBuffer = reinterpret_cast<CopySubBufferFn>(
      g.GetProcAddress(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
  FramebufferApi& f = sFbo;
  sFboLoaded = FindProc(g, f.GenFramebuffers, "glGenFramebuffers") &&
               FindProc(g, f.DeleteFramebuffers, "glDeleteFramebuffers") &&
               FindProc(g, f.BindFramebuffer, "glBindFramebuffer") &&
               FindProc(g, f.FramebufferTexture2D, "glFramebufferTexture2D") &&
               FindProc(g, f.CheckFramebufferStatus, "glCheckFramebufferStatus") &&
               FindProc(g, f.BlitFramebuffer, "glBlitFramebuffer");
  sGladOK = true;
}

// The Xft.dpi resource of a display over 96, or 0 when it is not set or not a number.
double ResourceScale(Display* display) {
  const char* resources = XResourceManagerString(display);
  if (!resources) return 0.0;
  const char* p = resources;
  while (*p) {
    const char* line = p;
    const char* end = std::strchr(p, '\n');
    p = end ? end + 1 : line + std::strlen(line);
    static constexpr char kKey[] = "Xft.dpi";
    if (std::strncmp(line, kKey, sizeof(kKey) - 1) != 0) continue;
    const char* q = line + sizeof(kKey) - 1;
    while (*q == ' ' || *q == '\t') ++q;
    if (*q != ':') continue;
    ++q;
    char* parsed = nullptr;
    const double dpi = std::strtod(q, &parsed);
    if (parsed == q || !std::isfinite(dpi) || dpi <= 0.0) return 0.0;
    return dpi / 96.0;
  }
  return 0.0;
}

bool ImageCompatible(const Visual* visual, int depth) {
  return visual && (depth == 24 || depth == 32) && visual->red_mask == 0xFF0000 &&
         visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
}

}  // namespace

bool OpenGLLoaded() {
  std::call_once(sGladInit, LoadGlOnce);
  return sGladOK;
}

void AcquireErrorHandler() {
  std::lock_guard<std::mutex> lock(sHandlerMutex);
  if (sHandlerUsers++ > 0 || sHandlerInstalled) return;
  sPreviousHandler.store(XSetErrorHandler(&OurErrorHandler));
  sHandlerInstalled = true;
}

void ReleaseErrorHandler() {
  std::lock_guard<std::mutex> lock(sHandlerMutex);
  if (sHandlerUsers == 0 || --sHandlerUsers > 0 || !sHandlerInstalled) return;
  // The host's handler goes back, so that nothing of this module is called once the host
  // unloads it.
  const XErrorHandler current = XSetErrorHandler(sPreviousHandler.load());
  if (current == &OurErrorHandler) {
    sHandlerInstalled = false;
    return;
  }
  // Someone set a handler over ours since, and may pass errors on to ours: that one stays in
  // place, ours stays in the chain, and this module stays loaded for the life of the process
  // (a reference the dynamic loader never gives back).
  XSetErrorHandler(current);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OurErrorHandler), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

struct EditorWindow::Impl {
  Display* display = nullptr;
  int slot = -1;
  Window parent = 0;
  Window window = 0;
  Colormap colormap = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  GLXContext context = nullptr;
  // GLX_MESA_copy_sub_buffer: a frame that changed a rectangle draws and shows that rectangle
  // only, while the back buffer holds the whole image (backComplete).
  bool copySubBuffer = false;
  bool backComplete = false;
  GLuint texture = 0;
  // Reads the texture for blits into the back buffer; 0 where framebuffer objects are missing
  // or refuse the texture (the rectangle is drawn as part of the quad instead).
  GLuint framebuffer = 0;
  bool framebufferUsable = false;
  int textureW = 0;
  int textureH = 0;
  int drawnW = 0;  // the window size of the last frame drawn with OpenGL
  int drawnH = 0;
  int width = 0;
  int height = 0;
  bool gone = false;
  bool imageOk = false;
  // A frame was not shown because the server's size of the window was not the one it was made
  // for; the next one is shown whole.
  bool showWhole = false;
  // The driver sized the window's buffers since the last swap (a draw, or making the context
  // current), and keeps that size until the next swap.
  bool buffersSized = false;
  X11Keyboard keyboard;

  bool CreateContext(GLXFBConfig config);
  // Whether the server has the window at width by height now (a round trip).
  bool ServerSizeIsOurs();
  void PresentGl(const uint8_t* pixels, int stride, int iw, int ih, int x, int y, int w, int h,
                 bool full);
  void PresentImage(const uint8_t* pixels, int stride, int iw, int ih, int x, int y, int w, int h);
};

EditorWindow::EditorWindow() : mImpl(std::make_unique<Impl>()) {}

EditorWindow::~EditorWindow() {
  Destroy();
}

bool EditorWindow::Create(uintptr_t parentId, int width, int height) {
  Destroy();
  Impl& m = *mImpl;
  m.display = XOpenDisplay(nullptr);
  if (!m.display) return false;
  m.slot = AdoptConnection(m.display);
  if (m.slot < 0) {
    XCloseDisplay(m.display);
    m.display = nullptr;
    return false;
  }
  m.parent = static_cast<Window>(parentId);
  XWindowAttributes parentAttrs{};
  if (!m.parent || !XGetWindowAttributes(m.display, m.parent, &parentAttrs)) {
    Destroy();
    return false;
  }
  // A parent with a real size gives the child its size; a placeholder of 1 by 1 does not.
  if (parentAttrs.width > 1 && parentAttrs.height > 1) {
    width = parentAttrs.width;
    height = parentAttrs.height;
  }
  width = std::max(width, 1);
  height = std::max(height, 1);
  const int screen = XScreenNumberOfScreen(parentAttrs.screen);
  const Window root = RootWindow(m.display, screen);

  // A double-buffered RGBA visual with OpenGL, when OpenGL works on this display.
  GLXFBConfig config = nullptr;
  int glxError = 0;
  int glxEvent = 0;
  if (OpenGLLoaded() && sGl.QueryExtension(m.display, &glxError, &glxEvent)) {
    static constexpr int kAttribs[] = {GLX_X_RENDERABLE,
                                       True,
                                       GLX_DRAWABLE_TYPE,
                                       GLX_WINDOW_BIT,
                                       GLX_RENDER_TYPE,
                                       GLX_RGBA_BIT,
                                       GLX_X_VISUAL_TYPE,
                                       GLX_TRUE_COLOR,
                                       GLX_RED_SIZE,
                                       8,
                                       GLX_GREEN_SIZE,
                                       8,
                                       GLX_BLUE_SIZE,
                                       8,
                                       GLX_DOUBLEBUFFER,
                                       True,
                                       GLX_STENCIL_SIZE,
                                       8,
                                       None};
    int count = 0;
    GLXFBConfig* configs = sGl.ChooseFBConfig(m.display, screen, kAttribs, &count);
    if (configs) {
      for (int i = 0; i < count && !config; ++i) {
        XVisualInfo* info = sGl.GetVisualFromFBConfig(m.display, configs[i]);
        if (info && info->depth == 24) {
          config = configs[i];
          m.visual = info->visual;
          m.depth = info->depth;
        }
        if (info) XFree(info);
      }
      XFree(configs);
    }
  }
  if (!config) {
    XVisualInfo info{};
    if (XMatchVisualInfo(m.display, screen, 24, TrueColor, &info)) {
      m.visual = info.visual;
      m.depth = info.depth;
    } else {
      m.visual = DefaultVisual(m.display, screen);
      m.depth = DefaultDepth(m.display, screen);
    }
  }
  m.colormap = XCreateColormap(m.display, root, m.visual, AllocNone);

  XSetWindowAttributes attrs{};
  attrs.colormap = m.colormap;
  attrs.border_pixel = 0;
  attrs.background_pixel = 0x0D0D0D;  // the editor's clear colour until the first frame
  // Key events only while renaming (TakeKeyboardFocus).
  attrs.event_mask = kPointerEventMask;
  m.window = XCreateWindow(m.display, m.parent, 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), 0, m.depth, InputOutput, m.visual,
                           CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attrs);
  // Our window's class, as a window manager or a host sees it.
  char name[] = "Pulsetide";
  XClassHint hint{name, name};
  XSetClassHint(m.display, m.window, &hint);
  XStoreName(m.display, m.window, name);
  // The host's window: its size and its destruction, by events (allowed on a foreign window;
  // it changes nothing for the host's own connection).
  XSelectInput(m.display, m.parent, StructureNotifyMask);
  XMapWindow(m.display, m.window);
  XSync(m.display, False);
  if (ErrorsOn(m.slot) != 0) {  // the parent went away, or the window was refused
    Destroy();
    return false;
  }
  m.width = width;
  m.height = height;

  if (config && m.CreateContext(config)) {
    // the context is current from here on, on this thread only
  } else {
    m.imageOk = ImageCompatible(m.visual, m.depth);
    m.gc = XCreateGC(m.display, m.window, 0, nullptr);
  }
  XSync(m.display, False);
  return true;
}

bool EditorWindow::Impl::CreateContext(GLXFBConfig config) {
  const unsigned before = ErrorsOn(slot);
  if (sCreateContextAttribs) {
    static constexpr int kContextAttribs[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                                              2,
                                              GLX_CONTEXT_MINOR_VERSION_ARB,
                                              1,
                                              GLX_CONTEXT_PROFILE_MASK_ARB,
                                              GLX_CONTEXT_COMPATIBILITY_PROFILE_BIT_ARB,
                                              None};
    context = sCreateContextAttribs(display, config, nullptr, True, kContextAttribs);
    XSync(display, False);
    if (ErrorsOn(slot) != before && context) {
      sGl.DestroyContext(display, context);
      context = nullptr;
    }
  }
  if (!context) context = sGl.CreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
  XSync(display, False);
  if (!context || ErrorsOn(slot) != before) {
    if (context) sGl.DestroyContext(display, context);
    context = nullptr;
    return false;
  }
  if (!sGl.MakeCurrent(display, window, context) || !sGl.GetString(GL_VERSION)) {
    sGl.MakeCurrent(display, None, nullptr);
    sGl.DestroyContext(display, context);
    context = nullptr;
    return false;
  }
  const char* extensions = sGl.QueryExtensionsString(display, DefaultScreen(display));
  buffersSized = true;
  copySubBuffer = sCopySubBuffer && extensions &&
                  std::strstr(extensions, "GLX_MESA_copy_sub_buffer") != nullptr;
  const char* version = reinterpret_cast<const char*>(sGl.GetString(GL_VERSION));
  const char* glExtensions = reinterpret_cast<const char*>(sGl.GetString(GL_EXTENSIONS));
  const bool fboSupported =
      (version && std::atoi(version) >= 3) ||
      (glExtensions && std::strstr(glExtensions, "GL_ARB_framebuffer_object") != nullptr);
  if (copySubBuffer && sFboLoaded && fboSupported) sFbo.GenFramebuffers(1, &framebuffer);
  // The texture's texels as they are: no blending, dithering or modulation by a colour.
  sGl.Disable(GL_BLEND);
  sGl.Disable(GL_DEPTH_TEST);
  sGl.Disable(GL_DITHER);
  sGl.TexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  sGl.GenTextures(1, &texture);
  sGl.BindTexture(GL_TEXTURE_2D, texture);
  sGl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  sGl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  sGl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  sGl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return true;
}

void EditorWindow::Destroy() {
  Impl& m = *mImpl;
  if (!m.display) return;
  if (m.context) {
    if (m.framebuffer) sFbo.DeleteFramebuffers(1, &m.framebuffer);
    if (m.texture) sGl.DeleteTextures(1, &m.texture);
    sGl.MakeCurrent(m.display, None, nullptr);
    sGl.DestroyContext(m.display, m.context);
  }
  if (m.gc) XFreeGC(m.display, m.gc);
  if (!m.gone) ReturnFocus(m.display, m.window, m.parent, m.keyboard);
  ReleaseKeyboard(m.keyboard);
  if (m.window && !m.gone) XDestroyWindow(m.display, m.window);
  if (m.colormap) XFreeColormap(m.display, m.colormap);
  XSync(m.display, False);
  Display* display = m.display;
  const int slot = m.slot;
  m = Impl{};
  XCloseDisplay(display);
  ReleaseConnection(slot);
}

void EditorWindow::ProcessEvents(WindowEvents& events, bool readConnection) {
  Impl& m = *mImpl;
  if (!m.display) return;
  bool handled = false;
  while ((readConnection ? XPending(m.display) : XEventsQueued(m.display, QueuedAlready)) > 0) {
    handled = true;
    XEvent event;
    XNextEvent(m.display, &event);
    switch (event.type) {
      case DestroyNotify:
        if (event.xdestroywindow.window == m.window || event.xdestroywindow.window == m.parent)
          m.gone = true;
        break;
      case ConfigureNotify: {
        const XConfigureEvent& c = event.xconfigure;
        if (c.window == m.parent && !m.gone) {
          // The host resized its window: the child follows it.
          if (c.width > 0 && c.height > 0 && (c.width != m.width || c.height != m.height))
            XResizeWindow(m.display, m.window, static_cast<unsigned>(c.width),
                          static_cast<unsigned>(c.height));
        } else if (c.window == m.window && c.width > 0 && c.height > 0 &&
                   (c.width != m.width || c.height != m.height)) {
          // Ours, by the host or by us.
          m.width = c.width;
          m.height = c.height;
          events.resized = true;
        }
        break;
      }
      case Expose:
        if (event.xexpose.window == m.window && event.xexpose.count == 0) events.exposed = true;
        break;
      default:
        DispatchInput(m.display, m.window, m.keyboard, event, m.gone ? nullptr : events.input);
        break;
    }
  }
  if (m.gone) events.gone = true;
  if (m.showWhole) events.exposed = true;  // a frame held back: the next one is shown whole
  // What handling queued events asked of the server goes out now (XPending flushes).
  if (handled && !readConnection) ProcessEvents(events, true);
}

void EditorWindow::TakeKeyboardFocus() {
  Impl& m = *mImpl;
  if (m.display && !m.gone) TakeFocus(m.display, m.window, m.keyboard);
}

void EditorWindow::ReturnKeyboardFocus() {
  Impl& m = *mImpl;
  if (m.display && !m.gone) ReturnFocus(m.display, m.window, m.parent, m.keyboard);
}

void EditorWindow::Present(const uint8_t* pixels, int stride, int imageWidth, int imageHeight,
                           int x, int y, int w, int h, bool full) {
  Impl& m = *mImpl;
  if (!m.display || m.gone || !pixels || imageWidth <= 0 || imageHeight <= 0) return;
  if (!ClipToImage(imageWidth, imageHeight, full, x, y, w, h)) return;
  if (m.context)
    m.PresentGl(pixels, stride, imageWidth, imageHeight, x, y, w, h, full);
  else if (m.imageOk)
    m.PresentImage(pixels, stride, imageWidth, imageHeight, x, y, w, h);
}

void EditorWindow::Impl::PresentGl(const uint8_t* pixels, int stride, int iw, int ih, int x, int y,
                                   int w, int h, bool full) {
  const GlApi& g = sGl;
  bool whole = full || showWhole || width != drawnW || height != drawnH;
  g.BindTexture(GL_TEXTURE_2D, texture);
  g.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
  g.PixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
  if (iw != textureW || ih != textureH) {
    g.PixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    g.PixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    // An unsized format lets the driver keep the texels as they come (Mesa's software driver
    // then copies an update instead of converting it: 0.05 ms for the scope at 720 by 320,
    // against 0.13 ms with GL_RGBA8).
    g.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, iw, ih, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    textureW = iw;
    textureH = ih;
    whole = true;
    if (framebuffer) {
      sFbo.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
      sFbo.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture,
                                0);
      framebufferUsable =
          sFbo.CheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
      sFbo.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
  } else {
    // Only the rectangle that changed travels to the texture.
    g.PixelStorei(GL_UNPACK_SKIP_PIXELS, x);
    g.PixelStorei(GL_UNPACK_SKIP_ROWS, y);
    g.TexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  }
  g.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  g.PixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  g.PixelStorei(GL_UNPACK_SKIP_ROWS, 0);

  // Mesa's software driver sizes the window's buffers from the server's size of the window,
  // which it reads at the first draw after a swap (or after the context is made current) and
  // keeps until the next swap; GL counts rows from the bottom of those buffers. A frame drawn for
  // another size than the buffers' shows shifted by the difference, its bottom or top cut off.
  // So a frame of a new size is drawn only into buffers sized after the last swap, and only
  // while the server has the window at that size (a resize whose event has not been read yet
  // holds the frame back; the event on its way brings the frame of the right size).
  const bool resized = width != drawnW || height != drawnH;
  const bool sizesBuffers = !buffersSized || resized;
  if (sizesBuffers && !ServerSizeIsOurs()) {
    showWhole = true;
    return;
  }
  showWhole = false;
  if (resized && buffersSized) {
    // The buffers still have the old size: a swap lets them go. What it shows is the frame the
    // window shows already (partial frames keep the back buffer whole), or the window's own
    // background before the first frame, from the top-left corner either way.
    if (!backComplete) {
      g.ClearColor(13.0f / 255.0f, 13.0f / 255.0f, 13.0f / 255.0f, 1.0f);
      g.Clear(GL_COLOR_BUFFER_BIT);
    }
    g.SwapBuffers(display, window);
    backComplete = false;
  }
  buffersSized = true;  // by the next draw, at the size the server has now
  drawnW = width;
  drawnH = height;

  // The whole image on a window-sized quad, top row first; with a scissor, only the part of it
  // inside the rectangle is drawn.
  const auto fw = static_cast<GLfloat>(iw);
  const auto fh = static_cast<GLfloat>(ih);
  const int windowY = height - y - h;  // GL's rows count from the bottom
  auto draw = [&](bool scissor) {
    g.Viewport(0, 0, width, height);
    g.MatrixMode(GL_PROJECTION);
    g.LoadIdentity();
    g.Ortho(0.0, width, height, 0.0, -1.0, 1.0);
    g.MatrixMode(GL_MODELVIEW);
    g.LoadIdentity();
    if (scissor) {
      g.Enable(GL_SCISSOR_TEST);
      g.Scissor(x, windowY, w, h);
    }
    g.ClearColor(13.0f / 255.0f, 13.0f / 255.0f, 13.0f / 255.0f, 1.0f);
    g.Clear(GL_COLOR_BUFFER_BIT);
    g.Enable(GL_TEXTURE_2D);
    g.Begin(GL_QUADS);
    g.TexCoord2f(0.0f, 0.0f);
    g.Vertex2f(0.0f, 0.0f);
    g.TexCoord2f(1.0f, 0.0f);
    g.Vertex2f(fw, 0.0f);
    g.TexCoord2f(1.0f, 1.0f);
    g.Vertex2f(fw, fh);
    g.TexCoord2f(0.0f, 1.0f);
    g.Vertex2f(0.0f, fh);
    g.End();
    g.Disable(GL_TEXTURE_2D);
    if (scissor) g.Disable(GL_SCISSOR_TEST);
  };

  if (!whole && copySubBuffer) {
    // The window shows the previous frame: put what changed into the back buffer and show just
    // that. A back buffer that a swap left undefined is drawn whole first, and holds the whole
    // image from then on.
    if (backComplete && framebufferUsable) {
      // A blit turned over (the texture's rows count from the image's top, the window's from
      // its bottom), which leaves the rows in memory in the same order: Mesa's software driver
      // does it as a plain copy, where drawing goes through its rasteriser.
      sFbo.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
      sFbo.BlitFramebuffer(x, y, x + w, y + h, x, height - y, x + w, windowY, GL_COLOR_BUFFER_BIT,
                           GL_NEAREST);
      sFbo.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    } else {
      draw(backComplete);
    }
    backComplete = true;
    sCopySubBuffer(display, window, x, windowY, w, h);
    return;
  }
  draw(false);
  g.SwapBuffers(display, window);
  backComplete = false;  // what a swap leaves in the back buffer is undefined
  buffersSized = false;  // the next draw sizes them anew
}

bool EditorWindow::Impl::ServerSizeIsOurs() {
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned w = 0;
  unsigned h = 0;
  unsigned border = 0;
  unsigned bits = 0;
  return XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &bits) &&
         static_cast<int>(w) == width && static_cast<int>(h) == height;
}

void EditorWindow::Impl::PresentImage(const uint8_t* pixels, int stride, int iw, int ih, int x,
                                      int y, int w, int h) {
  XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(pixels)),
                               static_cast<unsigned>(iw), static_cast<unsigned>(ih), 32, stride);
  if (!image) return;
  // The pixels are 32-bit words in this machine's order; Xlib converts for the server.
  image->byte_order = LSBFirst;
  XPutImage(display, window, gc, image, x, y, x, y, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  image->data = nullptr;  // not ours to free
  XDestroyImage(image);
  XFlush(display);
}

int EditorWindow::Width() const {
  return mImpl->width;
}
int EditorWindow::Height() const {
  return mImpl->height;
}
bool EditorWindow::Gone() const {
  return mImpl->gone;
}
bool EditorWindow::UsesOpenGL() const {
  return mImpl->context != nullptr;
}
uintptr_t EditorWindow::NativeWindow() const {
  return static_cast<uintptr_t>(mImpl->window);
}

double EditorWindow::ProbeDisplayScale(bool& available) {
  Display* display = XOpenDisplay(nullptr);
  available = display != nullptr;
  if (!display) return 0.0;
  const double scale = ResourceScale(display);
  XCloseDisplay(display);
  return scale;
}

// ---- WaitSignal: an eventfd ----

struct WaitSignal::Impl {
  int fd = -1;
};

double EditorWindow::WindowScale(uintptr_t window) {
  (void)window;  // X11 windows carry no scale of their own: the display's holds
  return 0.0;
}

int EditorWindow::Wait(const WaitSignal& wake, int64_t timeoutNs) {
  if (timeoutNs <= 0) return 0;
  const timespec timeout{static_cast<time_t>(timeoutNs / 1000000000),
                         static_cast<long>(timeoutNs % 1000000000)};
  const int wakeFd = wake.mImpl ? wake.mImpl->fd : -1;
  pollfd fds[2] = {{wakeFd, POLLIN, 0},
                   {mImpl->display ? ConnectionNumber(mImpl->display) : -1, POLLIN, 0}};
  const int n = ppoll(fds, 2, &timeout, nullptr);
  if (n < 0) return -1;
  if (fds[0].revents & POLLIN) {
    // Consumed: a wake that stayed set would end every later wait at once.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = read(wakeFd, &count, sizeof(count));
  }
  return n > 0 && (fds[1].revents & POLLIN) ? 1 : 0;
}

WaitSignal::WaitSignal() : mImpl(std::make_unique<Impl>()) {
  mImpl->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

WaitSignal::~WaitSignal() {
  if (mImpl->fd >= 0) close(mImpl->fd);
}

bool WaitSignal::Valid() const {
  return mImpl->fd >= 0;
}

void WaitSignal::Set() {
  if (mImpl->fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(mImpl->fd, &one, sizeof(one));
}

bool WaitSignal::WaitHandlingSent(int timeoutMs) const {
  // X11 windows send the host's thread nothing: a plain wait.
  if (mImpl->fd < 0) return false;
  pollfd fd{mImpl->fd, POLLIN, 0};
  int n = 0;
  do {
    n = poll(&fd, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace pulsetide::platform
