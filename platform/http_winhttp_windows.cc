// HTTP(S) through WinHTTP, loaded when the first request is made: a run that reaches no
// service loads no DLL for it.
#include "platform/http.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/system_library_windows.h"
#include "platform/text_windows.h"

namespace quorvin {
namespace {

// No answer of a service we talk to is this large; a larger one is cut off and refused.
constexpr std::size_t kLargestAnswer = 1024 * 1024;

// The few WinHTTP functions the requests use, looked up once.
struct WinHttpApi {
  HMODULE library = nullptr;
  decltype(&::WinHttpOpen) open;
  decltype(&::WinHttpCrackUrl) crack_url;
  decltype(&::WinHttpConnect) connect;
  decltype(&::WinHttpOpenRequest) open_request;
  decltype(&::WinHttpSetTimeouts) set_timeouts;
  decltype(&::WinHttpSetOption) set_option;
  decltype(&::WinHttpSetStatusCallback) set_status_callback;
  decltype(&::WinHttpSendRequest) send_request;
  decltype(&::WinHttpReceiveResponse) receive_response;
  decltype(&::WinHttpQueryHeaders) query_headers;
  decltype(&::WinHttpReadData) read_data;
  decltype(&::WinHttpCloseHandle) close_handle;
};

bool load(WinHttpApi& api, std::string& reason) {
  api.library = system_library(L"winhttp.dll");
  if (api.library == nullptr) {
    reason = "winhttp.dll cannot be loaded";
    return false;
  }
  find_function(api.library, "WinHttpOpen", api.open);
  find_function(api.library, "WinHttpCrackUrl", api.crack_url);
  find_function(api.library, "WinHttpConnect", api.connect);
  find_function(api.library, "WinHttpOpenRequest", api.open_request);
  find_function(api.library, "WinHttpSetTimeouts", api.set_timeouts);
  find_function(api.library, "WinHttpSetOption", api.set_option);
  find_function(api.library, "WinHttpSetStatusCallback", api.set_status_callback);
  find_function(api.library, "WinHttpSendRequest", api.send_request);
  find_function(api.library, "WinHttpReceiveResponse", api.receive_response);
  find_function(api.library, "WinHttpQueryHeaders", api.query_headers);
  find_function(api.library, "WinHttpReadData", api.read_data);
  find_function(api.library, "WinHttpCloseHandle", api.close_handle);
  const bool found = api.open && api.crack_url && api.connect && api.open_request &&
                     api.set_timeouts && api.set_option && api.set_status_callback &&
                     api.send_request && api.receive_response && api.query_headers &&
                     api.read_data && api.close_handle;
  if (!found) {
    reason = "winhttp.dll lacks a function quorvin needs";
    return false;
  }
  return true;
}

// What a failed call of WinHTTP says, in words where the error is one a request meets.
std::string reason_of(const WinHttpApi& api, DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_TIMEOUT:
      return "no answer in time";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the host name cannot be resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failed: the server's certificate is not trusted, or the handshake failed";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is not valid";
  }
  wchar_t* text = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                           FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       api.library, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = length > 0 ? utf8_of(std::wstring_view(text, length)) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) {
    char number[40];
    std::snprintf(number, sizeof number, "WinHTTP error %lu", static_cast<unsigned long>(error));
    reason = number;
  }
  return reason;
}

// A WinHTTP handle, closed when it goes.
class Handle {
 public:
  Handle(const WinHttpApi& api, HINTERNET handle) : api_(api), handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) api_.close_handle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return handle_; }

 private:
  const WinHttpApi& api_;
  HINTERNET handle_;
};

// Told by WinHTTP just before the request goes out: a request it never told of was never
// sent, and cannot have been acted on. And what it found wrong with the server's
// certificate, if anything.
struct Progress {
  bool sending = false;
  DWORD certificate_flags = 0;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                        DWORD length) {
  if (context == 0) return;
  Progress& progress = *reinterpret_cast<Progress*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) progress.sending = true;
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && information != nullptr &&
      length >= sizeof(DWORD)) {
    progress.certificate_flags = *static_cast<const DWORD*>(information);
  }
}

