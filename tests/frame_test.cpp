// Identification, acceptance of a gv block, the work area, the clock's start,
// the entry points without effect and the export table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

// gv block bytes of the work field.
constexpr std::pair<size_t, size_t> work_field = SIM_GV_FIELD_BYTES(work);

// The description is fetched before any host exists, which shows that neither call needs an
// accepted block. The pointer is kept for the comparison made after make_ready().
TEST(Identification, VersionAndDescriptionBeforeAndAfterAcceptance) {
    const char *first = api().mdl_desc();
    EXPECT_EQ(api().version_info(), 62051);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::strlen(first), 41u);
    EXPECT_STREQ(first, "(Mon Mar 18 18:28:44 2024) From Model.mdl");
    host h;
    h.make_ready();
    // With const char * operands EXPECT_EQ compares addresses, not text, so the library must
    // return the same string object both times; an equal copy would fail here.
    EXPECT_EQ(api().mdl_desc(), first);
    EXPECT_EQ(api().version_info(), 62051);
}

TEST(SetGv, NullBlockIsRefused) {
    EXPECT_EQ(api().set_gv(nullptr), 0);
}

TEST(SetGv, WrongSignatureRefusedAndNothingWritten) {
    struct sigs {
        uint32_t head, tail;
    };
    // The first two pairs keep one signature right and set the other one below the value that
    // SignatureBytesInMemoryOrder expects, so a check of only one end, or of only some bits, is
    // caught. The last two cover a zeroed block and swapped signatures.
    for (sigs s : {sigs{SIM_HEAD_SIG, 0x872E1DF2u}, sigs{0x3F278CB0u, SIM_TAIL_SIG},
                   sigs{0, 0}, sigs{SIM_TAIL_SIG, SIM_HEAD_SIG}}) {
        host h;
        h.gv.head_sig = s.head;
        h.gv.tail_sig = s.tail;
        int marker = 0;
        // A non-null work pointer makes an early clear visible: set_gv must check both signatures
        // before it resets this field. It is set before the snapshot so that it is not itself
        // counted as a change.
        h.gv.work = &marker;
        const snapshot before(h);
        EXPECT_EQ(api().set_gv(&h.gv), 0) << std::hex << s.head << " " << s.tail;
        EXPECT_EQ(unexpected_changes(before, snapshot(h), {}), std::vector<std::string>{});
        EXPECT_EQ(h.gv.work, &marker);
    }
}

// The signatures are compared as bytes, least significant first, so this also fixes the byte order
// of the block. The tail sits at offset 816, not in the last four bytes of the 832-byte block.
TEST(SetGv, SignatureBytesInMemoryOrder) {
    host h;
    const unsigned char head[4] = {0xB1, 0x8C, 0x27, 0x3F};
    const unsigned char tail[4] = {0xF3, 0x1D, 0x2E, 0x87};
    EXPECT_EQ(std::memcmp(&h.gv, head, 4), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char *>(&h.gv) + 816, tail, 4), 0);
}

TEST(SetGv, AcceptanceClearsWorkAndTouchesNothingElse) {
    host h;
    int marker = 0;
    h.gv.work = &marker;
    // The log is shared by the tests, so it is emptied before the calls whose allocations are
    // counted.
    reset_alloc_log();
    const snapshot before(h);
    EXPECT_EQ(api().set_gv(&h.gv), 1);
    EXPECT_EQ(h.gv.work, nullptr);
    EXPECT_EQ(unexpected_changes(before, snapshot(h), {{work_field}}), std::vector<std::string>{});
    EXPECT_TRUE(alloc_log().empty()) << "the old work area is passed to no host function";
    EXPECT_EQ(api().set_gv(&h.gv), 1) << "a block may be accepted any number of times";
}

// The work pointer is the state that decides: init_time allocates only while it is null, and
// set_gv sets it back to null. Hence the log holds 1 entry after the first init_time, still 1
// after the second, and 2 after another set_gv and init_time.
TEST(InitTime, AllocatesOncePerAcceptance) {
    host h;
    reset_alloc_log();
    ASSERT_EQ(api().set_gv(&h.gv), 1);
    api().init_time(&h.gv);
    ASSERT_EQ(alloc_log().size(), 1u);
    EXPECT_EQ(alloc_log()[0].ptr, nullptr);
    EXPECT_EQ(alloc_log()[0].flags, 0);
    EXPECT_EQ(alloc_log()[0].size, 1128);
    EXPECT_EQ(h.gv.work, alloc_log()[0].result);

    void *first = h.gv.work;
    api().init_time(&h.gv);
    EXPECT_EQ(alloc_log().size(), 1u) << "a ready block keeps its work area";
    EXPECT_EQ(h.gv.work, first);

    ASSERT_EQ(api().set_gv(&h.gv), 1);
    api().init_time(&h.gv);
    EXPECT_EQ(alloc_log().size(), 2u) << "a new acceptance obtains a new work area";
}

TEST(InitTime, NullAllocationIsRetriedOnTheNextCall) {
    host h;
    ASSERT_EQ(api().set_gv(&h.gv), 1);
    // This allocator records nothing and fails, so work stays null and the next init_time still
    // sees a block that needs its work area. The log is reset afterwards to count the retry alone.
    h.gv.alloc_fn = [](void *, int64_t, int64_t) -> void * { return nullptr; };
    api().init_time(&h.gv);
    EXPECT_EQ(h.gv.work, nullptr);
    h.gv.alloc_fn = recording_alloc;
    reset_alloc_log();
    api().init_time(&h.gv);
    EXPECT_EQ(alloc_log().size(), 1u);
    EXPECT_NE(h.gv.work, nullptr);
}

