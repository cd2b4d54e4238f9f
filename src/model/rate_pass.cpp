// Rate pass (comp_rate): R[0] for the clock, then the rates of the 11 level
// blocks. Reads only the variable store and writes only R[0] to R[88].
#include <cstdint>

#include "passes.hpp"

namespace sim::model {

void rate_pass(sim_gv_block *gv) {
    // The clock's rate, before the first element loop touches the counter or
    // cur_slot: the fence keeps the compiler from sinking the store below them.
    gv->rates[0] = 1.0;
    settle_fence(gv, &gv->rates[0]);

    // The unordered path computes two elements before it stores them, which
    // is element after element only while no rate it writes lies in the
    // variable store that it reads. A host that lays the two stores over
    // each other gets the ordered path, element after element.
    const auto address = [](const double *p) { return reinterpret_cast<std::uintptr_t>(p); };
    const bool stores_apart = address(gv->rates) + SIM_RATE_SLOTS * sizeof(double) <= address(gv->vars) ||
                              address(gv->vars) + SIM_VAR_SLOTS * sizeof(double) <= address(gv->rates);

    on_chosen_path([gv]<path P>() {
        constexpr auto rates = target::rates;
        each_element<P, rates>(gv, level_1, [](auto x) {
            return (x[level_17] - x[level_1]) / x[aux_89];
        });
        each_element<P, rates>(gv, level_9, [](auto x) {
            return (mul(clamp_at_zero(1.0 - x[aux_307]), x[input_217]) - x[level_9]) / x[aux_89];
        });
        each_element<P, rates>(gv, level_17, [](auto x) {
            return (x[level_9] - x[level_17]) / x[aux_89];
        });
        each_element<P, rates>(gv, level_25, [](auto x) { return copy_bits(x[aux_121]); });
        each_element<P, rates>(gv, level_33, [](auto x) {
            return add(x[aux_339], x[aux_193]) - x[aux_274];
        });
        // 41: rises with time constant V[484], falls (or holds) with V[492]; an
        // ordered test, so a NaN on either side takes V[492]. One element at a
        // time on both paths: the quiet ordered compare is scalar (ucomisd).
        each_element<P, rates>(gv, level_41, [](element x) {
            const double target_value = x[aux_129];
            const double level = x[level_41];
            const double divisor = greater(target_value, level) ? x[input_484] : x[input_492];
            return (target_value - level) / divisor;
        });
        each_element<P, rates>(gv, level_49, [](auto x) {
            return (x[aux_274] - x[aux_121]) - x[aux_387];
        });
        each_element<P, rates>(gv, level_57, [](auto x) {
            return (x[aux_129] - x[level_57]) / x[input_500];
        });
        each_element<P, rates>(gv, level_65, [](auto x) { return copy_bits(x[aux_387]); });
        each_element<P, rates>(gv, level_73, [](auto x) { return x[aux_129] / x[input_266]; });
        each_element<P, rates>(gv, level_81, [](auto x) { return flip_sign(x[aux_193]); });
    }, stores_apart);
}

}  // namespace sim::model
