// Cost of finding a variable by name among 10,000 (the record through SVC_PIVARS_GET_VARIABLE and
// the id through SVC_PIVARS_FIND), against a look-up of the same names in a standard hash map:
// the ratio tells what the table's lock, its index and the service call add.
#include "process/vars/pivars_test_support.h"

#include <benchmark/benchmark.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint32_t kVariables = 10000;

std::vector<std::string> names()
{
    std::vector<std::string> list;
    for (std::uint32_t i = 0; i < kVariables; ++i) {
        list.push_back("Slave_" + std::to_string(1001 + i / 16) + " (EL3104).AI Standard Channel " +
                       std::to_string(i % 16) + ".Value");
    }
    return list;
}

class Table {
public:
    Table() : names_(names())
    {
        static constexpr TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
        };
        ok_ = harness_.start(modules, std::size(modules)) == TARN_S_OK &&
              harness_.create_master(&master) == TARN_S_OK && harness_.open(master) == TARN_S_OK;
        for (std::uint32_t i = 0; ok_ && i < kVariables; ++i) {
            ok_ = service_call(master, SVC_PIVARS_ADD, names_[i].c_str(), std::uint8_t{1},
                               TARN_DATA_TYPE{TARN_DATA_TYPE_INT}, 16u, i * 16) == TARN_S_OK;
        }
    }
    bool ok() const { return ok_; }
    const std::vector<std::string>& list() const { return names_; }
    TARN_ENV* master = nullptr;

private:
    std::vector<std::string> names_;
    PiHarness harness_;
    bool ok_ = false;
};

// Looks the names up in a stride order through find(master, name).
template <typename Find> void look_up_names(benchmark::State& state, Find find)
{
    Table table;
    if (!table.ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find(table.master, table.list()[i].c_str()));
        i = (i + 7919) % kVariables;
    }
}

void BM_GetVariableByName(benchmark::State& state)
{
    look_up_names(state, [](TARN_ENV* master, const char* name) {
        TARN_PI_VARIABLE_INFO info{};
        const TARN_RESULT result = service_call(master, SVC_PIVARS_GET_VARIABLE, name, &info);
        benchmark::DoNotOptimize(info);
        return result;
    });
}
BENCHMARK(BM_GetVariableByName);

void BM_FindIdByName(benchmark::State& state)
{
    look_up_names(state, [](TARN_ENV* master, const char* name) {
        std::uint32_t id = 0;
        const TARN_RESULT result = service_call(master, SVC_PIVARS_FIND, name, &id);
        benchmark::DoNotOptimize(id);
        return result;
    });
}
BENCHMARK(BM_FindIdByName);

// The reference: the same names in a hash map of std::string keys, looked up by C string.
void BM_HashMapLookUp(benchmark::State& state)
{
    const std::vector<std::string> list = names();
    std::unordered_map<std::string, std::uint32_t> map;
    for (std::uint32_t i = 0; i < kVariables; ++i) {
        map.emplace(list[i], 0x80000000u + i);
    }
    std::uint32_t i = 0;
    for (auto _ : state) {
        const auto found = map.find(list[i].c_str());
        benchmark::DoNotOptimize(found);
        i = (i + 7919) % kVariables;
    }
}
BENCHMARK(BM_HashMapLookUp);

} // namespace
