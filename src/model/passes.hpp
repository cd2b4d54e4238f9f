// The three equation passes and the equations that two of them share.
//
// Each pass writes its equations once, as a lambda template over the path of
// the element loop (element_loop.hpp), and runs them on the path that the
// floating-point control register asks for when the pass starts.
#pragma once

#include "bits.hpp"
#include "element_loop.hpp"
#include "sim.h"
#include "slots.hpp"

namespace sim::model {

// Hot: placed with the ordered instantiations (run_ordered, element_loop.hpp).
[[gnu::hot]] void init_pass(sim_gv_block *gv);
[[gnu::hot]] void aux_pass(sim_gv_block *gv);
[[gnu::hot]] void rate_pass(sim_gv_block *gv);

// Blocks 403, 121 and 129, in this order: the same three equations in the
// initial-value pass (where level 49 holds its initial +0) and the auxiliary
// pass (where it holds the level's current value).
template <path P>
[[gnu::always_inline]] inline void aux_403_121_129(sim_gv_block *gv) {
    each_element<P, target::vars>(gv, aux_403, [](auto x) { return x[level_49] / x[input_517]; });
    each_element<P, target::vars>(gv, aux_121, [](auto x) { return mul(x[aux_403], x[input_266]); });
    each_element<P, target::vars>(gv, aux_129, [](auto x) {
        return switch_on_zero(x[input_436], x[aux_121], x[input_137]);
    });
}

}  // namespace sim::model
