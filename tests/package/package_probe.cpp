// Looks at the installed Windows program from outside, for scripts/windows-package-test.sh:
//   package_probe version FILE         its version resource, icon and manifest
//   package_probe run FILE SHOT.bmp    starts it, waits for its window, prints the window's title,
//                                      client size in physical pixels and DPI awareness, saves a
//                                      screenshot of it, then closes it as a user does and waits
//                                      for the exit
//   package_probe products UPGRADE     the installed products of that UpgradeCode and versions
// Prints "name=value" lines (UTF-8); exits non-zero when it cannot do what was asked.
#include <windows.h>

#include <msi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/utf16.h"
#include "support/screenshot_win32.h"

namespace {

void print(const char* name, const std::wstring& value) {
  std::printf("%s=%s\n", name, norta::win::to_utf8(value).c_str());
}

int version(const wchar_t* file) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file, &ignored);
  if (size == 0) {
    std::printf("no version resource\n");
    return 1;
  }
  std::vector<char> data(size);
  if (!::GetFileVersionInfoW(file, 0, size, data.data())) return 1;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) {
    std::printf("fixed=%d.%d.%d.%d\n", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
  }
  struct Translation {
    WORD language;
    WORD codepage;
  }* translation = nullptr;
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof *translation) {
    return 1;
  }
  for (const wchar_t* name : {L"CompanyName", L"ProductName", L"FileDescription", L"FileVersion",
                              L"ProductVersion", L"OriginalFilename"}) {
    wchar_t key[128];
    std::swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
                  translation->codepage, name);
    wchar_t* value = nullptr;
    if (::VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&value), &length)) {
      print(norta::win::to_utf8(name).c_str(), value);
    }
  }
  // The resources themselves: loaded as data, never run.
  HMODULE module =
      ::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return 1;
  std::printf("icon=%s\n",
              ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON) ? "yes" : "no");
  if (HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
    const char* text = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
    const std::string manifest(text, ::SizeofResource(module, found));
    for (const char* needle :
         {"PerMonitorV2", "Microsoft.Windows.Common-Controls", "asInvoker", "longPathAware",
          "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "<activeCodePage"}) {
      std::printf("manifest %s=%s\n", needle,
                  manifest.find(needle) != std::string::npos ? "yes" : "no");
    }
  }
  ::FreeLibrary(module);
  return 0;
}

struct Search {
  DWORD process;
  HWND found;
};

BOOL CALLBACK find_window(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == search->process && ::IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

int run(const wchar_t* file, const wchar_t* shot) {
  std::wstring command = L"\"" + std::wstring(file) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(file, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    std::printf("cannot start the program (error %lu)\n", ::GetLastError());
    return 1;
  }
  Search search{process.dwProcessId, nullptr};
  for (int i = 0; i < 300 && search.found == nullptr; ++i) {  // up to 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::EnumWindows(find_window, reinterpret_cast<LPARAM>(&search));
  }
  int status = 0;
  if (search.found == nullptr) {
    std::printf("no window appeared\n");
    ::TerminateProcess(process.hProcess, 1);
    status = 1;
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let it paint
    std::wstring title(256, L'\0');
    title.resize(static_cast<std::size_t>(::GetWindowTextW(search.found, title.data(), 256)));
    print("title", title);
    RECT client{};
    ::GetClientRect(search.found, &client);
    std::printf("client=%ldx%ld\n", client.right, client.bottom);
    // 2 (per monitor) when Windows took the manifest's DPI awareness; 0 would be bitmap-stretched.
    std::printf("awareness=%d\n", static_cast<int>(::GetAwarenessFromDpiAwarenessContext(
                                      ::GetWindowDpiAwarenessContext(search.found))));
    std::printf("screenshot=%s\n",
                norta::test::save_screenshot(search.found, shot) ? "saved" : "failed");
    ::PostMessageW(search.found, WM_CLOSE, 0, 0);
    if (::WaitForSingleObject(process.hProcess, 15000) != WAIT_OBJECT_0) {
      std::printf("the program did not end after its window was closed\n");
      ::TerminateProcess(process.hProcess, 1);
      status = 1;
    } else {
      std::printf("closed=yes\n");
    }
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return status;
}

int products(const wchar_t* upgrade_code) {
  wchar_t product[39];
  int count = 0;
  for (DWORD i = 0; ::MsiEnumRelatedProductsW(upgrade_code, 0, i, product) == ERROR_SUCCESS; ++i) {
    wchar_t installed[64];
    DWORD size = 64;
    if (::MsiGetProductInfoW(product, INSTALLPROPERTY_VERSIONSTRING, installed, &size) !=
        ERROR_SUCCESS) {
      installed[0] = L'\0';
    }
    print("product", std::wstring(product) + L" " + installed);
    ++count;
  }
  std::printf("products=%d\n", count);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Physical pixels: the window's real size at the display's DPI.
  ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const std::wstring command = argc > 1 ? argv[1] : L"";
  int status = 2;
  if (command == L"version" && argc == 3) status = version(argv[2]);
  if (command == L"run" && argc == 4) status = run(argv[2], argv[3]);
  if (command == L"products" && argc == 3) status = products(argv[2]);
  if (status == 2) std::fprintf(stderr, "usage: package_probe version|run|products ...\n");
  std::fflush(stdout);
  return status;
}
