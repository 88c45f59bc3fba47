// The projection package on POSIX systems: PROJ finds its database where it was installed.
#include "kprj_platform.h"

namespace kprj {
namespace detail {

std::string DatabaseFolder() {
    return std::string();
}

}  // namespace detail
}  // namespace kprj
