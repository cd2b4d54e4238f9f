// SIM.dll under a Windows host that traps floating-point faults: the DLL
// reads MXCSR itself when a pass starts (and after the lookup calls), so a
// host that unmasks division by zero finds the faulting element's slot in
// cur_slot and its position in the element counter, here from a vectored
// exception handler. The handler masks the traps in the interrupted context
// and lets the instruction run again, so the pass goes on to its end with the
// IEEE result in the faulting slot.
#include <gtest/gtest.h>
#include <windows.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim_library.hpp"

using namespace simwin;

namespace {

constexpr unsigned all_masked = 0x1F80u;
constexpr unsigned divide_by_zero_mask = 0x0200u;
constexpr unsigned flags = 0x3Fu;

// A ready block with ordinary stores: every slot 0.5 to 1.25, the clock away
// from every pulse time, so that nothing faults but what a case plants.
struct block {
    std::vector<double> vars = std::vector<double>(SIM_VAR_SLOTS);
    std::vector<double> rates = std::vector<double>(SIM_RATE_SLOTS);
    sim_lookup_record records[SIM_ELEMENTS]{};
    alignas(8) unsigned char work[SIM_WORK_SIZE]{};
    sim_gv_block gv{};
};

block *current = nullptr;  // the block whose callbacks run
int unmask_at_lookup = -1;  // the lookup call that unmasks division by zero

void *hand_out_work(void *, int64_t, int64_t) { return current->work; }

double unmasking_lookup(sim_lookup_record *record, double x) {
    if (record - current->records == unmask_at_lookup) _mm_setcsr(_mm_getcsr() & ~divide_by_zero_mask);
    return x;
}

// What the handler saw at the first fault.
volatile bool faulted = false;
volatile int64_t slot_at_fault = -1;
volatile int32_t counter_at_fault = -1;

LONG CALLBACK on_exception(EXCEPTION_POINTERS *info) {
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (code != STATUS_FLOAT_DIVIDE_BY_ZERO && code != STATUS_FLOAT_MULTIPLE_TRAPS) return EXCEPTION_CONTINUE_SEARCH;
    if (!faulted) {
        faulted = true;
        slot_at_fault = current->gv.cur_slot;
        int32_t counter;
        std::memcpy(&counter, current->work + SIM_ELEM_COUNTER_OFFSET, 4);
        counter_at_fault = counter;
    }
    const DWORD masked = (info->ContextRecord->MxCsr | all_masked) & ~flags;
    info->ContextRecord->MxCsr = masked;
    info->ContextRecord->FltSave.MxCsr = masked;
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct fault_case {
    const char *what;
    bool unmask_before_pass;
    int unmask_at;        // lookup call that unmasks (-1: none)
    int planted_slot;     // where the case plants a division by zero
    bool faults;
    int64_t slot;         // cur_slot and counter at the fault
    int32_t counter;
};

// Block 274 divides level 33 by V[258+e]; block 339 divides 1 by V[508] on
// a clock match.
const fault_case cases[] = {
    {"division by zero unmasked before the pass, block 274 element 6", true, -1, 274 + 6, true, 280, 6},
    {"every trap masked: no fault, the IEEE infinity stored", false, -1, 274 + 6, false, 402, 8},
    {"the lookup callback unmasks at element 7, the pulse of element 5 after it", false, 7, 339 + 5, true, 344, 5},
    {"the lookup callback unmasks at element 2, block 274 before it", false, 2, 274 + 6, false, 402, 8},
};

TEST(WindowsFaults, TrapFindsTheFaultingElement) {
    sim_library lib("SIM.dll");
    const run_api api = lib.run_entry_points();
    PVOID handler = AddVectoredExceptionHandler(1, on_exception);
    ASSERT_NE(handler, nullptr);
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.what);
        block b;
        current = &b;
        for (int s = 0; s < SIM_VAR_SLOTS; ++s) b.vars[s] = 0.5 + 0.125 * (s % 7);
        for (int e = 0; e < SIM_ELEMENTS; ++e) b.vars[476 + e] = 10.0 + e;
        for (int e = 0; e < SIM_ELEMENTS; ++e) std::memset(b.records[e].bytes, e, SIM_LOOKUP_RECORD_SIZE);
        b.gv.head_sig = SIM_HEAD_SIG;
        b.gv.tail_sig = SIM_TAIL_SIG;
        b.gv.vars = b.vars.data();
        b.gv.rates = b.rates.data();
        b.gv.lookups = b.records;
        b.gv.lookup_fn = unmasking_lookup;
        b.gv.alloc_fn = hand_out_work;
        ASSERT_EQ(api.set_gv(&b.gv), 1);
        api.init_time(&b.gv);
        ASSERT_EQ(static_cast<void *>(b.gv.work), static_cast<void *>(b.work));
        if (c.planted_slot == 274 + 6) {
            b.vars[258 + 6] = 0.0;
        } else {
            b.vars[0] = b.vars[476 + 5];
            b.vars[508] = 0.0;
        }
        unmask_at_lookup = c.unmask_at;
        faulted = false;
        slot_at_fault = -1;
        counter_at_fault = -1;
        _mm_setcsr(all_masked);
        if (c.unmask_before_pass) _mm_setcsr(all_masked & ~divide_by_zero_mask);
        api.comp_aux(&b.gv);
        _mm_setcsr(all_masked);

        EXPECT_EQ(faulted, c.faults);
        if (c.faults) {
            EXPECT_EQ(slot_at_fault, c.slot);
            EXPECT_EQ(counter_at_fault, c.counter);
        }
        EXPECT_TRUE(std::isinf(b.vars[c.planted_slot])) << "the faulting slot holds the IEEE result";
        EXPECT_EQ(b.gv.cur_slot, 402) << "the pass went on to its end";
        int32_t counter;
        std::memcpy(&counter, b.work + SIM_ELEM_COUNTER_OFFSET, 4);
        EXPECT_EQ(counter, 8);
    }
    RemoveVectoredExceptionHandler(handler);
    current = nullptr;
}

}  // namespace
