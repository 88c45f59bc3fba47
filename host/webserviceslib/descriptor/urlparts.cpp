// URL texts: query values, user parts, origins and the masking of secrets.
#include "urlparts.h"

#include <algorithm>

#include <curl/curl.h>

namespace kaldo {
namespace webserviceslib {

// Takes URLs apart as plain text and puts them back together without secrets. QueryValues and
// UserPart find offsets in the given string, and MaskUrlSecrets overwrites the ranges that they
// and IsSecretName pick out, while WithoutUserInfo and UserInfo cut around the same user part.
// Those offsets hold just for the string they were taken from. UrlOrigin alone goes through
// libcurl's URL parser, so it can reject a text that the other functions accept.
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

std::vector<QueryValue> QueryValues(const std::string& url) {
    std::vector<QueryValue> values;
    size_t question = url.find('?');
    if (question == std::string::npos) return values;
    // A fragment ends the query, so "?a=1#b=2" yields a alone. Without one, find gives npos and
    // min falls back to the text's size.
    const size_t stop = std::min(url.find('#', question), url.size());
    for (size_t at = question + 1; at < stop;) {
        size_t amp = std::min(url.find('&', at), stop);
        size_t eq = url.find('=', at);
        // The "=" found may belong to a later pair, so it counts only before this pair's "&". A
        // bare name such as "flag" in "?flag&a=1" is left out.
        if (eq != std::string::npos && eq < amp) {
            values.push_back(QueryValue{url.substr(at, eq - at), eq + 1, amp});
        }
        at = amp + 1;
    }
    return values;
}

namespace {

/// Where the user part of a URL starts and its "@" stands; false when it has none: the one
/// reading of a URL's user part.
bool UserPart(const std::string& url, size_t& start, size_t& at) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    // The last "@" before the path, query or fragment ends the user part, so a password with an
    // unescaped "@" is covered whole.
    at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    // The backward search can run past the host into the scheme; an "@" found there is no user
    // part.
    return at != std::string::npos && at >= start;
}

}  // namespace

std::string PercentDecode(const std::string& text) {
    std::string out;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t k = 0; k < text.size(); ++k) {
        // A cut-off or malformed escape is copied as written: "%4" and "%zz" stay, while "%41"
        // becomes 4 * 16 + 1 = 65, "A".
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

std::string WithoutUserInfo(const std::string& url) {
    size_t start = 0, at = 0;
    if (!UserPart(url, start, at)) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

bool IsSecretName(const std::string& name) {
    std::string n;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Dropping punctuation makes "X-Api-Key" into "xapikey", which contains "key".
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) n += c;
    }
    // These short names must match whole, since as fragments they would also hit "design" or
    // "compass".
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
    // The user part is looked up in out rather than url, because the replacements above may have
    // changed the length.
    if (UserPart(out, start, at)) {
        size_t colon = out.find(':', start);
        // The first colon splits user from password, so later colons are masked with the password.
        // Without a colon the part may itself be a token and goes entirely.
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
        // The strings belong to the caller, and those never filled in are still null, which
        // curl_free accepts.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

std::string UserInfo(const std::string& url) {
    size_t start = 0, at = 0;
    return UserPart(url, start, at) ? url.substr(start, at - start) : std::string();
}

}  // namespace webserviceslib
}  // namespace kaldo
