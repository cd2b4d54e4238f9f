#!/usr/bin/env python3
"""Writes the seed corpus of sim_fuzz into fuzz/corpus/ (the files are
committed; run this only after changing the input format in sim_fuzz.cpp).

Each seed is a small host program in sim_fuzz's input format: operation bytes
and their arguments."""
import pathlib
import struct

# Operations (operation byte, modulo 16) and entry points (modulo 13).
CALL, SLOT, RUN, EIGHT, SWITCH, RATE, COUNTER, LOOKUP, SIG, ALLOC, STORES, PULSE, COPY, POINT, MOVE, SPOIL = range(16)
# What SPOIL has a lookup call do to its block; STORES arguments.
BY_SET_GV, NULL_WORK, NULL_VARS, NULL_LOOKUP_FN = range(4)
NO_VARS, NO_RATES, STORES_BACK = range(3)
NO_LOOKUP_FN = [3, 0]
RATE_PASS, AUX_PASS, INIT_PASS, INIT_TIME, SET_GV, IDENTIFY = range(6)
NO_EFFECT = range(6, 13)
# Indexes into special_values.
ZERO, NEG_ZERO, ONE, MINUS_ONE, TWO, HALF = range(6)
DBL_MAX, DENORM, EXP_OVERFLOW, INF, NEG_INF, QNAN, NEG_QNAN, SNAN = 16, 20, 22, 26, 27, 28, 29, 30


def call(entry, arg=1):  # arg 0 hands a working entry point a null block
    return [CALL, entry, arg]


def slot(s):
    return list(struct.pack('<H', s))


def raw(x):
    return [255] + list(struct.pack('<d', x))


def start():
    return [POINT, 1]


def point():
    return [POINT, 0]


seeds = {
    'normal_run': start() + point() * 3,
    'special_values': start()
        + [RUN, *slot(89), 16, NEG_ZERO, RUN, *slot(411), 4, MINUS_ONE, RUN, *slot(415), 2, NEG_ZERO, RUN, *slot(517), 8, ZERO]
        + [EIGHT, *slot(363), ZERO, NEG_ZERO, INF, NEG_INF, QNAN, SNAN, DENORM, DBL_MAX]
        + [SLOT, *slot(508), NEG_ZERO, SLOT, *slot(379), EXP_OVERFLOW] + point() + start(),
    'switches': sum(([SWITCH, i, 0b10101010 >> i, 0b11001100 >> i, v] for i, v in
             enumerate([ONE, QNAN, NEG_ZERO, INF, TWO])), []) + start() + point(),
    'counter_presets': call(SET_GV) + call(INIT_TIME)
        + [COUNTER, 0xFF, 0xFF, 0xFF, 0xFF] + call(INIT_PASS)
        + [COUNTER, 0xFF, 0xFF, 0xFF, 0x7F] + call(AUX_PASS)
        + [COUNTER, 8, 0, 0, 0] + call(RATE_PASS)
        + [COUNTER, 0, 0, 0, 0x80] + call(AUX_PASS),
    'lookup_results': [LOOKUP, 0, 1, QNAN, LOOKUP, 3, 1, INF, LOOKUP, 7, 1, SNAN, LOOKUP, 5, 0, ZERO]
        + start() + point(),
    'signatures': [SIG, 0, 0xB0, 0x8C, 0x27, 0x3F] + call(SET_GV) + call(SET_GV, 0)
        + [SIG, 2, 0, 0, 0, 0, SIG, 1, 0xF2, 0x1D, 0x2E, 0x87] + call(SET_GV)
        + [SIG, 2, 0, 0, 0, 0] + call(SET_GV) + call(INIT_TIME) + call(SET_GV) + call(INIT_TIME)
        + call(INIT_PASS),
    'allocation': [ALLOC, 1] + call(SET_GV) + call(INIT_TIME) + call(INIT_PASS) + call(AUX_PASS)
        + [ALLOC, 2] + call(INIT_TIME) + [ALLOC, 0] + call(INIT_TIME) + call(INIT_TIME) + point(),
    'no_effect': call(IDENTIFY) + sum((call(e, a) for e in NO_EFFECT for a in range(3)), []) + start()
        + call(IDENTIFY)
        + sum((call(e, a) for e in NO_EFFECT for a in range(3)), []),
    'pulse': start() + [SLOT, *slot(508), ZERO, PULSE, 0b00100100, HALF] + call(AUX_PASS)
        + [PULSE, 0b00000001, NEG_ZERO, SLOT, *slot(476), ZERO, SLOT, *slot(508), NEG_ZERO] + call(AUX_PASS)
        + call(RATE_PASS),
    'missing_stores': start() + [STORES, 0] + point() + call(INIT_TIME) + [STORES, 2, STORES, 1] + call(RATE_PASS) + call(AUX_PASS)
        + [STORES, 2] + point(),
    'null_blocks': sum((call(e, 0) for e in range(5)), []) + start()
        + sum((call(e, 0) for e in range(5)), []),
    'counter_moves': start() + [MOVE, 5, 2, 0, 0, 0] + call(AUX_PASS) + [MOVE, 7, 0, 0, 0, 0] + call(AUX_PASS)
        + [MOVE, 3, 0xFB, 0xFF, 0xFF, 0xFF] + call(AUX_PASS) + [MOVE, 0, 100, 0, 0, 0] + call(AUX_PASS)
        + [MOVE, 6, 0xFF, 0xFF, 0xFF, 0x7F] + point(),
    'unusable_after_lookup': start() + [SPOIL, 3, BY_SET_GV] + call(AUX_PASS) + call(RATE_PASS) + call(INIT_TIME)
        + [SPOIL, 0, NULL_WORK] + point() + call(INIT_TIME) + [SPOIL, 7, NULL_VARS] + call(AUX_PASS) + [STORES, STORES_BACK]
        + [SPOIL, 5, NULL_LOOKUP_FN] + call(AUX_PASS) + call(AUX_PASS) + [STORES, STORES_BACK]
        + [SIG, 0, 0, 0, 0, 0, SPOIL, 2, BY_SET_GV] + call(AUX_PASS) + [SIG, 2, 0, 0, 0, 0] + point(),
    'null_lookup_fn': start() + [STORES, *NO_LOOKUP_FN] + point() + call(INIT_PASS) + call(AUX_PASS)
        + [STORES, STORES_BACK] + point(),
    'rates_and_copies': start() + [RATE, *slot(0), QNAN, RATE, *slot(88), NEG_INF]
        + [COPY, *slot(129), *slot(41), COPY, *slot(123), *slot(500)] + call(RATE_PASS)
        + [SLOT, *slot(315)] + raw(-1.5e-308) + point(),
}

out = pathlib.Path(__file__).resolve().parent / 'corpus'
out.mkdir(exist_ok=True)
for name, program in seeds.items():
    (out / name).write_bytes(bytes(program))
print(f'{len(seeds)} seeds in {out}')
