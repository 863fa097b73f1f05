// A whole configuration load of a 1,000-slave ENI (TarnLoadConfigFromString in one call: attach,
// the cached copy, the XML module with the element events of every module, detach) against
// Expat alone with empty handlers on the same bytes.
//
// The load runs with a master folder (the cached copy written at every load, argument 1) and
// without one (argument 0).
//
//   build/release/benchmarks/configurator_bench
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/configurator_test_support.h"
#include "master/configurator/configurator.h"
#include "master/status/masterstatus_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <expat.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kSlaves = 1000;

const std::string& eni()
{
    static const std::string text = tarn_test::generated_eni("Bench", kSlaves);
    return text;
}

void on_start(void*, const XML_Char*, const XML_Char**) {}
void on_end(void*, const XML_Char*) {}
void on_text(void*, const XML_Char*, int) {}

void BM_ExpatAlone(benchmark::State& state)
{
    const std::string& text = eni();
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetElementHandler(parser, on_start, on_end);
        XML_SetCharacterDataHandler(parser, on_text);
        const XML_Status status =
            XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
        benchmark::DoNotOptimize(status);
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExpatAlone)->Unit(benchmark::kMillisecond);

// The master is not connected to a bus here: a stand-in status on top of the master's answers as
// a connected, stopped master would, so that the measured path is the whole load.
TARN_ENV* g_master_env = nullptr;

TARN_RESULT ready_status(TARN_ENV*, void*, std::uint32_t* status, TARN_RESULT*)
{
    *status = TARN_MASTERSTATUS_CONNECTED | TARN_MASTERSTATUS_CYCLIC_STOPPED;
    return TARN_S_OK;
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master_env = master;
    return TARN_S_OK;
}

void BM_LoadConfigFromString(benchmark::State& state)
{
    tarn::resmgr::Server resource_manager;
    const std::string base = "/tmp/tarn_cfg_bench_" + std::to_string(::getpid());
    ::mkdir(base.c_str(), 0700);
    const std::string ini = base + ".ini";
    std::ofstream(ini) << "[QORMaster]\nResourceManager.Location=" << resource_manager.endpoint()
                       << "\nDefaultFolder=" << (state.range(0) != 0 ? base : "") << "\n";
    if (TarnVoveInit(ini.c_str()) != TARN_S_OK) {
        state.SkipWithError("the library did not start");
        return;
    }
    env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, note_master, nullptr, 100);
    TARN_HANDLE master = 0;
    if (TarnCreateMasterEx("Bench", &master) != TARN_S_OK || g_master_env == nullptr) {
        state.SkipWithError("no master");
        TarnVoveDestroy();
        return;
    }
    env_declare_service(g_master_env, SVC_MASTERSTATUS_PEEK.id);
    env_register_handler(g_master_env, SVC_MASTERSTATUS_PEEK, ready_status, nullptr, 250);
    const std::string& text = eni();
    for (auto _ : state) {
        std::uint32_t identifier = 0;
        const TARN_RESULT result = TarnLoadConfigFromString(
            master, text.data(), static_cast<std::uint32_t>(text.size()), 1, &identifier);
        if (result != TARN_S_OK) {
            state.SkipWithError("the load failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    TarnFreeMaster(master);
    TarnVoveDestroy();
    g_master_env = nullptr;
    std::remove((base + "/cfgmqor.xml").c_str());
    ::rmdir(base.c_str());
    std::remove(ini.c_str());
}
BENCHMARK(BM_LoadConfigFromString)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
