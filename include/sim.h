/*
 * sim.h - public interface of the SIM model library.
 *
 * The library evaluates one system-dynamics model for a host simulation
 * engine. The host owns every byte the library touches: it fills a gv block
 * (struct sim_gv_block) with its stores and two callbacks, and calls the
 * entry points below in this order for one run:
 *
 *     set_gv, init_time, comp_init, then at each evaluation point
 *     comp_aux followed by comp_rate; the host integrates between points.
 *
 * The library keeps no state of its own, starts no thread and takes no lock.
 * One gv block (with its work area) serves one call at a time; blocks with
 * their own stores, lookup records and work areas may be used from different
 * threads at once.
 *
 * This header compiles as C11 and as C++; the layout below is fixed to the
 * byte for a 64-bit little-endian target and is checked at compile time.
 */
#ifndef SIM_H
#define SIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Identification ---------------------------------------------------- */

/* Value returned by version_info(). */
#define SIM_VERSION 62051
/* Text returned by mdl_desc(): 41 characters and a terminating NUL. */
#define SIM_DESCRIPTION "(Mon Mar 18 18:28:44 2024) From Model.mdl"

/* ---- Sizes and signature words ---------------------------------------- */

#define SIM_HEAD_SIG 0x3F278CB1u      /* gv block byte 0, read by set_gv   */
#define SIM_TAIL_SIG 0x872E1DF3u      /* gv block byte 816, read by set_gv */
#define SIM_GV_BLOCK_SIZE 832         /* minimum size of a gv block        */
#define SIM_VAR_SLOTS 533             /* minimum doubles in the variable store */
#define SIM_RATE_SLOTS 89             /* doubles written in the rate store */
#define SIM_ELEMENTS 8                /* elements of every subscripted block */
#define SIM_LOOKUP_RECORD_SIZE 64     /* bytes per lookup record           */
#define SIM_WORK_SIZE 1128            /* bytes requested through alloc_fn  */
#define SIM_ELEM_COUNTER_OFFSET 1060  /* int32 element counter in the work area */

/* ---- Host callbacks ----------------------------------------------------- */

/* One host-owned lookup record; its 64 bytes mean whatever the host wants.
 * The library only forms record addresses (lookups + e) and passes them on. */
typedef struct sim_lookup_record {
    uint8_t bytes[SIM_LOOKUP_RECORD_SIZE];
} sim_lookup_record;

/* sim_lookup_fn: evaluates the lookup of one element; gv block member
 * `lookup_fn`.
 *   Called by: comp_aux alone, on the thread that called it, for block 291:
 *     once per element in element order, eight times in a pass in which no
 *     callback moves the counter (below).
 *   Given: `record`, lookups + e for element e (null when `lookups` is
 *     null), and x = V[73+e] x V[234+e].
 *   On entry: cur_slot is 291 + e and the counter e; every block that comp_aux
 *     writes before 291, and elements 0 to e-1 of 291, are stored.
 *   Returns: the value of V[291+e], stored bit for bit as returned.
 *   May, on its own gv block, with what follows for the rest of the pass:
 *     - read anything, and call any entry point on other gv blocks;
 *     - write any slot of either store: whatever the pass computes after the
 *       call reads it (the later elements' x, the blocks after 291); a slot
 *       that the pass stores later is overwritten, the others stay as written;
 *     - move the element counter (int32 at byte SIM_ELEM_COUNTER_OFFSET of
 *       `work`), or point `work` at another work area: the result is stored
 *       at the element that the counter then selects (dropped when it is
 *       outside 0 to 7), and the loop goes on with the counter plus one for
 *       as long as that is 0 to 7. Moved back, the elements in between are
 *       called again (more than eight calls); moved back at every call, the
 *       pass never ends;
 *     - point `vars` at another variable store: the result and everything
 *       after it go to that store and are computed from it;
 *     - point `lookups` or `lookup_fn` at other records or another function:
 *       the next element's call gets them;
 *     - point `rates` elsewhere: comp_aux never touches a rate store; the
 *       next comp_rate writes the one that the block then names;
 *     - end the pass: run set_gv on the block (which clears `work`), or set
 *       `work`, `vars` or `lookup_fn` to null. The pass stores nothing more
 *       (not this call's result, not the counter, not cur_slot); what it
 *       stored before the call stays.
 *   Must not: start init_time or a pass on the same gv block; free, shrink
 *     or move the stores, records or work area while the block names them;
 *     let a C++ exception or any other unwinding pass through the library
 *     (it is built without exceptions). It may leave by longjmp (see "Leaving
 *     a pass early" below). */
typedef double (*sim_lookup_fn)(sim_lookup_record *record, double x);