TEST(InitTime, NullAllocatorLeavesWorkNull) {
    host h;
    ASSERT_EQ(api().set_gv(&h.gv), 1);
    h.gv.alloc_fn = nullptr;
    h.V(290) = 3.5;
    api().init_time(&h.gv);
    EXPECT_EQ(h.gv.work, nullptr);
    EXPECT_EQ(h.V(0), 3.5) << "the clock still starts";
}

TEST(InitTime, ResetsTheClockAndWritesNothingElse) {
    host h;
    h.make_ready();
    for (double start : {0.0, -7.25, 1e300}) {
        h.V(290) = start;
        // 99.0 differs from each start value, so the test fails if init_time leaves slot 0 alone.
        // Only that slot may change, since the block already has its work area.
        h.V(0) = 99.0;  // the host has advanced the clock
        const snapshot before(h);
        api().init_time(&h.gv);
        EXPECT_EQ(bits(h.V(0)), bits(start));
        EXPECT_EQ(unexpected_changes(before, snapshot(h), {.var_slots = {{0, 0}}}),
                  std::vector<std::string>{});
    }
    // A NaN never compares equal to itself, so the bits are compared. Arithmetic on the value
    // would turn the signalling NaN into a quiet one and change them.
    h.V(290) = signalling_nan();
    api().init_time(&h.gv);
    EXPECT_EQ(bits(h.V(0)), bits(signalling_nan())) << "the clock copy moves the bit pattern";
}

// Apart from the result of set_gv there is nothing to compare: the test passes if no call
// dereferences the null pointer.
TEST(NullBlock, EveryWorkingEntryPointDoesNothing) {
    EXPECT_EQ(api().set_gv(nullptr), 0);
    api().init_time(nullptr);
    api().comp_init(nullptr);
    api().comp_aux(nullptr);
    api().comp_rate(nullptr);
}

TEST(PassesWithoutWorkArea, WriteNothing) {
    host h;
    ASSERT_EQ(api().set_gv(&h.gv), 1);  // accepted, no init_time: no work area
    const snapshot before(h);
    api().comp_init(&h.gv);
    api().comp_aux(&h.gv);
    api().comp_rate(&h.gv);
    EXPECT_EQ(unexpected_changes(before, snapshot(h), {}), std::vector<std::string>{});

    // The block is now complete, so the missing rates pointer is the only reason left for
    // comp_rate to do nothing. A new snapshot is needed because make_ready() changes the block.
    h.make_ready();
    h.gv.rates = nullptr;
    const snapshot ready(h);
    api().comp_rate(&h.gv);
    EXPECT_EQ(unexpected_changes(ready, snapshot(h), {}), std::vector<std::string>{});
    // The rates pointer is put back before vars is removed, so each part tests one missing pointer
    // at a time.
    h.gv.rates = h.rates.data();
    h.gv.vars = nullptr;
    const snapshot no_vars(h);
    api().comp_init(&h.gv);
    api().comp_aux(&h.gv);
    api().comp_rate(&h.gv);
    EXPECT_EQ(unexpected_changes(no_vars, snapshot(h), {}), std::vector<std::string>{});
}

TEST(NoEffectEntryPoints, ChangeNoByte) {
    host h;
    h.make_ready();
    api().comp_init(&h.gv);
    const snapshot before(h);
    // The address 0x10 is neither null nor a usable block: a function that tested only for null
    // and then read its argument would crash on it.
    for (sim_gv_block *arg : {&h.gv, static_cast<sim_gv_block *>(nullptr),
                              reinterpret_cast<sim_gv_block *>(uintptr_t{0x10})}) {
        api().comp_reinit(arg);
        api().init_tstep(arg);
        api().comp_delay(arg);
        api().comp_tstep(arg);
        EXPECT_EQ(api().execute_curloop(arg), 0);
        EXPECT_EQ(api().check_struct_sizes(arg), 0);
    }
    EXPECT_EQ(unexpected_changes(before, snapshot(h), {}), std::vector<std::string>{});
}

TEST(ExportTable, DefinesExactlyTheThirteenEntryPoints) {
    // Standard error is joined to the pipe so that a message from nm reaches the parse or the
    // comparison of names instead of being lost.
    const std::string cmd = "nm -D --defined-only '" + library_path() + "' 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char addr[64], kind[8], name[256];
        // Each line must give an address, a kind and a name. The widths are one less than the
        // buffers, which leaves room for the terminating zero.
        ASSERT_EQ(std::sscanf(line, "%63s %7s %255s", addr, kind, name), 3) << line;
        names.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0);
    const std::set<std::string> expected{
        "check_struct_sizes", "comp_aux",  "comp_delay", "comp_init",   "comp_rate",
        "comp_reinit",        "comp_tstep", "execute_curloop", "init_time", "init_tstep",
        "mdl_desc",           "set_gv",    "version_info"};
    // Comparing whole sets catches a missing entry point as well as an extra exported symbol.
    EXPECT_EQ(names, expected);
}

}  // namespace
