// Slot numbers of the variable store and the rate store.
//
// Every subscripted quantity is a block of eight consecutive slots named by
// its first slot; element e of block b is slot b + e. A name says the block's
// role (level, aux, input) and its first slot, so an equation reads like its
// row of the slot map. Scalars are single slots.
#pragma once

#include <cstdint>

namespace sim::model {

struct block {
    std::int32_t first;
};
struct scalar {
    std::int32_t slot;
};

// Scalars.
inline constexpr scalar clock_0{0};             // simulation time; init_time sets it
inline constexpr scalar input_290{290};         // initial time
inline constexpr scalar input_508{508};         // pulse divisor (the host's time step)

// Every block of eight, in slot order, as X(role, first): the levels (the
// initial-value pass writes them, the host advances them), the auxiliaries
// (the auxiliary pass writes them; 121, 129 and 403 also the initial-value
// pass) and the inputs (the host fills them; the library only reads them).
// Each becomes a name, level_49 or input_282. tests/slots_header_check.cpp
// holds this list to the model's facts table at compile time.
#define SIM_MODEL_BLOCKS(X) \
    X(level, 1) \
    X(level, 9) \
    X(level, 17) \
    X(level, 25) \
    X(level, 33) \
    X(level, 41) \
    X(level, 49) \
    X(level, 57) \
    X(level, 65) \
    X(level, 73) \
    X(level, 81) \
    X(aux, 89) \
    X(input, 97) \
    X(aux, 105) \
    X(input, 113) \
    X(aux, 121) \
    X(aux, 129) \
    X(input, 137) \
    X(aux, 153) \
    X(aux, 161) \
    X(aux, 169) \
    X(aux, 177) \
    X(aux, 185) \
    X(aux, 193) \
    X(aux, 201) \
    X(input, 209) \
    X(input, 217) \
    X(input, 234) \
    X(input, 242) \
    X(input, 250) \
    X(input, 258) \
    X(input, 266) \
    X(aux, 274) \
    X(input, 282) \
    X(aux, 291) \
    X(aux, 299) \
    X(aux, 307) \
    X(input, 315) \
    X(aux, 331) \
    X(aux, 339) \
    X(aux, 347) \
    X(input, 363) \
    X(input, 371) \
    X(input, 379) \
    X(aux, 387) \
    X(aux, 395) \
    X(aux, 403) \
    X(input, 411) \
    X(aux, 420) \
    X(input, 428) \
    X(input, 436) \
    X(input, 444) \
    X(input, 452) \
    X(input, 460) \
    X(input, 468) \
    X(input, 476) \
    X(input, 484) \
    X(input, 492) \
    X(input, 500) \
    X(input, 509) \
    X(input, 517) \
    X(aux, 525)

#define SIM_MODEL_BLOCK_NAME(role, first) inline constexpr block role##_##first{first};
SIM_MODEL_BLOCKS(SIM_MODEL_BLOCK_NAME)
#undef SIM_MODEL_BLOCK_NAME

}  // namespace sim::model
