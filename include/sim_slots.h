/* sim_slots.h: where every quantity of the SIM model lies in the host's
 * stores, so that a host writes vars[SIM_INPUT_282 + e] instead of a bare
 * slot number.
 *
 * C11 and C++; include it after (or instead of) sim.h, which it includes.
 * Every name is a compile-time constant.
 *
 *   SIM_LEVEL_b      first slot of level block b (8 elements, b + 0 to b + 7);
 *                    the host advances V[b + e] from R[b + e]
 *   SIM_AUX_b        first slot of auxiliary block b, computed by the library
 *   SIM_INPUT_b      first slot of input block b, filled by the host
 *   SIM_CLOCK        V[0], the time; R[0] is its rate
 *   SIM_INITIAL_TIME V[290], the run's start, read by init_time
 *   SIM_PULSE_DIVISOR V[508], a scalar input: hosts fill it with their time step
 *   SIM_PULSE_TIMES  V[476], the input block of the pulse times
 *
 * SIM_BLOCKS(X) lists every stretch of the variable store in slot order as
 * X(NAME, FIRST, WIDTH, ROLE), ROLE one of CLOCK, LEVEL, AUX, INPUT,
 * INITIAL_TIME, UNTOUCHED, so that a host can build tables of its own:
 *
 *   #define ROLE_OF(name, first, width, role) { first, width, SIM_ROLE_##role },
 *   static const struct { int first, width, role; } map[] = { SIM_BLOCKS(ROLE_OF) };
 *
 * SIM_INPUTS(X) says what the model does with each input stretch, as
 * X(FIRST, KIND, INFINITY, USE): KIND one of FACTOR, DIVISOR, TIME_CONSTANT,
 * PULSE_TIME, SWITCH (zero selects one computation, anything else another),
 * ALTERNATIVE (what a switch selects when it is not zero); INFINITY one of
 * REFUSED, POSITIVE (+inf stops what the input divides or times) and BOTH
 * (either infinity: the pulse never fires); USE a string literal in brief.
 *
 * The store sizes are sim.h's SIM_VAR_SLOTS and SIM_RATE_SLOTS. The rate
 * store mirrors the clock and the levels: R[s] is the rate of V[s] for s = 0
 * to SIM_RATE_SLOTS - 1. The default inputs of the reference host are listed
 * in docs/simrun.md (simrun info --json gives them as data).
 */
#ifndef SIM_SLOTS_H
#define SIM_SLOTS_H

#include "sim.h"

#define SIM_ROLE_CLOCK 0
#define SIM_ROLE_LEVEL 1
#define SIM_ROLE_AUX 2
#define SIM_ROLE_INPUT 3
#define SIM_ROLE_INITIAL_TIME 4
#define SIM_ROLE_UNTOUCHED 5

#define SIM_KIND_FACTOR 1
#define SIM_KIND_DIVISOR 2
#define SIM_KIND_TIME_CONSTANT 3
#define SIM_KIND_PULSE_TIME 4
#define SIM_KIND_SWITCH 5
#define SIM_KIND_ALTERNATIVE 6

#define SIM_INFINITY_REFUSED 0
#define SIM_INFINITY_POSITIVE 1
#define SIM_INFINITY_BOTH 2

/* Every stretch of the variable store, in slot order. Untouched stretches
 * are named by their first slot; no pass reads or writes them. */
