// Tile URLs, query parameters and headers of HTTP(S) services, and keeping their secrets out
// of everything shown.
#include "httprequest.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "urlparts.h"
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

namespace {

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