/* sim_alloc_fn: hands out the work area; gv block member `alloc_fn`.
 *   Called by: init_time alone, on the thread that called it, when `work` is
 *     null, as alloc_fn(NULL, 0, SIM_WORK_SIZE).
 *   Returns: at least SIM_WORK_SIZE writable bytes, 4-byte aligned, stored
 *     in `work` unchecked (null leaves `work` null, and the next init_time
 *     asks again).
 *   Ownership: the area is the host's. The library never frees it; it must
 *     stay in place while the block names it, and the host frees it after
 *     set_gv (which forgets it) or when it ends with the block.
 *   Must not: call init_time on the same gv block; return by unwinding. */
typedef void *(*sim_alloc_fn)(void *ptr, int64_t flags, int64_t size);

/* ---- The gv block -------------------------------------------------------- */

/* Shared state of one run. The host allocates it, owns every byte of it and
 * passes its address to every working entry point; the library keeps no
 * address between calls. One block serves one call at a time (its callbacks
 * run inside that call); blocks with their own stores, records and work
 * areas may be used from different threads at once. Every entry point given
 * a null block does nothing (set_gv returns 0).
 *
 * Member by member: who writes it, and what the library does with it.
 *   head_sig, tail_sig: the host writes SIM_HEAD_SIG and SIM_TAIL_SIG before
 *     set_gv; set_gv reads them and refuses the block (writing nothing) on
 *     any other value. No other entry point reads them.
 *   cur_slot: the passes write it (below); the host reads it. The library
 *     never reads it, so the host may write it at any time.
 *   vars: the host's variable store, at least SIM_VAR_SLOTS doubles, which
 *     the host owns and may repoint between calls (and from lookup_fn).
 *     init_time writes V[0] = V[290]; comp_init and comp_aux write the
 *     slots of their equations and read the others; comp_rate only reads.
 *     Null: init_time sets no clock, and every pass writes nothing.
 *   rates: the host's rate store, at least SIM_RATE_SLOTS doubles; comp_rate
 *     writes R[0] to R[88] and nothing else does. It may lie over `vars` (the
 *     pass then computes element after element, each from the store as the
 *     elements before left it). Null: comp_rate writes nothing.
 *   lookups: the host's eight lookup records, or null; the library only forms
 *     lookups + e for lookup_fn (null for a null `lookups`).
 *   lookup_fn: the host's; see sim_lookup_fn. Null: comp_aux writes nothing.
 *   alloc_fn: the host's; see sim_alloc_fn. Null: init_time leaves `work`
 *     null (and still sets the clock).
 *   work: set_gv clears it; init_time fills it from alloc_fn when it is null;
 *     the passes keep the element counter in it. The host may also point it
 *     at a work area of its own (SIM_WORK_SIZE bytes, 4-byte aligned). Null:
 *     every pass writes nothing.
 *   reserved_*: the host's; the library never reads or writes them.
 *
 * cur_slot and the element counter, the library's only traces besides the
 * stores:
 *   - during comp_init and comp_aux, cur_slot is the variable-store slot being
 *     computed (V[cur_slot]); during comp_rate, the rate-store slot (R[cur_slot]).
 *     The counter is that slot's element position in its block of eight, 0 to 7.
 *     comp_rate stores R[0] = 1 before its first element, with both still
 *     as the previous call left them.
 *   - after a pass that ran to its end: the pass's last slot (88 after
 *     comp_init, 402 after comp_aux, 88 after comp_rate) and 8.
 *   - set_gv, init_time and the entry points without effect write neither.
 * How closely they follow the arithmetic inside a pass: see "Floating-point
 * traps" below. */
typedef struct sim_gv_block {
    uint32_t head_sig;              /*   0 host writes; set_gv reads       */
    uint8_t reserved_4[4];          /*   4 host-owned                      */
    int64_t cur_slot;               /*   8 passes write the slot being computed; host reads */
    double *vars;                   /*  16 host: variable store, >= 533 doubles */
    double *rates;                  /*  24 host: rate store, >= 89 doubles */
    sim_lookup_record *lookups;     /*  32 host: eight lookup records, or null */
    uint8_t reserved_40[464];       /*  40 host-owned                      */
    sim_lookup_fn lookup_fn;        /* 504 host: lookup evaluation          */
    uint8_t reserved_512[72];       /* 512 host-owned                      */
    sim_alloc_fn alloc_fn;          /* 584 host: work area allocation       */
    uint8_t reserved_592[224];      /* 592 host-owned                      */
    uint32_t tail_sig;              /* 816 host writes; set_gv reads       */
    uint8_t reserved_820[4];        /* 820 host-owned                      */
    void *work;                     /* 824 set_gv clears; init_time fills; passes read (counter at 1060) */
} sim_gv_block;

