// simrun: the reference host of the SIM model library.
#include "cli.hpp"

int main(int argc, char **argv) { return simhost::simrun_main(argc, argv); }
