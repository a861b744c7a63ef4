// Shared interfaces of the core room; most are header-only.
#include "core/path_resolver.hpp"
