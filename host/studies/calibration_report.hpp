// What a calibration tells: the summary that simrun calibrate prints, the
// report's CSV and the fitted scenario's text, the same on every front end.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "files/plot.hpp"
#include "studies/calibration.hpp"

namespace simhost {

// The cautions about fitted value j: at a bound, an interval that reaches
// a bound, not separately identified from another input.
std::vector<std::string> calibration_notes(const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                           size_t j);

// Those cautions in one text, "; " between them (the report's note).
std::string calibration_note(const std::vector<fit_parameter> &parameters, const calibration_result &r, size_t j);

// "lower", "upper", or "" for a value at neither bound.
const char *bound_name(bound_side side);

// "yes", "no" or "not separately" (correlated beyond 0.99 with another).
const char *identified_text(const calibration_result &r, size_t j);

// The fitted values with their intervals and cautions, the objective, the
// runs, why the search stopped and which intervals these are.
std::string calibration_summary(const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                objective_kind kind, size_t observations);

// A row per fitted value: its bounds, standard error, interval, whether it
// is identified, the bound it ends on, the cautions and the correlations.
std::string calibration_report_csv(const std::vector<fit_parameter> &parameters, const calibration_result &r);

// The fitted scenario as a scenario file, its comment naming the data, the
// objective and each fitted value with its interval.
std::string fitted_scenario_text(const scenario &fitted, const std::string &data_name,
                                 const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                 objective_kind kind);

// The data as points over the fitted run's trajectories, one panel per
// observed series: the plot of simrun calibrate --plot.
void draw_calibration_fit(std::ostream &out, plot_format format, const scenario &fitted, const observed_data &data,
                          const sim_library &library);

}  // namespace simhost