#define SIM_BLOCKS(X) \
    X(CLOCK, 0, 1, CLOCK) \
    X(LEVEL_1, 1, 8, LEVEL) \
    X(LEVEL_9, 9, 8, LEVEL) \
    X(LEVEL_17, 17, 8, LEVEL) \
    X(LEVEL_25, 25, 8, LEVEL) \
    X(LEVEL_33, 33, 8, LEVEL) \
    X(LEVEL_41, 41, 8, LEVEL) \
    X(LEVEL_49, 49, 8, LEVEL) \
    X(LEVEL_57, 57, 8, LEVEL) \
    X(LEVEL_65, 65, 8, LEVEL) \
    X(LEVEL_73, 73, 8, LEVEL) \
    X(LEVEL_81, 81, 8, LEVEL) \
    X(AUX_89, 89, 8, AUX) \
    X(INPUT_97, 97, 8, INPUT) \
    X(AUX_105, 105, 8, AUX) \
    X(INPUT_113, 113, 8, INPUT) \
    X(AUX_121, 121, 8, AUX) \
    X(AUX_129, 129, 8, AUX) \
    X(INPUT_137, 137, 8, INPUT) \
    X(UNTOUCHED_145, 145, 8, UNTOUCHED) \
    X(AUX_153, 153, 8, AUX) \
    X(AUX_161, 161, 8, AUX) \
    X(AUX_169, 169, 8, AUX) \
    X(AUX_177, 177, 8, AUX) \
    X(AUX_185, 185, 8, AUX) \
    X(AUX_193, 193, 8, AUX) \
    X(AUX_201, 201, 8, AUX) \
    X(INPUT_209, 209, 8, INPUT) \
    X(INPUT_217, 217, 8, INPUT) \
    X(UNTOUCHED_225, 225, 9, UNTOUCHED) \
    X(INPUT_234, 234, 8, INPUT) \
    X(INPUT_242, 242, 8, INPUT) \
    X(INPUT_250, 250, 8, INPUT) \
    X(INPUT_258, 258, 8, INPUT) \
    X(INPUT_266, 266, 8, INPUT) \
    X(AUX_274, 274, 8, AUX) \
    X(INPUT_282, 282, 8, INPUT) \
    X(INITIAL_TIME, 290, 1, INITIAL_TIME) \
    X(AUX_291, 291, 8, AUX) \
    X(AUX_299, 299, 8, AUX) \
    X(AUX_307, 307, 8, AUX) \
    X(INPUT_315, 315, 8, INPUT) \
    X(UNTOUCHED_323, 323, 8, UNTOUCHED) \
    X(AUX_331, 331, 8, AUX) \
    X(AUX_339, 339, 8, AUX) \
    X(AUX_347, 347, 8, AUX) \
    X(UNTOUCHED_355, 355, 8, UNTOUCHED) \
    X(INPUT_363, 363, 8, INPUT) \
    X(INPUT_371, 371, 8, INPUT) \
    X(INPUT_379, 379, 8, INPUT) \
    X(AUX_387, 387, 8, AUX) \
    X(AUX_395, 395, 8, AUX) \
    X(AUX_403, 403, 8, AUX) \
    X(INPUT_411, 411, 8, INPUT) \
    X(UNTOUCHED_419, 419, 1, UNTOUCHED) \
    X(AUX_420, 420, 8, AUX) \
    X(INPUT_428, 428, 8, INPUT) \
    X(INPUT_436, 436, 8, INPUT) \
    X(INPUT_444, 444, 8, INPUT) \
    X(INPUT_452, 452, 8, INPUT) \
    X(INPUT_460, 460, 8, INPUT) \
    X(INPUT_468, 468, 8, INPUT) \
    X(INPUT_476, 476, 8, INPUT) \
    X(INPUT_484, 484, 8, INPUT) \
    X(INPUT_492, 492, 8, INPUT) \
    X(INPUT_500, 500, 8, INPUT) \
    X(INPUT_508, 508, 1, INPUT) \
    X(INPUT_509, 509, 8, INPUT) \
    X(INPUT_517, 517, 8, INPUT) \
    X(AUX_525, 525, 8, AUX)

/* Every input stretch, in slot order, with its kind, the infinities it
 * takes and its use. */
#define SIM_INPUTS(X) \
    X(97, FACTOR, REFUSED, "in 177 = exp(-V97 x V420)") \
    X(113, FACTOR, REFUSED, "factor in 347") \
    X(137, ALTERNATIVE, REFUSED, "129 when switch 436 is not zero") \
    X(209, ALTERNATIVE, REFUSED, "201 when switch 444 is not zero") \
    X(217, FACTOR, REFUSED, "factor of the target of level 9") \
    X(234, FACTOR, REFUSED, "factor of the lookup argument (291)") \
    X(242, FACTOR, REFUSED, "in 169 = 1 - exp(-V242 x level 41)") \
    X(250, FACTOR, REFUSED, "in 161 = exp(-V250 x V201)") \
    X(258, DIVISOR, POSITIVE, "divisor of the flow 274 out of level 33") \
    X(266, FACTOR, REFUSED, "fraction in 121, 387 and the rate of level 73") \
    X(282, FACTOR, REFUSED, "factor of the flow 193 from level 81 to level 33") \
    X(315, ALTERNATIVE, REFUSED, "307 when switch 452 is not zero") \
    X(363, DIVISOR, REFUSED, "level 81 starts at it less 1; divisor in 193") \
    X(371, FACTOR, REFUSED, "in 185 = exp(-V371 x level 57)") \
    X(379, FACTOR, REFUSED, "in 153 = exp(V379 x V201)") \
    X(411, FACTOR, REFUSED, "base of the power 525") \
    X(428, ALTERNATIVE, REFUSED, "420 when switch 460 is not zero") \
    X(436, SWITCH, REFUSED, "switch: 129 is 121 when zero, else 137") \
    X(444, SWITCH, REFUSED, "switch: 201 is level 1 when zero, else 209") \
    X(452, SWITCH, REFUSED, "switch: 307 is 299 when zero, else 315") \
    X(460, SWITCH, REFUSED, "switch: 420 is 347 when zero, else 428") \
    X(468, SWITCH, REFUSED, "switch: 525 is 1 when zero, else the power") \
    X(476, PULSE_TIME, BOTH, "pulse times: 339 = 1 / V508 when the clock equals it") \
    X(484, TIME_CONSTANT, POSITIVE, "time constant of level 41 rising") \
    X(492, TIME_CONSTANT, POSITIVE, "time constant of level 41 falling") \
    X(500, TIME_CONSTANT, POSITIVE, "time constant of level 57") \
    X(508, DIVISOR, POSITIVE, "pulse divisor, by default the time step") \
    X(509, TIME_CONSTANT, POSITIVE, "three times the time constant of levels 1, 9 and 17") \
    X(517, DIVISOR, POSITIVE, "divisor of level 49 in 403")

