// The descriptor of a service as the service load reads it: the ".zts" file from the disk, and
// the TileJSON document that its `url` names fetched over HTTP(S) with the descriptor's own
// request keys. The parsing itself is descriptor.h's, which reads nothing.
#pragma once

#include <string>

#include "descriptor.h"

namespace kaldo {
namespace webserviceslib {

/// ParseDescriptor with the document at `url` fetched over the network.
ServiceDescriptor ParseDescriptor(const std::string& text, const std::string& path);

/// Reads and parses the descriptor file at path (UTF-8). Throws DescriptorError, also when the
/// file cannot be read or is too large to be a descriptor.
ServiceDescriptor LoadDescriptorFile(const std::string& path);

}  // namespace webserviceslib
}  // namespace kaldo
