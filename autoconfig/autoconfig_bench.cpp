// Look-ups and sets in the configuration tree through the exports, in trees of 100 and of 1,000
// slaves (each with its identity and a list of description sources): a slave's field by the
// slave's id (what providers do, keeping the ids of their slaves), a slave's field by the slave
// list's path and index, and a set of a slave's field. The ratio of the 1,000-slave figure to the
// 100-slave one tells how the cost grows with the tree.
//
//   build/release/benchmarks/autoconfig_bench
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Tree {
    TARN_HANDLE master = 0;
    TARN_HANDLE autoconfigurator = 0;
    std::vector<std::uint32_t> slaves;
};

// One library for the whole run; a master (one at a time) with a tree of that many slaves.
Tree make_tree(std::uint32_t count)
{
    static tarn::resmgr::Server* resource_manager = new tarn::resmgr::Server();
    static const bool started = [] {
        const std::string ini = "/tmp/tarn_ac_bench_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(ini) << "[QORMaster]\nResourceManager.Location="
                           << resource_manager->endpoint() << "\nthreads.0.affinity=0\n";
        // The masters' sections are read from the file at each creation: it stays to the end.
        static const std::string kept = ini;
        std::atexit([] { std::remove(kept.c_str()); });
        return TarnVoveInit(ini.c_str()) == TARN_S_OK;
    }();
    Tree tree;
    if (!started || TarnCreateMaster(&tree.master) != TARN_S_OK ||
        TarnAutoconfiguratorCreate(tree.master, 0, &tree.autoconfigurator) != TARN_S_OK) {
        std::abort();
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t slave = 0;
        TarnAutoconfiguratorSetNone(tree.autoconfigurator, 0, "cfg/slave", i, &slave);
        TarnAutoconfiguratorSetDword(tree.autoconfigurator, slave, "positionindex", 0, i, nullptr);
        TarnAutoconfiguratorSetDword(tree.autoconfigurator, slave, "Info/VendorId", 0, 0xE7A,
                                     nullptr);
        TarnAutoconfiguratorSetDword(tree.autoconfigurator, slave, "Info/ProductCode", 0, i,
                                     nullptr);
        TarnAutoconfiguratorSetDword(tree.autoconfigurator, slave, "Info/PhysAddr", 0, 1001 + i,
                                     nullptr);
        TarnAutoconfiguratorSetString(tree.autoconfigurator, slave, "providers/config/name", 0,
                                      "BusEEPROM", nullptr);
        TarnAutoconfiguratorSetDword(tree.autoconfigurator, slave, "providers/config/priority", 0,
                                     90, nullptr);
        tree.slaves.push_back(slave);
    }
    return tree;
}

void free_tree(Tree& tree)
{
    TarnFreeMaster(tree.master);
}

// A slave's field by the slave's id, slave after slave.
void BM_GetFieldBySlaveId(benchmark::State& state)
{
    Tree tree = make_tree(static_cast<std::uint32_t>(state.range(0)));
    std::size_t next = 0;
    for (auto _ : state) {
        std::uint32_t value = 0;
        TarnAutoconfiguratorGetDword(tree.autoconfigurator, tree.slaves[next], "Info/PhysAddr", 0,
                                     &value, nullptr);
        benchmark::DoNotOptimize(value);
        next = (next + 1) % tree.slaves.size();
    }
    free_tree(tree);
}
BENCHMARK(BM_GetFieldBySlaveId)->Arg(100)->Arg(1000);

// A slave's field by the slave list's path and index: the list is walked to the index.
void BM_GetFieldByIndex(benchmark::State& state)
{
    Tree tree = make_tree(static_cast<std::uint32_t>(state.range(0)));
    std::uint32_t next = 0;
    for (auto _ : state) {
        std::uint32_t slave = 0;
        std::uint32_t value = 0;
        TarnAutoconfiguratorFindByPath(tree.autoconfigurator, 0, "cfg/slave", next, &slave);
        TarnAutoconfiguratorGetDword(tree.autoconfigurator, slave, "Info/PhysAddr", 0, &value,
                                     nullptr);
        benchmark::DoNotOptimize(value);
        next = (next + 1) % static_cast<std::uint32_t>(tree.slaves.size());
    }
    free_tree(tree);
}
BENCHMARK(BM_GetFieldByIndex)->Arg(100)->Arg(1000);

// A set of a slave's field by the slave's id (a number: a change every time).
void BM_SetFieldBySlaveId(benchmark::State& state)
{
    Tree tree = make_tree(static_cast<std::uint32_t>(state.range(0)));
    std::size_t next = 0;
    std::uint32_t value = 0;
    for (auto _ : state) {
        TarnAutoconfiguratorSetDword(tree.autoconfigurator, tree.slaves[next], "Info/PhysAddr", 0,
                                     ++value, nullptr);
        next = (next + 1) % tree.slaves.size();
    }
    free_tree(tree);
}
BENCHMARK(BM_SetFieldBySlaveId)->Arg(100)->Arg(1000);

// A whole pass of a run over the tree: the choice of every slave's source, with its list changed.
void BM_RunPass(benchmark::State& state)
{
    Tree tree = make_tree(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        TarnAutoconfiguratorRun(tree.autoconfigurator, 1);
    }
    free_tree(tree);
}
BENCHMARK(BM_RunPass)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
