#pragma once
// A Win32 host of the tests' own for the Windows modules' editors: a top-level window and, in
// it, the frame a host gives a plug-in's editor, both owned by the test's main thread (the
// host's main thread), whose message loop also runs the host's side of CLAP and VST3. Every
// call the plug-in makes into the host is checked to come from that thread.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MainThreadCheck.h"

namespace pulsetide::test {

// The host's windows. The top-level window is made once per test program: without a window
// manager, Wine takes 2 s to hide or destroy one.
class HostWindows {
 public:
  static HostWindows& Get() {
    static HostWindows sWindows;
    return sWindows;
  }
  HWND Top() const { return mTop; }
  // A new frame of width by height at (0, 0) in the top-level window.
  HWND MakeFrame(int width, int height) {
    HWND frame = CreateWindowExW(0, kFrameClass, L"frame",
                                 WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, 0,
                                 width, height, mTop, nullptr, GetModuleHandleW(nullptr), nullptr);
    Pump(std::chrono::milliseconds(0));
    return frame;
  }
  // Keys that reached the top-level window (WM_KEYDOWN's virtual key).
  std::vector<WPARAM> keysAtTop;
  // Runs the host's main loop for at least duration: the window messages, then tick.
  std::function<void()> tick;
  void Pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    do {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (tick) tick();
      if (std::chrono::steady_clock::now() >= end) break;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
    } while (true);
  }
  // Pumps until done() holds or timeout passed; true when it held.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      Pump(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  static constexpr wchar_t kTopClass[] = L"PtTestHostTop";
  static constexpr wchar_t kFrameClass[] = L"PtTestHostFrame";

  HostWindows() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TopProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = CreateSolidBrush(RGB(40, 200, 40));
    wc.lpszClassName = kTopClass;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = &DefWindowProcW;
    wc.hbrBackground = CreateSolidBrush(RGB(200, 40, 200));
    wc.lpszClassName = kFrameClass;
    RegisterClassExW(&wc);
    mTop = CreateWindowExW(0, kTopClass, L"Pulsetide test host", WS_POPUP | WS_VISIBLE, 0, 0, 1280,
                           1000, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    Pump(std::chrono::milliseconds(50));
  }
  static LRESULT CALLBACK TopProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_KEYDOWN) Get().keysAtTop.push_back(wParam);
    return DefWindowProcW(window, message, wParam, lParam);
  }

  HWND mTop = nullptr;
};

// The editor's child window in a frame, when there is one.
inline HWND EditorIn(HWND frame) {
  return FindWindowExW(frame, nullptr, L"Pulsetide", nullptr);
}

// The threads of this process, as the system lists them.
inline int CountThreads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  int n = 0;
  for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

// Windows of class "Pulsetide" anywhere under the top-level window.
inline int CountEditorWindows() {
  int n = 0;
  EnumChildWindows(
      HostWindows::Get().Top(),
      [](HWND window, LPARAM count) -> BOOL {
        wchar_t name[32] = {};
        GetClassNameW(window, name, 32);
        if (std::wstring(name) == L"Pulsetide") ++*reinterpret_cast<int*>(count);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&n));
  return n;
}

// Input as the window system delivers it: posted to the editor's window (client pixels).
inline void PostButton(HWND window, UINT message, int x, int y) {
  PostMessageW(window, message, message == WM_LBUTTONUP ? 0 : MK_LBUTTON, MAKELPARAM(x, y));
}
inline void PostDrag(HWND window, int x0, int y0, int x1, int y1, int steps) {
  PostButton(window, WM_LBUTTONDOWN, x0, y0);
  for (int i = 1; i <= steps; ++i)
    PostButton(window, WM_MOUSEMOVE, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
  PostButton(window, WM_LBUTTONUP, x1, y1);
}

// The screen's pixels of a window, read back from the screen's device context.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB
  uint32_t At(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  // Writes the picture as a 24-bit BMP, to look at.
  void SaveBmp(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    const uint32_t row = static_cast<uint32_t>((width * 3 + 3) & ~3);
    const uint32_t size = 54 + row * static_cast<uint32_t>(height);
    uint8_t header[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(-height));
    header[26] = 1;
    header[28] = 24;
    std::fwrite(header, 1, sizeof(header), f);
    std::vector<uint8_t> line(row, 0);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint32_t c = At(x, y);
        line[static_cast<size_t>(x) * 3] = static_cast<uint8_t>(c);
        line[static_cast<size_t>(x) * 3 + 1] = static_cast<uint8_t>(c >> 8);
        line[static_cast<size_t>(x) * 3 + 2] = static_cast<uint8_t>(c >> 16);
      }
      std::fwrite(line.data(), 1, line.size(), f);
    }
    std::fclose(f);
  }
  static Screenshot Of(HWND window) {
    Screenshot shot;
    RECT r{};
    GetWindowRect(window, &r);
    shot.width = r.right - r.left;
    shot.height = r.bottom - r.top;
    if (shot.width <= 0 || shot.height <= 0) return shot;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = shot.width;
    info.bmiHeader.biHeight = -shot.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, shot.width, shot.height, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    shot.pixels.resize(static_cast<size_t>(shot.width) * static_cast<size_t>(shot.height));
    const auto* p = static_cast<const uint32_t*>(bits);
    for (size_t i = 0; i < shot.pixels.size(); ++i) shot.pixels[i] = p[i] & 0xFFFFFFu;
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return shot;
  }
};

}  // namespace pulsetide::test
