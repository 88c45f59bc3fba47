// The parts of a URL as text: its query values, its user part and its origin, percent-encoding,
// and the URL as it may be shown, with the values that are secrets masked. Shared by the
// descriptor's checks and messages and by the requests of HTTP(S) services.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kaldo {
namespace webserviceslib {

/// What stands in a shown URL or message where a secret was.
constexpr const char* kSecretMark = "***";

/// Each "name=value" of the query of a URL: the name, and where its value starts and ends.
struct QueryValue {
    std::string name;
    size_t begin;
    size_t end;
};
std::vector<QueryValue> QueryValues(const std::string& url);

/// The text with each "%XX" decoded.
std::string PercentDecode(const std::string& text);

/// The user and password of a URL ("u:p" of "https://u:p@h/"), or empty.
std::string UserInfo(const std::string& url);

/// Percent-encodes everything but the unreserved characters of URLs.
std::string PercentEncode(const std::string& text);

/// The URL without a user and password before its host ("https://u:p@h/x" → "https://h/x").
std::string WithoutUserInfo(const std::string& url);

/// Whether a query parameter or a header of this name carries a secret however its value is
/// written, literally or from the environment: names with "key", "token", "secret",
/// "signature", "password", "auth", "credential", "session" or "cookie" in them, or "sig",
/// "pwd", "pass", in any case and with any "-" or "_" ("access_token", "api_key",
/// "X-Api-Key", "Authorization").
bool IsSecretName(const std::string& name);

/// The URL as it may be shown: the values of its secret query parameters and the password of
/// its user part (a user part without one whole) replaced by kSecretMark
/// ("https://u:***@h/t?key=***&v=2").
std::string MaskUrlSecrets(const std::string& url);

/// "scheme://host:port" of a URL, scheme and host in lower case and the port always written;
/// empty when it is no URL.
std::string UrlOrigin(const std::string& url);

}  // namespace webserviceslib
}  // namespace kaldo
