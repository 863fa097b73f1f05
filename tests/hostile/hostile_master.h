// A master of the whole library on a hostile segment, through the C API only: the wire of one run
// (HostileSegment, tarn-sim serving the basic example segment behind the responder), the library
// started with an in-process resource manager, the master connected there with the example's ENI,
// its event trace file on, in cyclic operation and in OP. What the hostile tests and the flood
// measurement read of it: the slaves' states as the master sees them and as the slaves report
// them, the trace file's lines, the frames sent and answered, the process's memory.
#pragma once

#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_framelogger.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_mastercommand.h"
#include "tarn/tarn_states.h"
#include "tests/hostile/hostile.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarn_test::hostile {

inline constexpr std::uint16_t kSlaves = 5; // of the basic example segment
inline constexpr std::uint8_t kOp = 8;

struct Frames {
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
};

class HostileMaster {
public:
    // Empty when the master is in OP on the hostile segment; "skipped: ..." where this machine
    // cannot make the wire; otherwise what failed. `sections` go into the INI file after the
    // master's own lines.
    std::string start(const std::string& name, const std::string& folder,
                      const std::string& sections = "")
    {
        std::filesystem::create_directories(folder);
        trace_ = folder + "/events.txt";
        const std::string why_not =
            segment_.start(TARN_SIM_PATH, std::string(TARN_EXAMPLES_DIR) + "/segments/basic.xml");
        if (!why_not.empty()) {
            return why_not;
        }
        resmgr_ = std::make_unique<tarn::resmgr::Server>();
        ini_ = folder + "/master.ini";
        std::ofstream(ini_) << "[QORMaster]\nResourceManager.Location=" << resmgr_->endpoint()
                            << "\nthreads.0.affinity=0\n"
                               "tarnnetdrv.drvconfigstr=DrvTxAffinity=0,DrvRxAffinity=0\n["
                            << name << "]\ntrace.eh.file=" << trace_ << "\n"
                            << sections;
        if (TarnVoveInit(ini_.c_str()) != TARN_S_OK) {
            return "the library does not start";
        }
        started_ = true;
        if (TarnCreateMasterEx(name.c_str(), &master_) != TARN_S_OK) {
            return "no master";
        }
        const std::u16string adapter(segment_.master_interface().begin(),
                                     segment_.master_interface().end());
        if (TarnConnectMaster(master_, 0, adapter.c_str(), nullptr, 0) != TARN_S_OK) {
            return "no connection to " + segment_.master_interface();
        }
        const std::string eni = std::string(TARN_EXAMPLES_DIR) + "/eni/basic.xml";
        if (TarnLoadConfigFromFileA(master_, eni.c_str()) != TARN_S_OK) {
            return "the ENI does not load";
        }
        if (TarnStartCyclicOperation(master_, 1000, 0, 0) != TARN_S_OK) {
            return "no cyclic operation";
        }
        std::uint32_t log_id = 0;
        if (TarnEnableFrameLogger(master_, 1, 0, 4096, &log_id) != TARN_S_OK) {
            return "no frame logger";
        }
        if (TarnRequestMasterState(master_, kOp) != TARN_S_OK) {
            return "OP refused";
        }
        if (!within(std::chrono::seconds(30), [&] { return all_in_op(); })) {
            return "the slaves do not reach OP: " + states();
        }
        return "";
    }

    void stop()
    {
        if (master_ != 0) {
            TarnRequestMasterState(master_, 1);
            within(std::chrono::seconds(5), [&] { return master_state() == 1; });
            TarnStopCyclicOperation(master_);
            TarnDisconnectMaster(master_);
            TarnFreeMaster(master_);
            master_ = 0;
        }
        if (started_) {
            TarnVoveDestroy();
            started_ = false;
        }
        segment_.stop();
        resmgr_.reset();
    }
    ~HostileMaster() { stop(); }

    TARN_HANDLE handle() const { return master_; }
    Responder& responder() { return segment_.responder(); }
    const std::string& trace_file() const { return trace_; }

