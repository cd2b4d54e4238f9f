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

// Levels: the initial-value pass writes them, the host advances them.
inline constexpr block level_1{1};
inline constexpr block level_9{9};
inline constexpr block level_17{17};
inline constexpr block level_25{25};
inline constexpr block level_33{33};
inline constexpr block level_41{41};
inline constexpr block level_49{49};
inline constexpr block level_57{57};
inline constexpr block level_65{65};
inline constexpr block level_73{73};
inline constexpr block level_81{81};

// Auxiliaries: the auxiliary pass writes them (121, 129 and 403 also the
// initial-value pass).
inline constexpr block aux_89{89};
inline constexpr block aux_105{105};
inline constexpr block aux_121{121};
inline constexpr block aux_129{129};
inline constexpr block aux_153{153};
inline constexpr block aux_161{161};
inline constexpr block aux_169{169};
inline constexpr block aux_177{177};
inline constexpr block aux_185{185};
inline constexpr block aux_193{193};
inline constexpr block aux_201{201};
inline constexpr block aux_274{274};
inline constexpr block aux_291{291};
inline constexpr block aux_299{299};
inline constexpr block aux_307{307};
inline constexpr block aux_331{331};
inline constexpr block aux_339{339};
inline constexpr block aux_347{347};
inline constexpr block aux_387{387};
inline constexpr block aux_395{395};
inline constexpr block aux_403{403};
inline constexpr block aux_420{420};
inline constexpr block aux_525{525};

// Inputs: the host fills them; the library only reads them.
inline constexpr block input_97{97};
inline constexpr block input_113{113};
inline constexpr block input_137{137};
inline constexpr block input_209{209};
inline constexpr block input_217{217};
inline constexpr block input_234{234};
inline constexpr block input_242{242};
inline constexpr block input_250{250};
inline constexpr block input_258{258};
inline constexpr block input_266{266};
inline constexpr block input_282{282};
inline constexpr block input_315{315};
inline constexpr block input_363{363};
inline constexpr block input_371{371};
inline constexpr block input_379{379};
inline constexpr block input_411{411};
inline constexpr block input_428{428};
inline constexpr block input_436{436};
inline constexpr block input_444{444};
inline constexpr block input_452{452};
inline constexpr block input_460{460};
inline constexpr block input_468{468};
inline constexpr block input_476{476};
inline constexpr block input_484{484};
inline constexpr block input_492{492};
inline constexpr block input_500{500};
inline constexpr block input_509{509};
inline constexpr block input_517{517};

}  // namespace sim::model
