// simrun-mpi: simrun's sweeps and sensitivity studies over the ranks of an
// MPI job. Every rank parses the same command line; rank 0 checks the
// input, hands out chunks of cases to the ranks that ask and writes the
// files; every rank runs its chunks on threads of its own through simhost's
// chunk_runner.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "run/library.hpp"
#include "ranks.hpp"
#include "front/sensitivity_options.hpp"
#include "front/sweep_options.hpp"

namespace simhost::mpi {

// Messages on standard error, as simrun's, under simrun-mpi's name.
void say(const std::string &text);
void say_warning(const std::string &text);
void say_error(const std::string &text);
// simrun-mpi's voice, for what front/ says on its behalf.
inline constexpr cli::voice mpi_voice{say, say_warning};

// "rank 2 on host node7", for messages.
std::string rank_place(int rank, const std::string &host);

// What each rank loaded, as rank 0 learns it.
struct rank_identity {
    int rank = 0;
    std::string host;
    std::string library;      // the path, absolute
    std::string description;
    int32_t version = 0;
    std::string extra;        // what the caller's check gave
};

// The library loaded on every rank, checked. `prepare` runs on every rank
// after the library has loaded and gives a text that must be the same on
// every rank (what the rank made of its inputs); a throw is that rank's
// failure. On rank 0, `identities` holds every rank's. The status is the
// same on every rank: 0 when all loaded the same library (version and
// description) and agree, else the failure's (rank 0 has told which rank
// failed, and where).
struct checked_library {
    std::unique_ptr<sim_library> library;
    std::vector<rank_identity> identities;
    int status = 0;
};
checked_library load_on_every_rank(const session &ranks, const std::string &library_option,
                                   const std::function<std::string()> &prepare);

// The cores that this rank may run on (its binding), at least 1.
unsigned bound_cores();

struct sweep_command {
    cli::sweep_options options;
    size_t chunk = 0;  // cases a rank asks for at a time; 0: by its threads
};

// simrun-mpi sweep, on every rank; gives the exit status.
int run_sweep(const session &ranks, const sweep_command &command);

struct sensitivity_command {
    cli::sensitivity_options options;
    size_t chunk = 0;  // cases a rank asks for at a time; 0: by its threads
};

// simrun-mpi sensitivity, on every rank; gives the exit status.
int run_sensitivity(const session &ranks, const sensitivity_command &command);

}  // namespace simhost::mpi
