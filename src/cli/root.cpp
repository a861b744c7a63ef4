#include "cli/root.hpp"
namespace ruvo::cli {
int Main(int, char**) { return 0; }
}
