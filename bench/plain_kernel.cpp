#include "plain_kernel.hpp"

#include <cmath>

namespace simbench {

namespace {
// The library's comparisons: ordered, without the invalid-operation flag.
inline bool greater(double a, double b) { return __builtin_isgreater(a, b); }
inline double clamp0(double p) { return greater(0.0, p) ? 0.0 : p; }
}  // namespace

void plain_aux_and_rates(double *V, double *R, sim_lookup_record *lookups, sim_lookup_fn lookup) {
    // Auxiliaries, block by block in dependency order.
    for (int e = 0; e < 8; ++e) V[89 + e] = V[509 + e] / 3.0;
    for (int e = 0; e < 8; ++e) V[169 + e] = 1.0 - std::exp(-V[242 + e] * V[41 + e]);
    for (int e = 0; e < 8; ++e) V[331 + e] = V[1 + e];
    for (int e = 0; e < 8; ++e) V[201 + e] = (V[444 + e] == 0.0) ? V[331 + e] : V[209 + e];
    for (int e = 0; e < 8; ++e) V[161 + e] = std::exp(-V[250 + e] * V[201 + e]);
    for (int e = 0; e < 8; ++e) V[347 + e] = (V[161 + e] * V[169 + e]) * V[113 + e];
    for (int e = 0; e < 8; ++e) V[420 + e] = (V[460 + e] == 0.0) ? V[347 + e] : V[428 + e];
    for (int e = 0; e < 8; ++e) V[177 + e] = std::exp(-V[97 + e] * V[420 + e]);
    for (int e = 0; e < 8; ++e) V[185 + e] = std::exp(-V[371 + e] * V[57 + e]);
    for (int e = 0; e < 8; ++e) V[153 + e] = std::exp(V[379 + e] * V[201 + e]);
    for (int e = 0; e < 8; ++e) V[105 + e] = clamp0((V[185 + e] * V[177 + e]) * V[153 + e]);
    for (int e = 0; e < 8; ++e) V[403 + e] = V[49 + e] / V[517 + e];
    for (int e = 0; e < 8; ++e) V[121 + e] = V[403 + e] * V[266 + e];
    for (int e = 0; e < 8; ++e) V[129 + e] = (V[436 + e] == 0.0) ? V[121 + e] : V[137 + e];
    for (int e = 0; e < 8; ++e) {
        double power = 1.0;
        if (V[468 + e] != 0.0) power = (V[411 + e] == 0.0) ? 0.0 : std::exp(std::log(V[411 + e]) * 2.64);
        V[525 + e] = power;
    }
    for (int e = 0; e < 8; ++e)
        V[193 + e] = clamp0(((((V[81 + e] * V[282 + e]) * V[49 + e]) / V[363 + e]) * V[105 + e]) * V[525 + e]);
    for (int e = 0; e < 8; ++e) V[274 + e] = V[33 + e] / V[258 + e];
    for (int e = 0; e < 8; ++e) V[291 + e] = lookup(lookups + e, V[73 + e] * V[234 + e]);
    for (int e = 0; e < 8; ++e) V[299 + e] = ((1.0 - V[291 + e]) * V[105 + e]) + V[291 + e];
    for (int e = 0; e < 8; ++e) V[307 + e] = (V[452 + e] == 0.0) ? V[299 + e] : V[315 + e];
    for (int e = 0; e < 8; ++e) V[339 + e] = (V[0] == V[476 + e]) ? 1.0 / V[508] : 0.0;
    for (int e = 0; e < 8; ++e) V[387 + e] = (1.0 - V[266 + e]) * V[403 + e];
    for (int e = 0; e < 8; ++e) V[395 + e] = V[65 + e] + V[25 + e];

    // Rates of the clock and the levels.
    R[0] = 1.0;
    for (int e = 0; e < 8; ++e) R[1 + e] = (V[17 + e] - V[1 + e]) / V[89 + e];
    for (int e = 0; e < 8; ++e) R[9 + e] = ((clamp0(1.0 - V[307 + e]) * V[217 + e]) - V[9 + e]) / V[89 + e];
    for (int e = 0; e < 8; ++e) R[17 + e] = (V[9 + e] - V[17 + e]) / V[89 + e];
    for (int e = 0; e < 8; ++e) R[25 + e] = V[121 + e];
    for (int e = 0; e < 8; ++e) R[33 + e] = (V[339 + e] + V[193 + e]) - V[274 + e];
    for (int e = 0; e < 8; ++e)
        R[41 + e] = (V[129 + e] - V[41 + e]) / (greater(V[129 + e], V[41 + e]) ? V[484 + e] : V[492 + e]);
    for (int e = 0; e < 8; ++e) R[49 + e] = (V[274 + e] - V[121 + e]) - V[387 + e];
    for (int e = 0; e < 8; ++e) R[57 + e] = (V[129 + e] - V[57 + e]) / V[500 + e];
    for (int e = 0; e < 8; ++e) R[65 + e] = V[387 + e];
    for (int e = 0; e < 8; ++e) R[73 + e] = V[129 + e] / V[266 + e];
    for (int e = 0; e < 8; ++e) R[81 + e] = -V[193 + e];
}

void plain_step(run &r) {
    sim_gv_block &gv = r.gv();
    plain_aux_and_rates(gv.vars, gv.rates, gv.lookups, gv.lookup_fn);
    euler_update(gv.vars, gv.rates);
}

}  // namespace simbench
