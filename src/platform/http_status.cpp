#include "common/ascii.h"
#include "common/percent_encoding.h"
#include "platform/http_client.h"

namespace norta {

HttpStatusError::HttpStatusError(int status, const std::string& url)
    : std::runtime_error("HTTP " + std::to_string(status) + " from " + url), status_(status) {}

void raise_for_status(const HttpResponse& response) {
  if (response.status >= 400 && response.status <= 599) {
    throw HttpStatusError(response.status, response.url);
  }
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

bool is_localhost_name(std::string_view host) {
  static constexpr std::string_view LOCALHOST = "localhost";
  if (host.size() > LOCALHOST.size() && host[host.size() - LOCALHOST.size() - 1] == '.') {
    host.remove_prefix(host.size() - LOCALHOST.size());
  }
  return equals_ignoring_ascii_case(host, LOCALHOST);
}

bool is_loopback_host(std::string_view host) {
  if (is_localhost_name(host) || host == "::1") return true;
  // 127.x.y.z with four decimal parts.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  int digits = 0;
  for (const char c : host) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++parts;
      digits = 0;
    } else if (is_ascii_digit(c)) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0 && digits <= 3;
}

std::string proxy_authentication_message(std::string_view host) {
  return "代理服务器需要身份验证（HTTP 407），连接器无法经它访问 " + std::string(host) +
         "。连接器不保存代理账号；请让网络管理员为连接器放行此地址，或换用无需代理登录的网络。";
}

namespace {

// "30", "1.5" or "0.25": seconds as the user reads them.
std::string seconds_text(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (long long fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

std::string bytes_text(std::uint64_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " 字节";
}

}  // namespace

std::string deadline_failure_message(std::string_view host, std::chrono::milliseconds limit) {
  return "与 " + std::string(host) + " 的请求在 " + seconds_text(limit) +
         " 秒内没有完成，已放弃。对方应答过慢，请稍后重试。";
}

std::string low_rate_failure_message(std::string_view host, const HttpRequest::MinimumRate& rate) {
  return "与 " + std::string(host) + " 的传输过慢（" + seconds_text(rate.window) + " 秒内不足 " +
         bytes_text(rate.bytes_per_second) + "/秒），已放弃。请检查网络连接后重试。";
}

std::string tls_failure_message(TlsCause cause, std::string_view host, std::string_view detail) {
  std::string lead = "无法与 ";
  lead += host;
  lead += " 建立安全连接";
  switch (cause) {
    case TlsCause::kClock:
      return lead +
             "：服务器证书不在有效期内（已过期或尚未生效）。请检查电脑的日期和时间是否正确。";
    case TlsCause::kUntrusted:
      return lead +
             "：服务器证书不是由受信任的机构签发的（网络中的代理或安全软件可能在检查加密连接）。";
    case TlsCause::kWrongHost:
      return lead + "：服务器证书与该地址不符。";
    case TlsCause::kRevoked:
      return lead + "：服务器证书已被吊销。";
    case TlsCause::kOther:
      break;
  }
  lead += "（TLS）：";
  lead += detail;
  return lead;
}

}  // namespace norta