/* The first slot of each stretch, by name. */
#define SIM_CLOCK 0
#define SIM_LEVEL_1 1
#define SIM_LEVEL_9 9
#define SIM_LEVEL_17 17
#define SIM_LEVEL_25 25
#define SIM_LEVEL_33 33
#define SIM_LEVEL_41 41
#define SIM_LEVEL_49 49
#define SIM_LEVEL_57 57
#define SIM_LEVEL_65 65
#define SIM_LEVEL_73 73
#define SIM_LEVEL_81 81
#define SIM_AUX_89 89
#define SIM_INPUT_97 97
#define SIM_AUX_105 105
#define SIM_INPUT_113 113
#define SIM_AUX_121 121
#define SIM_AUX_129 129
#define SIM_INPUT_137 137
#define SIM_AUX_153 153
#define SIM_AUX_161 161
#define SIM_AUX_169 169
#define SIM_AUX_177 177
#define SIM_AUX_185 185
#define SIM_AUX_193 193
#define SIM_AUX_201 201
#define SIM_INPUT_209 209
#define SIM_INPUT_217 217
#define SIM_INPUT_234 234
#define SIM_INPUT_242 242
#define SIM_INPUT_250 250
#define SIM_INPUT_258 258
#define SIM_INPUT_266 266
#define SIM_AUX_274 274
#define SIM_INPUT_282 282
#define SIM_INITIAL_TIME 290
#define SIM_AUX_291 291
#define SIM_AUX_299 299
#define SIM_AUX_307 307
#define SIM_INPUT_315 315
#define SIM_AUX_331 331
#define SIM_AUX_339 339
#define SIM_AUX_347 347
#define SIM_INPUT_363 363
#define SIM_INPUT_371 371
#define SIM_INPUT_379 379
#define SIM_AUX_387 387
#define SIM_AUX_395 395
#define SIM_AUX_403 403
#define SIM_INPUT_411 411
#define SIM_AUX_420 420
#define SIM_INPUT_428 428
#define SIM_INPUT_436 436
#define SIM_INPUT_444 444
#define SIM_INPUT_452 452
#define SIM_INPUT_460 460
#define SIM_INPUT_468 468
#define SIM_INPUT_476 476
#define SIM_INPUT_484 484
#define SIM_INPUT_492 492
#define SIM_INPUT_500 500
#define SIM_INPUT_508 508
#define SIM_INPUT_509 509
#define SIM_INPUT_517 517
#define SIM_AUX_525 525

/* Scalars and blocks with a role of their own. */
#define SIM_PULSE_DIVISOR 508   /* scalar input: by default the host's time step */
#define SIM_PULSE_TIMES 476     /* input block: the pulse's times */

/* How many blocks of eight of each kind. */
#define SIM_LEVEL_BLOCKS 11
#define SIM_AUX_BLOCKS 23
#define SIM_INPUT_BLOCKS 28

SIM_STATIC_ASSERT(SIM_LEVEL_81 + SIM_ELEMENTS == SIM_RATE_SLOTS, "the rate store ends with the last level");
SIM_STATIC_ASSERT(SIM_AUX_525 + SIM_ELEMENTS == SIM_VAR_SLOTS, "the variable store ends with block 525");

#endif /* SIM_SLOTS_H */
