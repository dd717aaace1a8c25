// HTTP(S) through libcurl, loaded when the first request is made: a run that reaches no
// service loads none of it, and a machine without libcurl still runs every other job.
#include <dlfcn.h>

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/name_lookup_posix.h"

namespace quorvin {
namespace {

constexpr const char* kLibrary = QUORVIN_CURL_LIBRARY;  // the build names it for the system
// No answer of a service we talk to is this large; a larger one is cut off and refused.
constexpr std::size_t kLargestAnswer = 1024 * 1024;

// The few libcurl functions the requests use, looked up once.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_reset)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

template <typename Function>
bool look_up(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

bool load(CurlApi& api, std::string& reason) {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = ::dlerror();
    reason = std::string("libcurl cannot be loaded: ") + (error != nullptr ? error : kLibrary);
    return false;
  }
  const bool found = look_up(library, "curl_global_init", api.global_init) &&
                     look_up(library, "curl_easy_init", api.easy_init) &&
                     look_up(library, "curl_easy_setopt", api.easy_setopt) &&
                     look_up(library, "curl_easy_perform", api.easy_perform) &&
                     look_up(library, "curl_easy_getinfo", api.easy_getinfo) &&
                     look_up(library, "curl_easy_reset", api.easy_reset) &&
                     look_up(library, "curl_easy_strerror", api.easy_strerror) &&
                     look_up(library, "curl_slist_append", api.slist_append) &&
                     look_up(library, "curl_slist_free_all", api.slist_free_all);
  if (!found) {
    reason = std::string(kLibrary) + " lacks a function quorvin needs";
    return false;
  }
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    reason = "libcurl cannot be initialised";
    return false;
  }
  return true;
}

struct Received {
  std::string body;
  std::string date;
  bool too_large = false;
};

bool is_date_header(std::string_view line) {
  constexpr std::string_view kName = "date:";
  if (line.size() < kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if ((line[i] | 0x20) != kName[i]) return false;
  }
  return true;
}

// Keeps the Date header; of several answers (an interim one first), the last one's.
extern "C" size_t receive_header(char* data, size_t size, size_t count, void* context) {
  Received& received = *static_cast<Received*>(context);
  std::string_view line(data, size * count);
  if (is_date_header(line)) {
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    received.date.assign(line.substr(0, 64));
  }
  return size * count;
}

// OpenSSL's verify results that say what is wrong with the server's certificate.
constexpr long kVerifyNotYetValid = 9;        // X509_V_ERR_CERT_NOT_YET_VALID
constexpr long kVerifyExpired = 10;           // X509_V_ERR_CERT_HAS_EXPIRED
constexpr long kVerifyHostNameMismatch = 62;  // X509_V_ERR_HOSTNAME_MISMATCH

HttpAnswer::Trouble trouble_of_server_certificate(long verify_result) {
  switch (verify_result) {
    case kVerifyNotYetValid:
      return HttpAnswer::kCertificateNotYetValid;
    case kVerifyExpired:
      return HttpAnswer::kCertificateExpired;
    case 0:  // OpenSSL took the chain; libcurl's own check of the name did not
    case 1:
    case kVerifyHostNameMismatch:
      return HttpAnswer::kHostNameMismatch;
    default:
      return HttpAnswer::kUnknownAuthority;
  }
}

// What went wrong, in the terms a user can act on where libcurl's code and what it knows
// of the exchange tell it.
struct Failure {
  CURLcode result;
  long verify_result;  // OpenSSL's, for the server's certificate
  bool tls_done;       // the TLS handshake was over, as far as this side could tell
  bool answered;       // some of an answer came
  bool client_certificate;
  bool too_large;
  bool alert;  // libcurl's text tells of a TLS alert from the server
};

HttpAnswer::Trouble trouble_of(const Failure& failure) {
  switch (failure.result) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpAnswer::kTimedOut;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpAnswer::kTooLarge;
    case CURLE_WRITE_ERROR:
      return failure.too_large ? HttpAnswer::kTooLarge : HttpAnswer::kOther;
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer of HTTP/0.9, that is no HTTP at all
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpAnswer::kNotHttp;
    case CURLE_PEER_FAILED_VERIFICATION:
      return trouble_of_server_certificate(failure.verify_result);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // A server that checks client certificates hangs up on one it does not take, or on
      // none, once the handshake is over on this side (TLS 1.3) or within it (TLS 1.2).
      if (failure.answered ||
          (failure.result == CURLE_SSL_CONNECT_ERROR ? !failure.alert : !failure.tls_done)) {
        return HttpAnswer::kOther;
      }
      return failure.client_certificate ? HttpAnswer::kClientCertificateRefused
                                        : HttpAnswer::kNoClientCertificate;
    default:
      return HttpAnswer::kOther;
  }
}

