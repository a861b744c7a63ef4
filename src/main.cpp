/*
 * Entry point: passes the arguments to cli::Main and returns its exit status.
 */
#include "cli/root.hpp"

int main(int argc, char** argv) { return ruvo::cli::Main(argc, argv); }
