// Tile URLs, query parameters and headers of HTTP(S) services, and keeping their secrets out
// of everything shown.
#include "httprequest.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <curl/curl.h>

#include "urltemplate.h"

namespace kaldo {
namespace webserviceslib {

namespace {

/// The value of an environment variable in UTF-8, or false when it is not set. (Windows'
/// narrow environment is in the ANSI code page: a secret that is not ASCII would then be
/// sent in other bytes and not be found in what the server sends back.)
bool EnvironmentValue(const std::string& name, std::string& value) {
#if defined(_WIN32)
    const wchar_t* text = _wgetenv(std::filesystem::u8path(name).wstring().c_str());
    if (text == nullptr) return false;
    value = std::filesystem::path(text).u8string();
#else
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return false;
    value = text;
#endif
    return true;
}

}  // namespace

std::string ExpandEnvironment(const std::string& value, const std::string& where, bool& secret) {
    secret = false;
    std::string out;
    size_t k = 0;
    while (k < value.size()) {
        size_t open = value.find("${", k);
        if (open == std::string::npos) {
            out += value.substr(k);
            break;
        }
        out += value.substr(k, open - k);
        size_t close = value.find('}', open + 2);
        if (close == std::string::npos) {
            throw std::runtime_error(where + ": \"${\" without its \"}\"");
        }
        std::string name = value.substr(open + 2, close - open - 2);
        if (name.empty()) throw std::runtime_error(where + ": \"${}\" names no variable");
        std::string env;
        if (!EnvironmentValue(name, env)) {
            throw std::runtime_error(where + ": the environment variable " + name + " is not set");
        }
        out += env;
        secret = true;
        k = close + 1;
    }
    return out;
}

std::string PercentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

/// Each "name=value" of the query of url: the name, and where its value starts and ends.
struct QueryValue {
    std::string name;
    size_t begin;
    size_t end;
};
std::vector<QueryValue> QueryValues(const std::string& url) {
    std::vector<QueryValue> values;
    size_t question = url.find('?');
    if (question == std::string::npos) return values;
    const size_t stop = std::min(url.find('#', question), url.size());
    for (size_t at = question + 1; at < stop;) {
        size_t amp = std::min(url.find('&', at), stop);
        size_t eq = url.find('=', at);
        if (eq != std::string::npos && eq < amp) {
            values.push_back(QueryValue{url.substr(at, eq - at), eq + 1, amp});
        }
        at = amp + 1;
    }
    return values;
}

/// Where the user part of a URL starts and its "@" stands; false when it has none.
bool UserPart(const std::string& url, size_t& start, size_t& at) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    return at != std::string::npos && at >= start;
}

/// The text with each "%XX" decoded.
std::string PercentDecode(const std::string& text) {
    std::string out;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '%' && k + 2 < text.size() && hex(text[k + 1]) >= 0 &&
            hex(text[k + 2]) >= 0) {
            out += static_cast<char>(hex(text[k + 1]) * 16 + hex(text[k + 2]));
            k += 2;
        } else {
            out += text[k];
        }
    }
    return out;
}

}  // namespace

