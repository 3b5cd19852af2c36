#include "kestro/cli/program.hpp"

int main(int argc, char** argv) { return kestro::cli::async_main(argc, argv); }