/* ---- Floating-point traps ---------------------------------------------------
 * How closely cur_slot and the counter follow the arithmetic inside a pass
 * depends on the calling thread's floating-point traps, read from the SSE
 * control and status register (MXCSR) when each pass starts:
 *   - any floating-point exception unmasked: exact at every instruction, so
 *     a trap handler finds the faulting element's slot and position, every
 *     element before it stored and none after it;
 *   - every exception masked (the usual state): exact inside every lookup_fn
 *     call and after each pass; in between, a signal handler for another
 *     fault, a profiler or a debugger may find the slot of a nearby element.
 * comp_aux reads the register again after its lookup calls, so a lookup_fn
 * that unmasks (or masks) a trap decides for the rest of the pass. Only
 * MXCSR counts, not the x87 control word; glibc's feenableexcept sets both.
 * The library never changes the register. Either way every store gets the
 * same bits and the same exception flags are raised; where two NaNs meet in
 * a product or a sum, the left operand's NaN (quieted) comes out.
 *
 * ---- Leaving a pass early ---------------------------------------------------
 * A trap handler or a lookup_fn may leave a pass by longjmp or siglongjmp.
 * The pass ends there: the elements it stored stay, cur_slot and the counter
 * name the element under way (exactly, inside a lookup_fn call or at a trap
 * with traps unmasked), and nothing more is written. The library holds
 * nothing of the pass (no memory, lock or other state), so the block stays
 * usable: any entry point may be called on it next, and a pass run again
 * computes from the stores as they then are. */

/* ---- Entry points --------------------------------------------------------
 * Exported undecorated; on Windows with the ordinals given in brackets. */

void comp_rate(sim_gv_block *gv);          /* [2]  rate pass: fills R[0..88]     */
void comp_aux(sim_gv_block *gv);           /* [3]  auxiliary pass                */
void comp_init(sim_gv_block *gv);          /* [4]  initial values of the levels  */
void comp_reinit(sim_gv_block *ignored);   /* [5]  no effect                     */
void init_time(sim_gv_block *gv);          /* [6]  work area, clock = V[290]     */
void init_tstep(sim_gv_block *ignored);    /* [7]  no effect                     */
const char *mdl_desc(void);                /* [8]  SIM_DESCRIPTION, same pointer */
void comp_delay(sim_gv_block *ignored);    /* [9]  no effect                     */
int32_t set_gv(sim_gv_block *gv);          /* [10] 1 accepted (work = NULL), 0 refused */
int32_t execute_curloop(sim_gv_block *ignored);    /* [11] returns 0         */
int32_t version_info(void);                /* [12] returns SIM_VERSION           */
void comp_tstep(sim_gv_block *ignored);    /* [13] no effect                     */
int32_t check_struct_sizes(sim_gv_block *ignored); /* [14] returns 0         */

/* ---- The entry points as a list ------------------------------------------
 * For hosts that resolve the entry points by name through the dynamic loader:
 * SIM_ENTRY_POINTS(X) expands X(name, result type, parameter list, ordinal)
 * once for each entry point, in ordinal order. sim_entry_points is a table of
 * pointers with one member per entry point, named like it. */

#define SIM_ENTRY_POINTS(X)                                    \
    X(comp_rate, void, (sim_gv_block *), 2)                    \
    X(comp_aux, void, (sim_gv_block *), 3)                     \
    X(comp_init, void, (sim_gv_block *), 4)                    \
    X(comp_reinit, void, (sim_gv_block *), 5)                  \
    X(init_time, void, (sim_gv_block *), 6)                    \
    X(init_tstep, void, (sim_gv_block *), 7)                   \
    X(mdl_desc, const char *, (void), 8)                       \
    X(comp_delay, void, (sim_gv_block *), 9)                   \
    X(set_gv, int32_t, (sim_gv_block *), 10)                   \
    X(execute_curloop, int32_t, (sim_gv_block *), 11)          \
    X(version_info, int32_t, (void), 12)                       \
    X(comp_tstep, void, (sim_gv_block *), 13)                  \
    X(check_struct_sizes, int32_t, (sim_gv_block *), 14)

#define SIM_ENTRY_POINT_MEMBER_(name, result, params, ordinal) result (*name) params;
typedef struct sim_entry_points {
    SIM_ENTRY_POINTS(SIM_ENTRY_POINT_MEMBER_)
} sim_entry_points;
#undef SIM_ENTRY_POINT_MEMBER_

/* ---- Layout checks ------------------------------------------------------- */

#ifdef __cplusplus
#define SIM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SIM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

SIM_STATIC_ASSERT(sizeof(void *) == 8, "the gv block layout needs 8-byte pointers");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, head_sig) == 0, "head_sig at byte 0");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, cur_slot) == 8, "cur_slot at byte 8");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, vars) == 16, "vars at byte 16");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, rates) == 24, "rates at byte 24");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, lookups) == 32, "lookups at byte 32");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, lookup_fn) == 504, "lookup_fn at byte 504");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, alloc_fn) == 584, "alloc_fn at byte 584");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, tail_sig) == 816, "tail_sig at byte 816");
SIM_STATIC_ASSERT(offsetof(sim_gv_block, work) == 824, "work at byte 824");
SIM_STATIC_ASSERT(sizeof(sim_gv_block) == SIM_GV_BLOCK_SIZE, "gv block is 832 bytes");
SIM_STATIC_ASSERT(sizeof(sim_lookup_record) == SIM_LOOKUP_RECORD_SIZE, "lookup record is 64 bytes");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SIM_H */
