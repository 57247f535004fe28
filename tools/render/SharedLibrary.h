#pragma once
// Loading a plug-in module into pulsetide-render: dlopen on Linux, LoadLibrary on Windows.

#include <string>

namespace pulsetide::render {

// Loads the library at path (made absolute, so that no search path is consulted). Null, with a
// one-line reason in error, when it cannot be loaded.
void* LoadSharedLibrary(const std::string& path, std::string& error);
// The address of an exported symbol, or null.
void* SharedLibrarySymbol(void* library, const char* name);
void CloseSharedLibrary(void* library);

// This program's own file, or an empty string when it cannot be found.
std::string ExecutablePath();
// The id of this process.
unsigned long CurrentProcessId();
// Whether standard error is a terminal.
bool StderrIsTerminal();

}  // namespace pulsetide::render