    std::uint8_t master_state()
    {
        std::uint8_t state = 0;
        return TarnGetMasterState(master_, &state) == TARN_S_OK ? state : 0;
    }
    std::uint8_t slave_state(std::uint16_t index)
    {
        std::uint8_t state = 0;
        return TarnGetSlaveState(master_, index, &state) == TARN_S_OK ? state : 0;
    }
    // The AL status register of the slave at the position as the slave answers it; 0 without
    // an answer.
    std::uint16_t al_status(std::uint16_t position)
    {
        TARN_HANDLE command = 0;
        const std::uint32_t address =
            std::uint32_t{0x0130} << 16 | static_cast<std::uint16_t>(0x10000u - position);
        if (TarnMasterCommandCreate(master_, address, 1 /* APRD */, 2,
                                    TARN_MCMD_FLAG_RECEIVE_BUFFER, &command) != TARN_S_OK) {
            return 0;
        }
        std::uint8_t data[2] = {};
        std::uint8_t wkc[2] = {};
        std::uint32_t length = sizeof(data);
        std::uint32_t wkc_length = sizeof(wkc);
        TARN_RESULT result = TARN_E_GENERAL;
        const bool answered =
            TarnMasterCommandsSend(master_, &command, 1) == TARN_S_OK &&
            TarnMasterCommandGetResult(master_, command, &result) == TARN_S_OK &&
            result == TARN_S_OK &&
            TarnMasterCommandGetData(master_, command, data, &length,
                                     TARN_MCMD_RECEIVED | TARN_MCMD_DATA) == TARN_S_OK &&
            TarnMasterCommandGetData(master_, command, wkc, &wkc_length,
                                     TARN_MCMD_RECEIVED | TARN_MCMD_WKC) == TARN_S_OK &&
            wkc[0] == 1;
        TarnMasterCommandDestroy(master_, command);
        return answered ? static_cast<std::uint16_t>(data[0] | data[1] << 8) : 0;
    }
    // Every slave in OP as the master sees it and as the slave itself says, without an error.
    bool all_in_op()
    {
        for (std::uint16_t i = 0; i < kSlaves; ++i) {
            if (slave_state(i) != kOp || al_status(i) != kOp) {
                return false;
            }
        }
        return master_state() == kOp;
    }
    std::string states()
    {
        std::string text = "master " + std::to_string(master_state()) + ", slaves";
        for (std::uint16_t i = 0; i < kSlaves; ++i) {
            char entry[48];
            std::snprintf(entry, sizeof(entry), " %u (AL 0x%02X)", slave_state(i), al_status(i));
            text += entry;
        }
        return text;
    }

    // A CoE SDO upload from the slave at the station address, its request ended by its result or
    // after at most `timeout_ms`; the request's end state (0 answered; the error that ended it).
    std::uint32_t sdo_upload(std::uint16_t station, std::uint16_t index, std::uint8_t subindex,
                             std::uint32_t timeout_ms = 1000)
    {
        TARN_HANDLE queue = 0;
        if (TarnSyncQueueCreate(16, &queue) != TARN_S_OK) {
            return TARN_E_GENERAL;
        }
        TARN_HANDLE request = 0;
        std::uint32_t state = TARN_E_GENERAL;
        if (TarnMailboxCoESDOUploadRequestCreate(master_, station, index, subindex, queue,
                                                 &request) == TARN_S_OK) {
            TarnMailboxRequestSetTimeout(request, timeout_ms);
            std::uint32_t taken = 0;
            TarnMailboxRequestWrite(request, nullptr, 0, 1, &taken);
            std::uint32_t flags = 0;
            const auto limit = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(timeout_ms) + std::chrono::seconds(5);
            while ((flags & TARN_MAILBOX_REQUEST_FINISHED) == 0 &&
                   std::chrono::steady_clock::now() < limit) {
                std::uintptr_t word = 0;
                TarnSyncQueueWait(queue, 50, &word);
                TarnMailboxRequestGetStatus(request, &flags, &state);
            }
            if ((flags & TARN_MAILBOX_REQUEST_FINISHED) == 0) {
                TarnMailboxRequestAbort(request);
                within(std::chrono::seconds(5), [&] {
                    std::uintptr_t word = 0;
                    TarnSyncQueueWait(queue, 50, &word);
                    return TarnMailboxRequestGetStatus(request, &flags, &state) == TARN_S_OK &&
                           (flags & TARN_MAILBOX_REQUEST_FINISHED) != 0;
                });
            }
            TarnMailboxRequestDestroy(request);
        }
        TarnSyncQueueDestroy(queue);
        return state;
    }

    // The frames the frame logger counted since the last call.
    Frames frames()
    {
        Frames out;
        TARN_FRAMELOG_RECORD records[64];
        for (;;) {
            std::uint32_t count = 0;
            if (TarnGetLastFrames(master_, 64, &count, records) != TARN_S_OK || count == 0) {
                return out;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                out.sent += records[i].time_transmit != 0 ? 1 : 0;
                out.answered +=
                    records[i].time_received != 0 && records[i].receive_result == 0 ? 1 : 0;
            }
        }
    }

    std::uint64_t trace_size() const
    {
        struct stat info {};
        return ::stat(trace_.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    }
    // The trace file's lines from byte `from` on.
    std::vector<std::string> trace_lines(std::uint64_t from = 0) const
    {
        std::ifstream in(trace_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The process's resident memory in bytes.
    static std::uint64_t resident()
    {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t size = 0, pages = 0;
        statm >> size >> pages;
        return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }

    template <typename Done> static bool within(std::chrono::milliseconds limit, Done done)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    HostileSegment segment_;
    std::unique_ptr<tarn::resmgr::Server> resmgr_;
    std::string ini_, trace_;
    TARN_HANDLE master_ = 0;
    bool started_ = false;
};

} // namespace tarn_test::hostile
