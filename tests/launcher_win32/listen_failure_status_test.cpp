// The window's status texts for a port the service could not listen on, as Windows words the
// causes: their own texts for a port in use and a reserved one, and every system text in UTF-8
// whatever the ANSI code page (run again under a Chinese wine prefix by
// scripts/windows-tests.sh: launcher_win32_chinese_tests).
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <system_error>

#include "launcher/launcher_logic.h"
#include "platform/user_paths.h"

namespace norta {
namespace {

TEST(ListenFailureStatusWin32, PortInUseAndReservedPortHaveTheirOwnTexts) {
  EXPECT_EQ(listen_failure_status(8765, std::error_code(WSAEADDRINUSE, std::system_category())),
            "连接器启动失败：端口 8765 已被其他程序占用");
  const std::string reserved =
      listen_failure_status(8765, std::error_code(WSAEACCES, std::system_category()));
  EXPECT_TRUE(reserved.starts_with("连接器启动失败：端口 8765 在 Windows 保留的端口范围内"))
      << reserved;
  EXPECT_NE(reserved.find("netsh int ipv4 show excludedportrange"), std::string::npos);
}

// Every other system error reaches the status as UTF-8, in the user's language, whatever the
// ANSI code page (the Chinese one is 936, GBK). Run again under a Chinese wine prefix by
// scripts/windows-tests.sh.
TEST(ListenFailureStatusWin32, SystemTextsAreUtf8InEveryCodePage) {
  // The Chinese run says which code page it expects, so a prefix that ignored it fails.
  if (const auto expected = get_environment("NORTA_EXPECT_ACP")) {
    EXPECT_EQ(std::to_string(::GetACP()), *expected);
  }
  for (const int code :
       {WSAEADDRNOTAVAIL, WSAENETDOWN, static_cast<int>(ERROR_ACCESS_DENIED), WSAECONNREFUSED}) {
    const std::string status =
        listen_failure_status(8765, std::error_code(code, std::system_category()));
    SCOPED_TRACE(status);
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, status.data(),
                                            static_cast<int>(status.size()), nullptr, 0);
    EXPECT_GT(units, 0) << "not UTF-8";
    EXPECT_EQ(status.find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD";
    // libstdc++ words the same code through the ANSI code page: mojibake in UTF-8 under 936.
    const std::string ansi = std::system_category().message(code);
    std::cout << "code " << code << ": " << status << " | ANSI path is UTF-8: "
              << (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, ansi.data(),
                                        static_cast<int>(ansi.size()), nullptr, 0) > 0)
              << "\n";
    if (code != ERROR_ACCESS_DENIED) {
      EXPECT_GT(status.size(), std::string("连接器启动失败：端口 8765 不可用（）").size());
    }
  }
}

}  // namespace
}  // namespace norta
