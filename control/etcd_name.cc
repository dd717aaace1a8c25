#include "control/etcd_name.h"

#include "base/text.h"

namespace quorvin {
namespace {

constexpr std::string_view kScheme = "etcd://";

// "host:port" with a port from 1 to 65535.
bool is_host_and_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return false;
  }
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535 &&
         text.substr(0, colon).find_first_of("/?#@ ") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view list) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    parts.push_back(part);
    if (comma == std::string_view::npos) return parts;
    list.remove_prefix(comma + 1);
  }
}

std::string bad_name(const std::string& name, const char* why) {
  return format("Error: Bad etcd control record name %s: %s\n", name.c_str(), why);
}

// The key after the hosts of `name`, and the hosts: those the name gives, or else those of
// ETCDCTL_ENDPOINTS.
bool take_key_and_hosts(Environment& os, const std::string& name, EtcdSettings& settings,
                        std::string& hosts, std::string& message) {
  const std::string_view rest = std::string_view(name).substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) {
    message = bad_name(name, "it names no key (etcd://HOST:PORT/KEY)");
    return false;
  }
  settings.key = std::string(rest.substr(slash + 1));
  hosts = std::string(rest.substr(0, slash));
  if (!hosts.empty()) return true;
  if (!os.environment_variable("ETCDCTL_ENDPOINTS", hosts) || hosts.empty()) {
    message = bad_name(name, "it names no endpoint, and ETCDCTL_ENDPOINTS is not set");
    return false;
  }
  return true;
}

void take_tls_files(Environment& os, TlsFiles& tls) {
  // A variable that is not set leaves its file name empty: no such file is used.
  (void)os.environment_variable("ETCDCTL_CACERT", tls.ca_file);
  (void)os.environment_variable("ETCDCTL_CERT", tls.cert_file);
  (void)os.environment_variable("ETCDCTL_KEY", tls.key_file);
}

// Each of the comma-separated `hosts` as a base URL, its scheme the one it names, or else
// https where any of them names https or a CA is given.
bool take_endpoints(std::string_view hosts, const std::string& name, EtcdSettings& settings,
                    std::string& message) {
  bool tls = !settings.tls.ca_file.empty();
  std::vector<std::string_view> parts = split(hosts);
  for (std::string_view part : parts) tls = tls || part.starts_with("https://");
  for (std::string_view part : parts) {
    while (!part.empty() && part.back() == '/') part.remove_suffix(1);
    std::string scheme = tls ? "https://" : "http://";
    for (std::string_view given : {"http://", "https://"}) {
      if (part.starts_with(given)) {
        scheme = std::string(given);
        part.remove_prefix(given.size());
      }
    }
    if (!is_host_and_port(part)) {
      message =
          bad_name(name, format("\"%s\" is no HOST:PORT", shown_safely(part).c_str()).c_str());
      return false;
    }
    settings.endpoints.push_back(scheme + std::string(part));
  }
  return true;
}

// The user of ETCDCTL_USER and the password after its colon, or else in ETCDCTL_PASSWORD.
bool take_user(Environment& os, const std::string& name, EtcdSettings& settings,
               std::string& message) {
  std::string user;
  if (!os.environment_variable("ETCDCTL_USER", user) || user.empty()) return true;
  const size_t colon = user.find(':');
  settings.user = user.substr(0, colon);
  if (colon != std::string::npos) {
    settings.password = user.substr(colon + 1);
  } else if (!os.environment_variable("ETCDCTL_PASSWORD", settings.password)) {
    message = format(
        "Error: ETCDCTL_USER gives no password for %s: set it as name:password or in "
        "ETCDCTL_PASSWORD\n",
        name.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool is_etcd_name(std::string_view name) { return name.starts_with(kScheme); }

bool etcd_settings(Environment& os, const std::string& name, EtcdSettings& settings,
                   std::string& message) {
  std::string hosts;
  if (!take_key_and_hosts(os, name, settings, hosts, message)) return false;
  take_tls_files(os, settings.tls);
  return take_endpoints(hosts, name, settings, message) && take_user(os, name, settings, message);
}

}  // namespace quorvin
