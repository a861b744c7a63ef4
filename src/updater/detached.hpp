// Starting a program that outlives the process that starts it.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace ruvo::updater {

// Starts `program` (a path) with `args` in a session of its own, with
// standard input, output and error on /dev/null and no other inherited
// descriptors, and does not wait for it. Fails with "start <program>:
// <reason>" when it cannot be executed.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace ruvo::updater
