// The HTTP(S) tile source: tiles of a web service by their URL template, through the shared
// transport, with the descriptor's headers, query parameters, time-out, retries, statuses of
// missing tiles and optional disk cache.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "descriptor.h"
#include "httprequest.h"
#include "httptransport.h"
#include "tilesource.h"

namespace kaldo {
namespace webserviceslib {

/// Whether a `tiles` entry is an http or https URL.
bool IsHttpEntry(const std::string& entry);

/// The source of an http or https `tiles` entry. Throws std::runtime_error when a header or
/// query value names an environment variable that is not set.
std::shared_ptr<TileSource> MakeHttpSource(const std::string& entry, const ServiceDescriptor& d,
                                           size_t maxTileBytes);

/// The request settings a descriptor gives (time-outs, CA file, size bound) for url.
HttpRequest MakeHttpRequest(const ServiceDescriptor& d, const std::string& url, size_t maxBytes);

/// The text of the TileJSON document at the descriptor's `url`, fetched with its headers,
/// query, time-out and retries. Throws std::runtime_error saying what went wrong, without
/// secrets.
std::string FetchTileJson(const ServiceDescriptor& d);
/// The document's URL as it may be shown.
std::string PublicTileJsonUrl(const ServiceDescriptor& d);

/// Whether a body looks like an image by its first bytes (PNG, WebP, TIFF, JPEG, GIF).
bool HasImageSignature(const std::vector<uint8_t>& body);

/// What a body that is no tile is, for messages: its type and its start as text
/// ("412 bytes of text/html: \"<html><head><title>Error...\""), the secrets of the request
/// removed before the text is cut and its bytes that are not printable UTF-8 replaced.
std::string DescribeBody(const HttpResponse& r, const RequestBuilder& secrets);

/// Whether the requests of an http or https `tiles` entry carry the descriptor's headers and
/// query: always for the descriptor's own entries; for the entries of a document fetched by
/// `url`, only on the origin of `url` and on those of `credentialOrigins`.
bool SendsCredentials(const std::string& entry, const ServiceDescriptor& d);

}  // namespace webserviceslib
}  // namespace kaldo