// The host and port of a URL ("http://host:port/path"; an IPv6 host keeps its brackets),
// the port by its scheme where it names none. False for a URL of another form.
bool host_and_port_of(std::string_view url, std::string& host, std::string& port) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t host_end = authority.rfind(':');
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return false;
    ++host_end;
  }
  host = std::string(authority.substr(0, host_end));
  std::string_view rest = authority.substr(std::min(host_end, authority.size()));
  if (rest.empty()) {
    port = scheme == "https" ? "443" : "80";
  } else if (rest.size() > 1 && rest.front() == ':' &&
             rest.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    port = std::string(rest.substr(1));
  } else {
    return false;
  }
  return !host.empty();
}

// Called by libcurl before it would look a name up itself, on a thread it waits for
// however long the resolver takes: only a numeric host may pass, for which libcurl starts
// no thread. A name this transport looked up is in libcurl's cache and never gets here.
extern "C" int refuse_own_lookup(void*, void*, void* context) {
  return *static_cast<const bool*>(context) ? 0 : 1;
}

// The answer to a request whose host name gave no address in time: nothing went out.
HttpAnswer unresolved(const std::string& host, const NameLookup& lookup, int bound_ms) {
  HttpAnswer answer;
  answer.elapsed_ms = lookup.elapsed_us / 1000;
  if (lookup.kind == NameLookup::kFound || lookup.kind == NameLookup::kTimedOut) {
    answer.trouble = HttpAnswer::kTimedOut;
    answer.reason = "Resolving timed out after " + std::to_string(bound_ms) + " milliseconds";
  } else {
    answer.reason = "Could not resolve host: " + host + " (" + lookup.reason + ")";
  }
  return answer;
}

extern "C" size_t receive(char* data, size_t size, size_t count, void* context) {
  Received& received = *static_cast<Received*>(context);
  const size_t length = size * count;
  if (received.body.size() + length > kLargestAnswer) {
    received.too_large = true;
    return 0;
  }
  received.body.append(data, length);
  return length;
}

