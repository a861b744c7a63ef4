#pragma once
namespace ruvo::cli {
int Main(int argc, char** argv);
}
