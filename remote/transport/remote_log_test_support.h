// What the remote libraries' tests share: the lines of the transport's log taken while a test
// runs, and a wait for a condition that another thread makes true.
#pragma once

#include "remote/transport/rpc_value.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::remote {

class RemoteLogCapture {
public:
    RemoteLogCapture()
    {
        {
            std::lock_guard<std::mutex> guard(Lock());
            Lines().clear();
        }
        SetRemoteLogSink(Capture);
    }
    ~RemoteLogCapture() { SetRemoteLogSink(nullptr); }
    RemoteLogCapture(const RemoteLogCapture&) = delete;
    RemoteLogCapture& operator=(const RemoteLogCapture&) = delete;

    // Whether a line taken so far holds `part`.
    static bool Logged(const std::string& part)
    {
        std::lock_guard<std::mutex> guard(Lock());
        for (const std::string& line : Lines()) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Capture(const char* line)
    {
        std::lock_guard<std::mutex> guard(Lock());
        Lines().emplace_back(line);
    }
};

// Polls until the condition holds; false when it does not within the limit.
template <typename Condition>
bool Eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace tarn::remote
