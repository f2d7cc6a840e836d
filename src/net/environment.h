// The process-wide service addresses (API host, web application, realtime
// socket host) and the client identity, written once on the start-up path and
// only read afterwards; and the address of one realtime connection attempt.
#pragma once

#include <string>
#include <string_view>

namespace quenta::net {

// Recomputes the three addresses for an environment name: empty or "prod"
// gives scheme://subdomain.DOMAIN, any other name scheme://subdomain.ENV.DOMAIN
// (DOMAIN is the build setting QUENTA_SERVICE_DOMAIN). Until the first call
// the production addresses are in place. Start-up path only: the settings
// carry no lock.
void SetEnvironment(std::string_view env);

// https://api.DOMAIN: the base of every REST and GraphQL call.
std::string ApiHostUrl();
// https://next.DOMAIN: the base of links into the web application.
std::string WebAppUrl();

// The worker's client identity ("quenta/1.4.2"); empty until set.
std::string KorvidClientID();
void SetKorvidClientID(std::string_view id);

// The address of one realtime connection attempt: the socket host (wss://
// api.DOMAIN), "/socket/websocket" and the form-encoded query
// Authorization=<access token>&connection_id=..&korvid_client=..&vsn=2.0.0
// with "Bearer+" written as "Bearer%20". Reads the access token of the
// process credentials store, and so waits while a refresh is pending.
std::string GetSocketServerURL(std::string_view connectionID);

// The address with the value of its "Authorization" query parameter replaced
// by "***" (an empty value stays empty), for log lines.
std::string MaskSocketURL(std::string_view url);

}  // namespace quenta::net
