// Connection options and failure texts shared by every libcurl handle.
#include "net/curl_connection.h"

#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>

#include "core/format.h"
#include "core/timing.h"
#include "net/http.h"

namespace quenta::net {

namespace {

// The reason phrase of a status, for errors about a refused tunnel.
const char* statusText(long code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TrustedCAFile() {
#ifdef QUENTA_TEST_HOOKS
  if (const char* file = std::getenv("QUENTA_TEST_CA_FILE"); file != nullptr) return file;
#endif
  return "";
}

core::Err ConfigureConnection(CURL* easy, const std::optional<Url>& proxy, const std::string& caFile) {
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(core::timing().tlsHandshakeTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  }

  // The lookup alone decides: "" turns off libcurl's reading of the proxy
  // variables, and an empty no-proxy list its reading of no_proxy.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  } else {
    long type;
    std::string port = proxy->port;
    // A proxy without a scheme (a script's "PROXY host:port") is an http proxy.
    std::string scheme = proxy->scheme.empty() ? "http" : proxy->scheme;
    if (scheme == "http") {
      type = CURLPROXY_HTTP;
      if (port.empty()) port = "80";
    } else if (scheme == "https") {
      type = CURLPROXY_HTTPS;
      if (port.empty()) port = "443";
    } else if (scheme == "socks5" || scheme == "socks5h") {
      type = scheme == "socks5" ? CURLPROXY_SOCKS5 : CURLPROXY_SOCKS5_HOSTNAME;
      if (port.empty()) port = "1080";
    } else if (scheme == "socks4" || scheme == "socks4a") {
      type = scheme == "socks4" ? CURLPROXY_SOCKS4 : CURLPROXY_SOCKS4A;
      if (port.empty()) port = "1080";
    } else {
      return core::Errorf("unsupported proxy scheme %q", proxy->scheme);
    }
    Url where;
    where.scheme = scheme;
    where.host = proxy->host;
    where.port = port;
    const std::string address = where.String();
    curl_easy_setopt(easy, CURLOPT_PROXY, address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, type);
    // Every connection through a proxy is a tunnel, plain http targets too:
    // the proxy's authentication is then settled by the CONNECT, before any
    // request body goes out (a streamed body cannot be sent twice), once per
    // connection rather than once per request.
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (proxy->hasUser) {
      // Credentials given: whichever mechanism the proxy offers, the
      // strongest first (libcurl's choice).
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    } else if (type == CURLPROXY_HTTP || type == CURLPROXY_HTTPS) {
      // No user name: single sign-on, Negotiate alone. libcurl answers a 407
      // only when a proxy user name is set, so an empty one switches that
      // on; Negotiate ignores it, and GSS-API signs on with the user's
      // default credentials (the Kerberos ticket cache it finds from the
      // environment). Basic and NTLM would only send empty credentials:
      // wasted round trips and failed logons in the proxy's records at best,
      // an anonymous session at worst. A SOCKS proxy gets no empty user
      // name: it would make libcurl offer user name and password logon.
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, "");
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, "");
      curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE));
    }
  }
  return nullptr;
}

core::Err ConnectionFailure(CURL* easy, CURLcode rc, const char* errorBuffer) {
  const std::string detail = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS:
      return core::Errorf("stopped after %d redirects", kMaxRedirects);
    case CURLE_GOT_NOTHING:
      return core::ErrEOF;
    case CURLE_PARTIAL_FILE:
      return core::ErrUnexpectedEOF;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // The address that was refused: a redirect's target, or the effective
      // address once the redirect was taken.
      for (CURLINFO info : {CURLINFO_REDIRECT_URL, CURLINFO_EFFECTIVE_URL}) {
        char* address = nullptr;
        curl_easy_getinfo(easy, info, &address);
        if (address == nullptr) continue;
        auto [u, err] = ParseURL(address);
        if (!err && u.scheme != "http" && u.scheme != "https") {
          return core::Errorf("unsupported protocol scheme %q", u.scheme);
        }
      }
      // libcurl names the scheme in its message: Protocol "ftp" not supported ...
      if (auto open = detail.find('"'), close = detail.find('"', open + 1);
          open != std::string::npos && close != std::string::npos) {
        return core::Errorf("unsupported protocol scheme %q", detail.substr(open + 1, close - open - 1));
      }
      return core::NewErr(detail);
    }
    case CURLE_PEER_FAILED_VERIFICATION: {
      long result = 0, proxyResult = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result);
      curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxyResult);
      for (long r : {result, proxyResult}) {
        switch (r) {
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
          case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
          case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
          case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
          case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return core::WrapErr("tls: " + core::ErrText(ErrUnknownAuthority), ErrUnknownAuthority);
          default:
            break;
        }
      }
      return core::NewErr("tls: " + detail);
    }
    case CURLE_SEND_FAIL_REWIND:
      return core::NewErr("the request body cannot be sent again: it was streamed");
    default:
      break;
  }
  long connectCode = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300) {
    return core::Errorf("proxy refused the tunnel: %d %s", connectCode, statusText(connectCode));
  }
  return core::NewErr(detail);
}

}  // namespace quenta::net
