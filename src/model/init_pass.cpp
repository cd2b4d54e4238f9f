// Initial-value pass (comp_init): every level gets its initial value, with
// blocks 403, 121 and 129 computed on the way. Reads only the input blocks
// 137, 266, 363, 436 and 517 and what it has itself just written.
#include "passes.hpp"

namespace sim::model {

namespace {
template <path P>
[[gnu::always_inline]] inline void start_at_zero(sim_gv_block *gv, block level) {
    each_element<P, target::vars>(gv, level, [](element) { return 0.0; });
}
}  // namespace

void init_pass(sim_gv_block *gv) {
    on_chosen_path([gv]<path P>() {
        constexpr auto vars = target::vars;
        start_at_zero<P>(gv, level_1);
        start_at_zero<P>(gv, level_9);
        start_at_zero<P>(gv, level_17);
        start_at_zero<P>(gv, level_25);
        start_at_zero<P>(gv, level_33);
        start_at_zero<P>(gv, level_49);
        aux_403_121_129<P>(gv);
        each_element<P, vars>(gv, level_41, [](auto x) { return copy_bits(x[aux_129]); });
        each_element<P, vars>(gv, level_57, [](auto x) { return copy_bits(x[aux_129]); });
        start_at_zero<P>(gv, level_65);
        start_at_zero<P>(gv, level_73);
        each_element<P, vars>(gv, level_81, [](auto x) { return x[input_363] - 1.0; });
    });
}

}  // namespace sim::model
