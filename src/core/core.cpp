// Shared interfaces of the core room; most are header-only.
#include "core/credentials.hpp"
#include "core/item.hpp"
#include "core/path_resolver.hpp"
#include "core/poll_target.hpp"
#include "core/provider.hpp"
