// Windows only: DLLs outside KnownDLLs come from System32, never from the program's folder or the
// current directory (cmake/windows_delay_load.cmake, src/platform/win/dll_search.cpp).
#ifdef _WIN32
#include <windows.h>

#include <winhttp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "norta/test_paths.h"
#include "platform/temp_folder.h"
#include "support/wine.h"

namespace norta {
namespace {

namespace fs = std::filesystem;

// What the copy below runs: a call into WinHTTP, which the planted stand-in would answer FALSE.
TEST(DllSearch, CallsIntoWinHttp) { EXPECT_TRUE(::WinHttpCheckPlatform()); }

// Runs `program` with `arguments` in `folder`, its output written to `output`; its exit code.
DWORD run_in(const fs::path& program, const std::wstring& arguments, const fs::path& folder,
             const fs::path& output) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE output_file = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                           CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = startup.hStdError = output_file;
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
  const BOOL started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, folder.c_str(), &startup, &process);
  ::CloseHandle(output_file);
  if (!started) return static_cast<DWORD>(-1);
  // Bounded: a hung copy fails the test rather than the run.
  const DWORD waited = ::WaitForSingleObject(process.hProcess, 120000);
  DWORD code = static_cast<DWORD>(-2);
  if (waited == WAIT_OBJECT_0) ::GetExitCodeProcess(process.hProcess, &code);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

// A winhttp.dll beside a copy of this program, and in its current directory, with wine told
// to prefer a native DLL to its own (as WINEDLLOVERRIDES=winhttp=n,b would): the copy still calls
// Windows' WinHTTP, and the stand-in is never loaded. Loaded by its full path it leaves its mark,
// so the mark's absence means something.
TEST(DllSearch, AWinHttpDllBesideTheProgramIsNotLoaded) {
  TempFolder folder = TempFolder::create("norta-dll-search-");
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), MAX_PATH));
  const fs::path copy = folder.path() / "dll_search_probe.exe";
  const fs::path planted = folder.path() / "winhttp.dll";
  const fs::path mark = folder.path() / "winhttp.dll.loaded";
  fs::copy_file(self, copy);
  fs::copy_file(fs::path(NORTA_PLANTED_DLL_DIR) / "winhttp.dll", planted);

  // wine reads WINEDLLOVERRIDES from the Unix environment it starts with, so the copy gets the
  // same override through wine's per-program registry key.
  constexpr const wchar_t* wine_app_key = L"Software\\Wine\\AppDefaults\\dll_search_probe.exe";
  if (test::running_under_wine()) {
    const std::wstring overrides = std::wstring(wine_app_key) + L"\\DllOverrides";
    const wchar_t native_first[] = L"native,builtin";
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, overrides.c_str(), L"winhttp", REG_SZ,
                                native_first, sizeof native_first),
              ERROR_SUCCESS);
  }
  const fs::path output = folder.path() / "probe-output.txt";
  const DWORD code =
      run_in(copy, L"--gtest_filter=DllSearch.CallsIntoWinHttp", folder.path(), output);
  if (test::running_under_wine()) ::RegDeleteTreeW(HKEY_CURRENT_USER, wine_app_key);
  EXPECT_EQ(code, 0u);
  // A filter that matches no test also ends with 0: the call into WinHTTP must have run.
  std::ifstream probe_output(output);
  const std::string printed{std::istreambuf_iterator<char>(probe_output), {}};
  EXPECT_NE(printed.find("[  PASSED  ] 1 test."), std::string::npos) << printed;
  EXPECT_FALSE(fs::exists(mark));

  // Under another name, since this process already holds a winhttp.dll.
  const fs::path renamed = folder.path() / "stand-in.dll";
  fs::copy_file(planted, renamed);
  const HMODULE loaded = ::LoadLibraryW(renamed.c_str());
  ASSERT_NE(loaded, nullptr) << ::GetLastError();
  ::FreeLibrary(loaded);
  EXPECT_TRUE(fs::exists(folder.path() / "stand-in.dll.loaded"));
}

}  // namespace
}  // namespace norta
#endif
