// A stand-in for winhttp.dll that a test places beside a copy of a test program: loading it
// leaves "<its path>.loaded" beside it, and its one export answers as no real WinHTTP would.
#include <windows.h>

#include <string>

extern "C" __declspec(dllexport) BOOL WINAPI WinHttpCheckPlatform() { return FALSE; }

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = ::GetModuleFileNameW(self, path.data(), MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  path.resize(length);
  path += L".loaded";
  const HANDLE marker =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (marker != INVALID_HANDLE_VALUE) ::CloseHandle(marker);
  return TRUE;
}
