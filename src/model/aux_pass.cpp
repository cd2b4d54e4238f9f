// Auxiliary pass (comp_aux): the 23 auxiliary blocks, in dependency order,
// from the clock, the levels, the inputs and the host's eight lookups.
// Every formula keeps the grouping and operand order of its equation: each
// operation is one IEEE double operation (the library is built without
// contraction into fused multiply-adds), and mul and add keep their left
// operand's NaN where two NaNs meet (bits.hpp).
#include <cmath>

#include "passes.hpp"

namespace sim::model {

void aux_pass(sim_gv_block *gv) {
    constexpr auto vars = target::vars;

    on_chosen_path([gv]<path P>() {
        // 89: a true division by 3, not a multiplication by a rounded third.
        each_element<P, vars>(gv, aux_89, [](auto x) { return x[input_509] / 3.0; });
        each_element<P, vars>(gv, aux_169, [](auto x) {
            return 1.0 - exp(mul(flip_sign(x[input_242]), x[level_41]));
        });
        each_element<P, vars>(gv, aux_331, [](auto x) { return copy_bits(x[level_1]); });
        each_element<P, vars>(gv, aux_201, [](auto x) {
            return switch_on_zero(x[input_444], x[aux_331], x[input_209]);
        });
        each_element<P, vars>(gv, aux_161, [](auto x) {
            return exp(mul(flip_sign(x[input_250]), x[aux_201]));
        });
        each_element<P, vars>(gv, aux_347, [](auto x) {
            return mul(mul(x[aux_161], x[aux_169]), x[input_113]);
        });
        each_element<P, vars>(gv, aux_420, [](auto x) {
            return switch_on_zero(x[input_460], x[aux_347], x[input_428]);
        });
        each_element<P, vars>(gv, aux_177, [](auto x) {
            return exp(mul(flip_sign(x[input_97]), x[aux_420]));
        });
        each_element<P, vars>(gv, aux_185, [](auto x) {
            return exp(mul(flip_sign(x[input_371]), x[level_57]));
        });
        each_element<P, vars>(gv, aux_153, [](auto x) { return exp(mul(x[input_379], x[aux_201])); });
        each_element<P, vars>(gv, aux_105, [](auto x) {
            return clamp_at_zero(mul(mul(x[aux_185], x[aux_177]), x[aux_153]));
        });
        aux_403_121_129<P>(gv);
        // 525: 1 when switched off; +0 for a zero base (never log(0)); else
        // base^2.64 through log and exp. One element at a time on both paths:
        // only the chosen computation runs.
        each_element<P, vars>(gv, aux_525, [](element x) {
            if (is_zero(x[input_468])) return 1.0;
            const double base = x[input_411];
            if (is_zero(base)) return 0.0;
            return std::exp(std::log(base) * 2.64);
        });
        each_element<P, vars>(gv, aux_193, [](auto x) {
            return clamp_at_zero(
                mul(mul(mul(mul(x[level_81], x[input_282]), x[level_49]) / x[input_363], x[aux_105]), x[aux_525]));
        });
        each_element<P, vars>(gv, aux_274, [](auto x) { return x[level_33] / x[input_258]; });
    });

    // 291: the host evaluates element e's lookup record, always on the ordered
    // path: cur_slot already names the slot, and the loop takes counter,
    // offset and store afresh afterwards. A callback that left the block
    // without work area, store or lookup function ends the pass here. A block
    // without records hands each call a null record, not an address formed
    // from null.
    const bool usable = each_element<path::ordered, vars, host_call::yes>(gv, aux_291, [](element x) {
        sim_lookup_record *const records = x.gv->lookups;
        return x.gv->lookup_fn(records != nullptr ? records + x.e : nullptr, mul(x[level_73], x[input_234]));
    });
    if (!usable) return;

    // The lookup calls may have unmasked or masked traps: the rest of the pass
    // takes the path that the register asks for after the last of them.
    on_chosen_path([gv]<path P>() {
        each_element<P, vars>(gv, aux_299, [](auto x) {
            return add(mul(1.0 - x[aux_291], x[aux_105]), x[aux_291]);
        });
        each_element<P, vars>(gv, aux_307, [](auto x) {
            return switch_on_zero(x[input_452], x[aux_299], x[input_315]);
        });
        // 339: the pulse, on an exact match of the clock; V[508] is read only
        // then (one element at a time: no division where the clock misses).
        each_element<P, vars>(gv, aux_339, [](element x) {
            return (x[clock_0] == x[input_476]) ? 1.0 / x[input_508] : 0.0;
        });
        each_element<P, vars>(gv, aux_387, [](auto x) { return mul(1.0 - x[input_266], x[aux_403]); });
        each_element<P, vars>(gv, aux_395, [](auto x) { return add(x[level_65], x[level_25]); });
    });
}

}  // namespace sim::model