// What a failed request met, in the terms a user can act on, where WinHTTP's error and
// the certificate's flags tell it.
HttpAnswer::Trouble trouble_of(DWORD error, DWORD certificate_flags) {
  if (error == ERROR_WINHTTP_SECURE_FAILURE) {
    if (certificate_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
      error = ERROR_WINHTTP_SECURE_INVALID_CA;
    } else if (certificate_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
      error = ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
    } else if (certificate_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
      error = ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
    }
  }
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
      return HttpAnswer::kTimedOut;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return HttpAnswer::kNotHttp;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpAnswer::kNoClientCertificate;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return HttpAnswer::kUnknownAuthority;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return HttpAnswer::kCertificateOutOfTime;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return HttpAnswer::kHostNameMismatch;
  }
  return HttpAnswer::kOther;
}

// A URL split into what WinHTTP's calls take.
struct Target {
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 0;
  bool secure = false;
};

bool split_url(const WinHttpApi& api, const std::string& url, Target& target) {
  const std::wstring wide = utf16_of(url);
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!api.crack_url(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return false;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return false;
  }
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr)
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return !target.host.empty();
}

class WinHttpTransport : public HttpTransport {
 public:
  explicit WinHttpTransport(const WinHttpApi& api)
      : api_(api),
        // No proxy between quorvin and the service it names.
        session_(api, api.open(L"quorvin", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)) {}

  bool usable() const { return session_.get() != nullptr; }

  HttpAnswer post(const HttpRequest& request) override {
    const auto began = std::chrono::steady_clock::now();
    HttpAnswer answer = send(request);
    answer.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
    return answer;
  }

