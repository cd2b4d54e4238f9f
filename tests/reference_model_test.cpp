// The reference model against the model's facts: each of its equations reads
// exactly the operands that facts/model_facts.hpp lists for it (element e of
// each operand block, the whole of each scalar), no other slot, and stores in
// the order the facts give. The fuzz target holds the library to the same read
// sets, so the library, its second statement and the table agree on what
// each equation depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "model_facts.hpp"
#include "support/reference_model.hpp"

namespace {

using simfacts::pass;

// A model over doubles that notes the slots each element reads and checks
// them when the element is stored.
struct reading_model : simref::double_arithmetic {
    pass p;
    std::vector<double> vars, rates;
    std::set<int> read;                        // since the last store
    std::vector<std::set<int>> reads_by_equation;  // over all runs, per equation
    std::vector<std::pair<simfacts::store, int>> stored;
    std::vector<std::string> problems;

    reading_model(pass which, const std::vector<double> &store)
        : p(which), vars(store), rates(SIM_RATE_SLOTS, 0.0), reads_by_equation(simfacts::equations(which).size()) {}

    double V(int slot) {
        read.insert(slot);
        return vars.at(static_cast<size_t>(slot));
    }
    double lookup(int, double x) { return x; }

    void store(simfacts::store target, int slot, double value) {
        stored.emplace_back(target, slot);
        const auto qs = simfacts::equations(p);
        size_t i = 0;
        while (i < qs.size() && !(qs[i].target == target && slot >= qs[i].block && slot <= qs[i].last_slot())) ++i;
        if (i == qs.size()) {
            problems.push_back("stored slot " + std::to_string(slot) + ", which no equation of the pass writes");
        } else {
            const int e = slot - qs[i].block;
            std::set<int> allowed;
            for (int o : qs[i].operands()) allowed.insert(simfacts::stretch_of(o)->width == 1 ? o : o + e);
            for (int s : read)
                if (!allowed.contains(s))
                    problems.push_back("block " + std::to_string(qs[i].block) + " element " + std::to_string(e) +
                                       " read V[" + std::to_string(s) + "], which is not among its operands");
            for (int s : read) reads_by_equation[i].insert(e == 0 || simfacts::stretch_of(s)->width == 1 ? s : s - e);
        }
        read.clear();
        (target == simfacts::store::vars ? vars : rates).at(static_cast<size_t>(slot)) = value;
    }
};

// Stores that between them take every branch: zeros (every switch on its
// first branch, no power), ones (the other branch, the power, a clock match),
// and slot-dependent values (the target of level 41 above the level).
std::vector<std::vector<double>> branch_stores() {
    std::vector<double> zeros(SIM_VAR_SLOTS, 0.0), ones(SIM_VAR_SLOTS, 1.0), rising(SIM_VAR_SLOTS);
    for (int s = 0; s < SIM_VAR_SLOTS; ++s) rising[static_cast<size_t>(s)] = 1.0 + s;
    return {zeros, ones, rising};
}

TEST(ReferenceModel, ReadsExactlyTheOperandsOfTheFacts) {
    for (pass p : simfacts::passes) {
        SCOPED_TRACE(simfacts::entry_point(p));
        std::vector<std::set<int>> reads(simfacts::equations(p).size());
        for (const std::vector<double> &store : branch_stores()) {
            reading_model m(p, store);
            switch (p) {
                case pass::init: simref::run_pass<pass::init>(m); break;
                case pass::aux: simref::run_pass<pass::aux>(m); break;
                case pass::rate: simref::run_pass<pass::rate>(m); break;
            }
            EXPECT_EQ(m.problems, std::vector<std::string>{});

            // Stored in the facts' order, every element once.
            std::vector<std::pair<simfacts::store, int>> order;
            for (const simfacts::equation &q : simfacts::equations(p))
                for (int e = 0; e < q.width; ++e) order.emplace_back(q.target, q.slot(e));
            EXPECT_EQ(m.stored, order);
            for (size_t i = 0; i < reads.size(); ++i) reads[i].insert(m.reads_by_equation[i].begin(), m.reads_by_equation[i].end());
        }
        // Every operand the facts list is read by some branch.
        for (size_t i = 0; i < reads.size(); ++i) {
            const simfacts::equation &q = simfacts::equations(p)[i];
            const std::set<int> listed(q.operands().begin(), q.operands().end());
            EXPECT_EQ(reads[i], listed) << "block " << q.block;
        }
    }
}

}  // namespace
