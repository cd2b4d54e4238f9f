// What a calibration tells, the same on every front end: the summary that
// simrun calibrate prints, the report's CSV and the fitted scenario's text.
#include "studies/calibration_report.hpp"

#include <cstdio>

#include "run/scenario_toml.hpp"
#include "system/number_text.hpp"

namespace simhost {

namespace {

std::string interval_text(const parameter_uncertainty &u) {
    if (!u.identified) return "not identified: the data do not determine it (unbounded interval)";
    return "+/- " + number_text(u.std_error) + " (95%: " + number_text(u.low95) + " to " + number_text(u.high95) + ")";
}

}  // namespace

std::string calibration_summary(const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                objective_kind kind, size_t observations) {
    char line[256];
    std::snprintf(line, sizeof line, "fitted values (%s objective over %s):\n", objective_name(kind),
                  counted(observations, "observation").c_str());
    std::string out = line;
    for (size_t j = 0; j < parameters.size(); ++j) {
        std::snprintf(line, sizeof line, "  %-8s = %-24s ", fit_name(parameters[j]).c_str(),
                      number_text(r.values[j]).c_str());
        out += line + interval_text(r.uncertainty[j]) + "\n";
    }
    out += "objective    " + number_text(r.objective) + "\n";
    out += "runs         " + std::to_string(r.runs) + " (screening " + std::to_string(r.screening_runs) + ", searches " +
           std::to_string(r.search_runs) + ", polish " + std::to_string(r.polish_runs) + ", uncertainty " +
           std::to_string(r.uncertainty_runs) + ")\n";
    out += "stopped      " + r.stop_reason + "\n";
    out += std::string("intervals    ") + calibration_result::interval_method + "\n";
    return out;
}

std::string calibration_report_csv(const std::vector<fit_parameter> &parameters, const calibration_result &r) {
    std::string out = "parameter,value,low,high,std_error,ci95_low,ci95_high,identified,interval_method";
    for (const fit_parameter &p : parameters) out += ",corr_" + fit_name(p);
    out += '\n';
    for (size_t j = 0; j < parameters.size(); ++j) {
        const parameter_uncertainty &u = r.uncertainty[j];
        out += fit_name(parameters[j]) + "," + number_text(r.values[j]) + "," + number_text(parameters[j].low) +
               "," + number_text(parameters[j].high) + "," + number_text(u.std_error) + "," + number_text(u.low95) +
               "," + number_text(u.high95) + "," + (u.identified ? "yes" : "no") + ",\"" +
               calibration_result::interval_method + "\"";
        for (size_t b = 0; b < parameters.size(); ++b) out += "," + number_text(r.correlation[j][b]);
        out += '\n';
    }
    return out;
}

std::string fitted_scenario_text(const scenario &fitted, const std::string &data_name,
                                 const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                 objective_kind kind) {
    std::string comment = "Fitted by simrun calibrate to " + data_name + " (" + objective_name(kind) + " objective " +
                          number_text(r.objective) + ")";
    for (size_t j = 0; j < parameters.size(); ++j) {
        comment += "\n" + fit_name(parameters[j]) + " = " + number_text(r.values[j]) + "  " +
                   interval_text(r.uncertainty[j]);
    }
    return scenario_toml(fitted, comment);
}

}  // namespace simhost