class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(const CurlApi& api) : api_(api), handle_(api.easy_init()) {}

  bool usable() const { return handle_ != nullptr; }

  // One handle for every request of the run keeps the connection to a service open from
  // one request to the next.
  HttpAnswer post(const HttpRequest& request) override {
    HttpAnswer answer;
    api_.easy_reset(handle_);
    set_failure_ = CURLE_OK;
    // The host's addresses, looked up here within the request's time to connect (as
    // libcurl counts a lookup in it), and handed to libcurl, whose own lookup holds the
    // request for as long as a name server that never answers. No proxy is used (below):
    // the host of the URL is the one connected to, and TLS still checks its name.
    std::string host, port;
    const bool parsed = host_and_port_of(request.url, host, port);
    numeric_host_ = parsed && is_numeric_host(host);
    const int lookup_ms = std::min(request.connect_ms, request.total_ms);
    long long looked_up_us = 0, looked_up_ms = 0;
    curl_slist* addresses = nullptr;
    if (parsed && !numeric_host_) {
      const NameLookup lookup = look_up_name(host, lookup_ms);
      looked_up_us = lookup.elapsed_us;
      looked_up_ms = looked_up_us / 1000;
      if (lookup.kind != NameLookup::kFound || looked_up_ms >= lookup_ms) {
        return unresolved(host, lookup, lookup_ms);
      }
      // All of them: libcurl tries one after the other, as it does with those it finds.
      std::string entry = host + ":" + port + ":";
      for (std::size_t i = 0; i < lookup.addresses.size(); ++i) {
        entry += (i > 0 ? "," : "") + lookup.addresses[i];
      }
      append_line(addresses, entry.c_str());
    }
    char error[CURL_ERROR_SIZE] = "";
    Received received;
    curl_slist* headers = nullptr;
    append_line(headers, "Content-Type: application/json");
    for (const std::string& header : request.headers) append_line(headers, header.c_str());
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.c_str());
    set(CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_WRITEFUNCTION, receive);
    set(CURLOPT_WRITEDATA, &received);
    set(CURLOPT_HEADERFUNCTION, receive_header);
    set(CURLOPT_HEADERDATA, &received);
    set(CURLOPT_RESOLVE, addresses);
    set(CURLOPT_RESOLVER_START_FUNCTION, refuse_own_lookup);
    set(CURLOPT_RESOLVER_START_DATA, &numeric_host_);
    // What is left of the request's time after the lookup, never 0 (libcurl's "no bound").
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_ms - looked_up_ms));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_ms - looked_up_ms));
    // An answer that announces a length over the bound is refused before it is fetched.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kLargestAnswer));
    // No alarm signal for the time bounds; no proxy between quorvin and the service it
    // names; and nothing but http and https, redirects included.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl sends a request again by itself when a connection it reuses turns out dead,
    // though the request may have reached the server: not on a connection of its own.
    set(CURLOPT_FRESH_CONNECT, request.changes ? 1L : 0L);
    set(CURLOPT_FORBID_REUSE, request.changes ? 1L : 0L);
    if (!request.tls.ca_file.empty()) set(CURLOPT_CAINFO, request.tls.ca_file.c_str());
    if (!request.tls.cert_file.empty()) set(CURLOPT_SSLCERT, request.tls.cert_file.c_str());
    if (!request.tls.key_file.empty()) set(CURLOPT_SSLKEY, request.tls.key_file.c_str());

    if (set_failure_ != CURLE_OK) {
      // A request without all its options would go out other than asked: it is not sent.
      api_.slist_free_all(headers);
      api_.slist_free_all(addresses);
      answer.reason =
          std::string("libcurl cannot set up the request: ") + api_.easy_strerror(set_failure_);
      return answer;
    }

    const CURLcode result = api_.easy_perform(handle_);
    api_.slist_free_all(headers);
    api_.slist_free_all(addresses);
    // Each fact libcurl cannot give (easy_getinfo fails) stays as set here: 0, unknown.
    curl_off_t elapsed_us = 0;
    api_.easy_getinfo(handle_, CURLINFO_TOTAL_TIME_T, &elapsed_us);
    // Summed before it is cut to milliseconds: two cut parts fall short of the whole.
    answer.elapsed_ms = (looked_up_us + static_cast<long long>(elapsed_us)) / 1000;
    if (result == CURLE_OK) {
      answer.kind = HttpAnswer::kAnswered;
      api_.easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &answer.status);
      answer.body = std::move(received.body);
      answer.date = std::move(received.date);
      return answer;
    }
    // A request that was never sent whole cannot have been acted on.
    long sent = 0;
    api_.easy_getinfo(handle_, CURLINFO_REQUEST_SIZE, &sent);
    answer.kind = sent > 0 ? HttpAnswer::kNoAnswer : HttpAnswer::kNotSent;
    Failure failure = {result,
                       0,
                       false,
                       false,
                       !request.tls.cert_file.empty(),
                       received.too_large,
                       std::strstr(error, " alert ") != nullptr};
    api_.easy_getinfo(handle_, CURLINFO_SSL_VERIFYRESULT, &failure.verify_result);
    curl_off_t tls_us = 0;
    api_.easy_getinfo(handle_, CURLINFO_APPCONNECT_TIME_T, &tls_us);
    failure.tls_done = tls_us > 0;
    long header_bytes = 0;
    api_.easy_getinfo(handle_, CURLINFO_HEADER_SIZE, &header_bytes);
    failure.answered = header_bytes > 0 || !received.body.empty();
    answer.trouble = trouble_of(failure);
    if (answer.trouble == HttpAnswer::kTooLarge) {
      answer.reason = "the answer is too large";
    } else {
      answer.reason = error[0] != '\0' ? error : api_.easy_strerror(result);
    }
    return answer;
  }

 private:
  // Adds one line to a list of the request's (its headers, its addresses); a list that
  // cannot grow (no memory) fails the request as an option that cannot be set does, and
  // the list keeps what it had.
  void append_line(curl_slist*& list, const char* line) {
    curl_slist* longer = api_.slist_append(list, line);
    if (longer != nullptr) {
      list = longer;
    } else if (set_failure_ == CURLE_OK) {
      set_failure_ = CURLE_OUT_OF_MEMORY;
    }
  }

  // Sets one option of the request; the first that fails is kept in set_failure_.
  template <typename Value>
  void set(CURLoption option, Value value) {
    const CURLcode result = api_.easy_setopt(handle_, option, value);
    if (set_failure_ == CURLE_OK) set_failure_ = result;
  }

  const CurlApi& api_;
  CURL* handle_;
  CURLcode set_failure_ = CURLE_OK;
  // The request's host is a number, which libcurl may take without a lookup of its own.
  bool numeric_host_ = false;
};

}  // namespace

HttpTransport* host_http_transport(std::string& reason) {
  static CurlApi api;
  static std::string load_reason;
  static const bool loaded = load(api, load_reason);
  if (!loaded) {
    reason = load_reason;
    return nullptr;
  }
  static CurlTransport transport(api);
  if (!transport.usable()) {
    reason = "libcurl cannot make a request handle";
    return nullptr;
  }
  return &transport;
}

}  // namespace quorvin
