/*
 * Maps the result code of a finished NLopt search to a phrase for reports, filling in the limits
 * its caller passes.
 */
#include "studies/nlopt_search.hpp"

#include <nlopt.h>

#include "system/number_text.hpp"

namespace simhost {

std::string nlopt_stop_reason(int code, double tolerance, size_t most_runs, const std::string &searched) {
    switch (static_cast<nlopt_result>(code)) {
        case NLOPT_FTOL_REACHED:
            return "the objective changed by less than the relative tolerance " + number_text(tolerance);
        // The 1e-12 is fixed text, so it must match the nlopt_set_xtol_rel call in optimize.cpp.
        case NLOPT_XTOL_REACHED: return searched + " changed by less than a relative 1e-12";
        // NLopt counts decisions, so the caller multiplies first: 30 decisions of 8 samples arrive
        // as 240.
        case NLOPT_MAXEVAL_REACHED: return "the limit of " + counted(most_runs, "run") + " was reached";
        case NLOPT_STOPVAL_REACHED: return "the objective reached its lowest possible value";
        case NLOPT_ROUNDOFF_LIMITED: return "rounding errors limited further progress";
        case NLOPT_SUCCESS: return "the optimiser converged";
        // Other failures land here, so NLOPT_FAILURE reads "code -1".
        default: return "the optimiser stopped (code " + std::to_string(code) + ")";
    }
}

}  // namespace simhost