std::string WithoutUserInfo(const std::string& url) {
    size_t start = 0, at = 0;
    if (!UserPart(url, start, at)) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

bool IsSecretName(const std::string& name) {
    std::string n;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) n += c;
    }
    if (n == "sig" || n == "pwd" || n == "pass") return true;
    for (const char* part : {"key", "token", "secret", "signature", "password", "passwd", "auth",
                             "credential", "session", "cookie"}) {
        if (n.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string MaskUrlSecrets(const std::string& url) {
    std::string out = url;
    // From the end, so that the offsets before stay right.
    std::vector<QueryValue> values = QueryValues(url);
    for (auto v = values.rbegin(); v != values.rend(); ++v) {
        if (IsSecretName(v->name) && v->end > v->begin) {
            out.replace(v->begin, v->end - v->begin, kSecretMark);
        }
    }
    size_t start = 0, at = 0;
    if (UserPart(out, start, at)) {
        size_t colon = out.find(':', start);
        size_t from = colon != std::string::npos && colon < at ? colon + 1 : start;
        out.replace(from, at - from, kSecretMark);
    }
    return out;
}

std::string UrlOrigin(const std::string& url) {
    CURLU* u = curl_url();
    std::string origin;
    if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = std::string(scheme) + "://" + host + ":" + port;
            for (char& c : origin) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

namespace {

/// The user and password of a URL ("u:p" of "https://u:p@h/"), or empty.
std::string UserInfo(const std::string& url) {
    size_t start = 0, at = 0;
    return UserPart(url, start, at) ? url.substr(start, at - start) : std::string();
}

/// A value written in the descriptor is kept out of messages as a whole only from this length
/// on: a shorter one would stand for its letters wherever they occur in a message. In a URL,
/// it is masked by its place whatever its length.
constexpr size_t kMinLiteralSecret = 4;

bool ValidHeaderText(const std::string& text) {
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n' || c == 0) return false;
    }
    return true;
}

}  // namespace

RequestBuilder::RequestBuilder(std::string urlTemplate, const NamedValues& query,
                               const NamedValues& headers, bool tmsRows)
    : tmsRows_(tmsRows) {
    // A variable in the template itself ("...?key=${KEY}") is a secret as well.
    bool secretTemplate = false;
    template_ = ExpandEnvironment(urlTemplate, "the tile URL", secretTemplate);
    shownTemplate_ = urlTemplate;
    for (size_t open; (open = shownTemplate_.find("${")) != std::string::npos;) {
        size_t close = shownTemplate_.find('}', open);
        shownTemplate_.replace(open, close - open + 1, kSecretMark);
    }
    shownTemplate_ = MaskUrlSecrets(shownTemplate_);
    // The secret query values written into the template itself, as sent and decoded.
    for (const QueryValue& v : QueryValues(template_)) {
        std::string value = template_.substr(v.begin, v.end - v.begin);
        if (!IsSecretName(v.name) || value.size() < kMinLiteralSecret) continue;
        secrets_.push_back(value);
        if (PercentDecode(value) != value) secrets_.push_back(PercentDecode(value));
    }
    if (secretTemplate) {
        // Each value that took the place of a variable.
        size_t from = 0;
        for (size_t open; (open = urlTemplate.find("${", from)) != std::string::npos;) {
            size_t close = urlTemplate.find('}', open);
            std::string env;
            if (EnvironmentValue(urlTemplate.substr(open + 2, close - open - 2), env) &&
                !env.empty()) {
                secrets_.push_back(env);
            }
            from = close + 1;
        }
    }
    std::string userInfo = UserInfo(template_);
    if (!userInfo.empty()) {
        secrets_.push_back(userInfo);
        size_t colon = userInfo.find(':');
        if (colon != std::string::npos && colon + 1 < userInfo.size()) {
            secrets_.push_back(userInfo.substr(colon + 1));
        }
    }
    for (const auto& q : query) {
        bool secret = false;
        std::string value =
            ExpandEnvironment(q.second, "key \"query\": \"" + q.first + "\"", secret);
        const bool named = IsSecretName(q.first);
        query_.push_back(Parameter{q.first, value, secret || named});
        if ((secret && !value.empty()) || (named && value.size() >= kMinLiteralSecret)) {
            secrets_.push_back(value);
            secrets_.push_back(PercentEncode(value));
        }
    }
    for (const auto& h : headers) {
        bool secret = false;
        std::string where = "key \"headers\": \"" + h.first + "\"";
        std::string value = ExpandEnvironment(h.second, where, secret);
        if (h.first.empty() || !ValidHeaderText(h.first) ||
            h.first.find(':') != std::string::npos) {
            throw std::runtime_error(where + " is not a header name");
        }
        if (!ValidHeaderText(value)) {
            throw std::runtime_error(where + ": the value holds a line break");
        }
        headers_.push_back(h.first + ": " + value);
        if ((secret && !value.empty()) ||
            (IsSecretName(h.first) && value.size() >= kMinLiteralSecret)) {
            secrets_.push_back(value);
        }
    }
    // Longer secrets first, so that one that holds another is replaced whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string RequestBuilder::Query(bool shown) const {
    std::string q;
    for (const Parameter& p : query_) {
        if (!q.empty()) q += '&';
        q += PercentEncode(p.name) + "=" +
             (shown && p.secret ? std::string(kSecretMark) : PercentEncode(p.value));
    }
    return q;
}

std::string RequestBuilder::Join(const std::string& url, bool shown) const {
    std::string q = Query(shown);
    if (q.empty()) return url;
    size_t hash = url.find('#');
    std::string base = hash == std::string::npos ? url : url.substr(0, hash);
    char sep = base.find('?') == std::string::npos ? '?' : '&';
    if (!base.empty() && (base.back() == '?' || base.back() == '&')) sep = 0;
    return sep != 0 ? base + sep + q : base + q;
}

std::string RequestBuilder::Url(const TileKey& key) const {
    return Join(ExpandTileTemplate(template_, key, tmsRows_), false);
}

std::string RequestBuilder::PublicUrl(const TileKey& key) const {
    return Redact(Join(ExpandTileTemplate(shownTemplate_, key, tmsRows_), true));
}

std::string RequestBuilder::UrlOf(const std::string& url) const {
    return Join(url, false);
}

std::string RequestBuilder::PublicUrlOf(const std::string& url) const {
    return Redact(Join(MaskUrlSecrets(url), true));
}

std::string RequestBuilder::PublicTemplate() const {
    return Redact(Join(shownTemplate_, true));
}

std::string RequestBuilder::Redact(const std::string& text) const {
    std::string out = text;
    for (const std::string& s : secrets_) {
        if (s.empty()) continue;
        size_t at = 0;
        while ((at = out.find(s, at)) != std::string::npos) {
            out.replace(at, s.size(), kSecretMark);
            at += std::char_traits<char>::length(kSecretMark);
        }
    }
    return out;
}

}  // namespace webserviceslib
}  // namespace kaldo
