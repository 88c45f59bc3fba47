// Building the requests of an HTTP(S) service: the tile URL from its template, the query
// parameters and request headers of the descriptor, with "${NAME}" in their values taken from
// the environment. Such values are secrets (API keys, access tokens): they are sent, but never
// shown. Every text meant for a person or a file name is made without them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tilekey.h"
#include "urlparts.h"

namespace kaldo {
namespace webserviceslib {

using NamedValues = std::vector<std::pair<std::string, std::string>>;

class RequestBuilder {
  public:
    /// `urlTemplate`: an http or https tile template; `query` and `headers` as written in the
    /// descriptor, values with "${NAME}". Throws std::runtime_error when a variable is not set
    /// or a value is not a valid header value (the message names the key and the variable,
    /// never a value).
    RequestBuilder(std::string urlTemplate, const NamedValues& query, const NamedValues& headers,
                   bool tmsRows);

    /// The URL of a tile, secrets and all: for the transport only.
    std::string Url(const TileKey& key) const;
    /// The URL of a tile with every secret replaced by kSecretMark (and any user and password
    /// of the template removed): for messages and as the disk cache's key.
    std::string PublicUrl(const TileKey& key) const;
    /// A URL that is not a tile's (a TileJSON document): the query added, secrets and all.
    std::string UrlOf(const std::string& url) const;
    std::string PublicUrlOf(const std::string& url) const;
    /// The request headers, "Name: value".
    const std::vector<std::string>& Headers() const { return headers_; }
    /// The text with every secret value replaced by kSecretMark (curl's error texts may quote
    /// a URL).
    std::string Redact(const std::string& text) const;
    /// The template without secrets, for the identity of the store.
    std::string PublicTemplate() const;

  private:
    std::string Query(bool shown) const;
    std::string Join(const std::string& url, bool shown) const;

    std::string template_;
    std::string shownTemplate_;
    bool tmsRows_;
    struct Parameter {
        std::string name;
        std::string value;
        bool secret;
    };
    std::vector<Parameter> query_;
    std::vector<std::string> headers_;
    std::vector<std::string> secrets_;
};

/// The value with every "${NAME}" replaced by the environment variable NAME; `secret` tells
/// whether any was. `where` names the key in messages. Throws std::runtime_error when a
/// variable is not set or the braces are not closed.
std::string ExpandEnvironment(const std::string& value, const std::string& where, bool& secret);

}  // namespace webserviceslib
}  // namespace kaldo
