// What a calibration tells: the summary that simrun calibrate prints, the
// report's CSV and the fitted scenario's text, the same on every front end.
#pragma once

#include <string>
#include <vector>

#include "studies/calibration.hpp"

namespace simhost {

// The fitted values with their intervals, the objective, the runs, why the
// search stopped and which intervals these are.
std::string calibration_summary(const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                objective_kind kind, size_t observations);

// A row per fitted value: its bounds, standard error, interval, whether it
// is identified and its correlations.
std::string calibration_report_csv(const std::vector<fit_parameter> &parameters, const calibration_result &r);

// The fitted scenario as a scenario file, its comment naming the data, the
// objective and each fitted value with its interval.
std::string fitted_scenario_text(const scenario &fitted, const std::string &data_name,
                                 const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                 objective_kind kind);

}  // namespace simhost
