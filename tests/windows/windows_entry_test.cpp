// SIM.dll under Windows (run under Wine in CI): the loader finds every entry
// point by name and by ordinal, identification, acceptance of the gv block,
// the work area and the clock's start, the entry points without effect, and
// whole runs that keep nothing between them (in one process, across an
// unload, and on two threads at once). The values of a run are compared with
// the Linux build by sim_store_compare.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "entry_table.hpp"
#include "scenario.hpp"
#include "sim_library.hpp"

using namespace simwin;

namespace {

const char *const library_name = "SIM.dll";  // beside this program

// Loaded on the first call and kept until the process exits, so the tests share one loaded DLL and
// anything it kept from an earlier test would still be there in a later one.
sim_library &library() {
    static sim_library lib(library_name);
    return lib;
}

// Fn must match the exported function's real signature, because the cast checks nothing. A missing
// name throws here, which fails the test, instead of leading to a call through a null pointer.
template <typename Fn>
Fn entry(const char *name) {
    void *p = library().find(name);
    if (p == nullptr) throw std::runtime_error(std::string("no entry point ") + name);
    return reinterpret_cast<Fn>(p);
}

TEST(WindowsLoader, EveryEntryPointByNameAndByItsOrdinal) {
    for (const entry_point &ep : entry_points) {
        const std::string name(ep.name);
        void *by_name = library().find(name.c_str());
        EXPECT_NE(by_name, nullptr) << name;
        // Two failed lookups would also compare equal, so this check means something only together
        // with the null check before it.
        EXPECT_EQ(library().find(ep.ordinal), by_name) << name << " at ordinal " << ep.ordinal;
    }
    EXPECT_EQ(library().find(1u), nullptr) << "no entry point has ordinal 1";
    EXPECT_EQ(library().find(15u), nullptr) << "the ordinals end at 14";
    EXPECT_EQ(library().find("DllMain"), nullptr);
}

TEST(WindowsLoader, Identification) {
    const auto version_info = entry<int32_t (*)(void)>("version_info");
    const auto mdl_desc = entry<const char *(*)(void)>("mdl_desc");
    EXPECT_EQ(version_info(), 62051);
    const char *text = mdl_desc();
    EXPECT_STREQ(text, "(Mon Mar 18 18:28:44 2024) From Model.mdl");
    // 26 characters for the time in its parentheses, 6 for " From " and 9 for the model's file
    // name make 41.
    EXPECT_EQ(std::strlen(text), 41u);
    // Both sides are char pointers, so this compares addresses and not text.
    EXPECT_EQ(mdl_desc(), text) << "every call returns the same pointer";
}

// A gv block whose every host-owned byte carries a pattern.
sim_gv_block patterned_block() {
    // Pointers in the block hold the pattern too, not null, so a test must set each one that the
    // entry point under test will follow.
    sim_gv_block gv;
    std::memset(&gv, 0x5C, sizeof gv);
    gv.head_sig = SIM_HEAD_SIG;
    gv.tail_sig = SIM_TAIL_SIG;
    return gv;
}

TEST(WindowsLoader, SetGvAcceptsOnlyBothSignatures) {
    const auto set_gv = entry<int32_t (*)(sim_gv_block *)>("set_gv");
    EXPECT_EQ(set_gv(nullptr), 0);
    struct row {
        const char *what;
        uint32_t head, tail;
        int32_t result;
    };
    // The wrong signatures differ in a single bit, the lowest of the head and the highest of the
    // tail, so a check of only part of a word would show. The swapped row catches a check that
    // accepts the two values in either place.
    const row rows[] = {
        {"both signatures", SIM_HEAD_SIG, SIM_TAIL_SIG, 1},
        {"wrong head", SIM_HEAD_SIG ^ 1u, SIM_TAIL_SIG, 0},
        {"wrong tail", SIM_HEAD_SIG, SIM_TAIL_SIG ^ 0x80000000u, 0},
        {"signatures swapped", SIM_TAIL_SIG, SIM_HEAD_SIG, 0},
    };
    for (const row &r : rows) {
        sim_gv_block gv = patterned_block();
        gv.head_sig = r.head;
        gv.tail_sig = r.tail;
        sim_gv_block expected = gv;
        // Acceptance clears the work pointer, which held the pattern until then; a rejected block
        // must come back unchanged to the last byte.
        if (r.result == 1) expected.work = nullptr;
        EXPECT_EQ(set_gv(&gv), r.result) << r.what;
        EXPECT_EQ(std::memcmp(&gv, &expected, sizeof gv), 0) << r.what << ": bytes other than work changed";
    }
}

// The starting values are ones the expected call doesn't pass (pointer 1, flags and size -1), so
// finding null, 0 and SIM_WORK_SIZE afterwards proves that the callback received them.
struct alloc_log {
    int calls = 0;
    void *ptr = reinterpret_cast<void *>(1);
    int64_t flags = -1, size = -1;
    alignas(8) unsigned char area[SIM_WORK_SIZE];
};
// The callback's arguments carry nothing of the test's own, so it reaches its log through this
// pointer, which must be set before init_time runs.
alloc_log *current_log;
void *logging_alloc(void *ptr, int64_t flags, int64_t size) {
    ++current_log->calls;
    current_log->ptr = ptr;
    current_log->flags = flags;
    current_log->size = size;
    return current_log->area;
}

TEST(WindowsLoader, InitTimeObtainsTheWorkAreaOnceAndStartsTheClock) {
    const auto set_gv = entry<int32_t (*)(sim_gv_block *)>("set_gv");
    const auto init_time = entry<void (*)(sim_gv_block *)>("init_time");
    auto log = std::make_unique<alloc_log>();
    current_log = log.get();
    std::vector<double> vars(SIM_VAR_SLOTS, 7.5);
    vars[290] = 3.25;
    sim_gv_block gv = patterned_block();
    gv.vars = vars.data();
    gv.alloc_fn = logging_alloc;
    // Has to come before init_time: it replaces the pattern in work with null, and init_time asks
    // for an area only when the block has none.
    ASSERT_EQ(set_gv(&gv), 1);
    init_time(&gv);
    EXPECT_EQ(log->calls, 1);
    EXPECT_EQ(log->ptr, nullptr);
    EXPECT_EQ(log->flags, 0);
    EXPECT_EQ(log->size, SIM_WORK_SIZE);
    EXPECT_EQ(gv.work, log->area);
    EXPECT_EQ(vars[0], 3.25);
    // Spoils the clock so that the second init_time must copy slot 290 into slot 0 again, even
    // though it allocates nothing.
    vars[0] = 99.0;
    init_time(&gv);
    EXPECT_EQ(log->calls, 1) << "a block with a work area keeps it";
    EXPECT_EQ(vars[0], 3.25);
    for (size_t s = 1; s < vars.size(); ++s)
        if (s != 290) EXPECT_EQ(vars[s], 7.5) << "slot " << s;
}

TEST(WindowsLoader, EntryPointsWithoutEffectChangeNothing) {
    const char *const names[] = {"comp_reinit", "init_tstep", "comp_delay", "comp_tstep"};
    // The two stores get different fill values, so a value copied from one to the other would
    // show.
    std::vector<double> vars(SIM_VAR_SLOTS, 1.5), rates(SIM_RATE_SLOTS, -2.5);
    sim_gv_block gv = patterned_block();
    gv.vars = vars.data();
    gv.rates = rates.data();
    gv.work = nullptr;
    const sim_gv_block before = gv;
    for (const char *name : names) entry<void (*)(sim_gv_block *)>(name)(&gv);
    EXPECT_EQ(entry<int32_t (*)(sim_gv_block *)>("execute_curloop")(&gv), 0);
    EXPECT_EQ(entry<int32_t (*)(sim_gv_block *)>("check_struct_sizes")(&gv), 0);
    EXPECT_EQ(std::memcmp(&gv, &before, sizeof gv), 0);
    EXPECT_EQ(vars, std::vector<double>(SIM_VAR_SLOTS, 1.5));
    EXPECT_EQ(rates, std::vector<double>(SIM_RATE_SLOTS, -2.5));
}

std::vector<store_record> run_once() { return run_scenario(library().run_entry_points()); }

// Lists where two runs differ, "record <i> V[s]: <bits> against <bits>".
std::vector<std::string> differences(const std::vector<store_record> &a, const std::vector<store_record> &b) {
    std::vector<std::string> out;
    if (a.size() != b.size()) return {std::to_string(a.size()) + " records against " + std::to_string(b.size())};
    // Compares bit patterns, so +0 against -0 or two different NaNs count as differences. The
    // length of x also indexes y, so both stores must be equally long.
    auto store = [&](size_t i, const char *name, const std::vector<uint64_t> &x, const std::vector<uint64_t> &y) {
        for (size_t s = 0; s < x.size(); ++s)
            if (x[s] != y[s]) {
                // With 20-digit indices the line takes 94 characters and its terminator, so 96
                // bytes hold the longest one.
                char line[96];
                std::snprintf(line, sizeof line, "record %zu %s[%zu]: %016llx against %016llx", i, name, s,
                              static_cast<unsigned long long>(x[s]), static_cast<unsigned long long>(y[s]));
                out.emplace_back(line);
            }
    };
    for (size_t i = 0; i < a.size(); ++i) {
        store(i, "V", a[i].vars, b[i].vars);
        store(i, "R", a[i].rates, b[i].rates);
    }
    return out;
}

void expect_same_records(const std::vector<store_record> &a, const std::vector<store_record> &b, const char *what) {
    const auto diff = differences(a, b);
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(diff.empty()) << what << ": " << diff.size() << " values differ, first: " << diff.front();
}

TEST(WindowsRun, RepeatsExactlyAndKeepsNothingAcrossAnUnload) {
    const auto first = run_once();
    // One record after initialization, then one each after the auxiliary, rate and step stages of
    // every point.
    ASSERT_EQ(first.size(), 1u + 3u * scenario_points);
    expect_same_records(first, run_once(), "second run in the same process");
    // A copy of the DLL under another name, which nothing else holds, is
    // loaded, run, unloaded completely, and loaded and run again.
    ASSERT_TRUE(CopyFileW(L"SIM.dll", L"SIM-unload-test.dll", FALSE));
    for (int round = 0; round < 2; ++round) {
        {
            // The inner scope destroys this object, and with it the copy's only load, before the
            // module check that follows.
            sim_library copy("SIM-unload-test.dll");
            expect_same_records(first, run_scenario(copy.run_entry_points()), round == 0 ? "copy" : "copy after an unload");
        }
        // If the module were still loaded, the second round would reuse its data instead of
        // starting from a fresh image.
        EXPECT_EQ(GetModuleHandleW(L"SIM-unload-test.dll"), nullptr) << "the copy stayed loaded";
    }
    // Windows refuses to delete a DLL that is still mapped, so this also depends on the unload.
    EXPECT_TRUE(DeleteFileW(L"SIM-unload-test.dll"));
}

struct thread_run {
    run_api api;
    std::vector<store_record> records;
};
DWORD WINAPI run_on_thread(LPVOID arg) {
    auto *t = static_cast<thread_run *>(arg);
    // Repeating the run gives the two threads time to overlap; only the last run's records are
    // kept for comparison.
    for (int i = 0; i < 20; ++i) t->records = run_scenario(t->api);
    return 0;
}

TEST(WindowsRun, BlocksOnTwoThreadsShareNothing) {
    // Computed before either thread starts, so the expected records come from a run with nothing
    // beside it.
    const auto expected = run_once();
    thread_run runs[2] = {{library().run_entry_points(), {}}, {library().run_entry_points(), {}}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = CreateThread(nullptr, 0, run_on_thread, &runs[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    // Waits up to two minutes for both threads, which write into the runs array on this stack;
    // their records are read only after this.
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 120000), WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    expect_same_records(expected, runs[0].records, "thread 1");
    expect_same_records(expected, runs[1].records, "thread 2");
}

}  // namespace
