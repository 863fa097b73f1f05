// What tracing costs the thread that raises or logs: a raise in the master environment with the
// event trace writing to "/dev/null" (argument 1) against one that no client receives (argument
// 0), and a line of the log while the master is one of the log feed's takers (argument 1)
// against the default writer alone (0). Both writers put their lines on standard error, which the
// benchmark sends to "/dev/null".
//
//   build/release/benchmarks/ehtrace_bench
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/log/log.h"
#include "master/lock/master_lock.h"
#include "master/trace/tracelog_services.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The library and one master with the lines in its section, for the length of one benchmark.
class BenchMaster {
public:
    explicit BenchMaster(const std::string& lines)
    {
        ini_ = "/tmp/tarn_ehtrace_bench_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(ini_) << "[QORMaster]\nResourceManager.Location="
                            << resource_manager_.endpoint() << "\n"
                            << lines;
        void* object = nullptr;
        if (TarnVoveInit(ini_.c_str()) == TARN_S_OK && TarnCreateMaster(&master_) == TARN_S_OK &&
            service_call(library_root_env(), SVC_HANDLE_LOOKUP, master_, TARN_HANDLE_KIND_MASTER,
                         &object) == TARN_S_OK) {
            env_ = static_cast<TARN_ENV*>(object);
        }
    }
    ~BenchMaster()
    {
        if (master_ != 0) {
            TarnFreeMaster(master_);
        }
        TarnVoveDestroy();
        std::remove(ini_.c_str());
    }
    BenchMaster(const BenchMaster&) = delete;
    BenchMaster& operator=(const BenchMaster&) = delete;
    TARN_ENV* env() const { return env_; }

private:
    tarn::resmgr::Server resource_manager_;
    std::string ini_;
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
};

void quiet_standard_error()
{
    static const bool quiet = std::freopen("/dev/null", "w", stderr) != nullptr;
    (void)quiet;
}

void BM_RaiseInTheMasterEnvironment(benchmark::State& state)
{
    BenchMaster master(state.range(0) != 0 ? "trace.eh.file=/dev/null\n" : "");
    if (master.env() == nullptr) {
        state.SkipWithError("no master");
        return;
    }
    const TarnMasterLockGuard lock(master.env());
    std::uint32_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            service_call(master.env(), SVC_EVENTHANDLER_RAISE, 0x46FF0003u, ++n, 0u, 0u));
    }
}
BENCHMARK(BM_RaiseInTheMasterEnvironment)->Arg(0)->Arg(1);

void BM_LogALine(benchmark::State& state)
{
    quiet_standard_error();
    BenchMaster master("");
    if (master.env() == nullptr) {
        state.SkipWithError("no master");
        return;
    }
    if (state.range(0) != 0 && service_call(master.env(), SVC_TRACELOG_FEED_ACQUIRE) != TARN_S_OK) {
        state.SkipWithError("no feed");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        tarn_log(TARN_LOG_WARNING, "benchmark line %d", ++n);
    }
    service_call(master.env(), SVC_TRACELOG_FEED_RELEASE);
}
BENCHMARK(BM_LogALine)->Arg(0)->Arg(1);

} // namespace