 private:
  // One session for every request of the run keeps the connection to a service open from
  // one request to the next.
  HttpAnswer send(const HttpRequest& request) {
    HttpAnswer answer;
    answer.kind = HttpAnswer::kNotSent;
    answer.reason = unusable(request.tls);
    if (!answer.reason.empty()) return answer;
    Target target;
    if (!split_url(api_, request.url, target)) {
      answer.reason = "the URL is not valid";
      return answer;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(request.total_ms);
    Handle connection(api_, api_.connect(session_.get(), target.host.c_str(), target.port, 0));
    if (connection.get() == nullptr) return failed(answer, ::GetLastError());
    Handle exchange(api_, api_.open_request(connection.get(), L"POST", target.path.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (exchange.get() == nullptr || !prepare(exchange.get(), request)) {
      return failed(answer, ::GetLastError());
    }

    Progress progress;
    std::wstring headers = L"Content-Type: application/json\r\n";
    for (const std::string& header : request.headers) headers += utf16_of(header) + L"\r\n";
    const DWORD length = static_cast<DWORD>(request.body.size());
    if (!api_.send_request(exchange.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                           const_cast<char*>(request.body.data()), length, length,
                           reinterpret_cast<DWORD_PTR>(&progress)) ||
        !api_.receive_response(exchange.get(), nullptr)) {
      const DWORD error = ::GetLastError();
      failed(answer, error);
      answer.trouble = trouble_of(error, progress.certificate_flags);
      if (progress.sending) answer.kind = HttpAnswer::kNoAnswer;
      return answer;
    }
    answer.kind = HttpAnswer::kNoAnswer;
    read_answer(exchange.get(), request, deadline, answer);
    return answer;
  }

  // Why the TLS files cannot be used here; empty when there are none.
  static std::string unusable(const TlsFiles& tls) {
    if (!tls.cert_file.empty() || !tls.key_file.empty()) {
      return "a client certificate (ETCDCTL_CERT, ETCDCTL_KEY) is not supported on Windows";
    }
    if (!tls.ca_file.empty()) {
      return "a CA file (ETCDCTL_CACERT) is not supported on Windows: add the CA to Windows' "
             "certificate store and name https:// endpoints";
    }
    return std::string();
  }

  // The Date header of the answer as sent, as libcurl gives it; empty without one.
  std::string header_date(HINTERNET exchange) const {
    wchar_t text[64];
    DWORD size = sizeof text;
    if (!api_.query_headers(exchange, WINHTTP_QUERY_DATE, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      return std::string();
    }
    std::wstring_view date(text, size / sizeof(wchar_t));
    while (!date.empty() && (date.front() == L' ' || date.front() == L'\t')) date.remove_prefix(1);
    while (!date.empty() && (date.back() == L' ' || date.back() == L'\t')) date.remove_suffix(1);
    return utf8_of(date);
  }

  // A number the answer's headers give, if they give it.
  bool header_number(HINTERNET exchange, DWORD query, DWORD& number) const {
    DWORD size = sizeof number;
    return api_.query_headers(exchange, query | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &number, &size,
                              WINHTTP_NO_HEADER_INDEX) != FALSE;
  }

  // The status and the whole body of an answer whose headers came; `answer` stays
  // kNoAnswer when the rest does not come whole.
  void read_answer(HINTERNET exchange, const HttpRequest& request,
                   std::chrono::steady_clock::time_point deadline, HttpAnswer& answer) const {
    DWORD status = 0;
    if (!header_number(exchange, WINHTTP_QUERY_STATUS_CODE, status)) {
      failed(answer, ::GetLastError());
      return;
    }
    if (!read_body(exchange, request, deadline, answer)) return;
    // A connection closed before the length the answer announced ends no answer.
    DWORD announced = 0;
    if (header_number(exchange, WINHTTP_QUERY_CONTENT_LENGTH, announced) &&
        announced != answer.body.size()) {
      answer.body.clear();
      answer.reason = "the answer was cut off";
      return;
    }
    answer.kind = HttpAnswer::kAnswered;
    answer.status = static_cast<long>(status);
    answer.date = header_date(exchange);
  }

  HttpAnswer& failed(HttpAnswer& answer, DWORD error) const {
    answer.reason = reason_of(api_, error);
    return answer;
  }

  // The time bounds, no redirect, no Windows logon sent to the service, no kept connection
  // for a request that changes something, and the progress callback.
  bool prepare(HINTERNET exchange, const HttpRequest& request) const {
    const int connect_ms = std::min(request.connect_ms, request.total_ms);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD no_logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    // A request that changes something goes on a connection that is not kept for another,
    // so that no connection kept from before carries it.
    DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
    // Waiting for the answer's headers has a bound of its own.
    DWORD answer_ms = static_cast<DWORD>(request.total_ms);
    return api_.set_timeouts(exchange, connect_ms, connect_ms, request.total_ms,
                             request.total_ms) &&
           api_.set_option(exchange, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &answer_ms,
                           sizeof answer_ms) &&
           api_.set_option(exchange, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) &&
           api_.set_option(exchange, WINHTTP_OPTION_AUTOLOGON_POLICY, &no_logon, sizeof no_logon) &&
           (!request.changes || api_.set_option(exchange, WINHTTP_OPTION_DISABLE_FEATURE,
                                                &no_keep_alive, sizeof no_keep_alive)) &&
           api_.set_status_callback(
               exchange, on_status,
               WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
               0) != WINHTTP_INVALID_STATUS_CALLBACK;
  }

  // The body, each read bounded by the time left of the whole exchange.
  bool read_body(HINTERNET exchange, const HttpRequest& request,
                 std::chrono::steady_clock::time_point deadline, HttpAnswer& answer) const {
    char buffer[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        answer.reason = reason_of(api_, ERROR_WINHTTP_TIMEOUT);
        answer.trouble = HttpAnswer::kTimedOut;
        return false;
      }
      const int left_ms = static_cast<int>(left);
      if (!api_.set_timeouts(exchange, left_ms, std::min(request.connect_ms, left_ms), left_ms,
                             left_ms)) {
        failed(answer, ::GetLastError());
        return false;
      }
      DWORD got = 0;
      if (!api_.read_data(exchange, buffer, sizeof buffer, &got)) {
        failed(answer, ::GetLastError());
        return false;
      }
      if (got == 0) return true;
      if (answer.body.size() + got > kLargestAnswer) {
        answer.body.clear();
        answer.reason = "the answer is too large";
        answer.trouble = HttpAnswer::kTooLarge;
        return false;
      }
      answer.body.append(buffer, got);
    }
  }

  const WinHttpApi& api_;
  Handle session_;
};

}  // namespace

HttpTransport* host_http_transport(std::string& reason) {
  static WinHttpApi api;
  static std::string load_reason;
  static const bool loaded = load(api, load_reason);
  if (!loaded) {
    reason = load_reason;
    return nullptr;
  }
  static WinHttpTransport transport(api);
  if (!transport.usable()) {
    reason = "WinHTTP cannot open a session";
    return nullptr;
  }
  return &transport;
}

}  // namespace quorvin
