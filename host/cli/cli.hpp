// simrun's command line: run (the default), info and sweep, each a command
// of its own in this folder over the host library.
#pragma once

namespace simhost {

// Exit status: 0 done, 1 the library or a file could not be used, 2 bad
// input (nothing was run), 3 a floating-point fault stopped the run.
int simrun_main(int argc, char **argv);

}  // namespace simhost
