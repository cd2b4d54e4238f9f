// simrun's command line: run (the default), info and sweep.
#pragma once

namespace simhost {

// Exit status: 0 done, 1 the library or a file could not be used, 2 bad
// input (nothing was run).
int simrun_main(int argc, char **argv);

}  // namespace simhost
