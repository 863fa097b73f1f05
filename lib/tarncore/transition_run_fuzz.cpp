// Runs the transitions of mutated valid ENIs against the simulated example segment: the input
// edits the init commands of the example ENI (Requires of a frame, of a cycle or none, Retries,
// Cnt, the validation's Timeout, a digit of Data, a Transition), the master loads the result,
// starts cyclic operation, asks for OP and, a little later, for INIT, as a configuration tool's ENI
// is taken up and down. Whatever the edits say, the master may neither crash, nor read or write
// outside what it owns, nor use a frame of a task that has returned. One library and one master
// connected to the segment serve every input; both are stopped before the process ends.
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

// The frames of tasks that have returned are poisoned, so that a task that keeps the address of
// one is found at once.
extern "C" const char* __asan_default_options()
{
    return "detect_stack_use_after_return=1";
}

namespace {

namespace fs = std::filesystem;

// How long one input may take the master towards OP, and back towards INIT.
constexpr auto kTowardsOp = std::chrono::milliseconds(150);
constexpr auto kTowardsInit = std::chrono::milliseconds(80);

TARN_HANDLE g_master = 0;
fs::path g_folder;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ahead of the library's own exit handler, which was registered before this one.
void stop_at_exit()
{
    if (g_master != 0) {
        TarnStopCyclicOperation(g_master);
        TarnFreeMaster(g_master);
        g_master = 0;
    }
    TarnVoveDestroy();
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
}

// The master, connected to a copy of the example segment at the first call.
TARN_HANDLE master()
{
    static tarn::resmgr::Server* resource_manager = new tarn::resmgr::Server();
    static const TARN_HANDLE handle = [] {
        const fs::path examples(TARN_EXAMPLES_DIR);
        g_folder =
            fs::temp_directory_path() / ("tarn_transition_run_fuzz_" + std::to_string(::getpid()));
        fs::create_directories(g_folder);
        for (const fs::directory_entry& esi : fs::directory_iterator(examples / "esi")) {
            fs::copy_file(esi.path(), g_folder / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        fs::copy_file(examples / "segments" / "basic.xml", g_folder / "basic.xml",
                      fs::copy_options::overwrite_existing);
        const fs::path ini = g_folder / "master.ini";
        std::ofstream(ini) << "[QORMaster]\nResourceManager.Location="
                           << resource_manager->endpoint()
                           << "\nMasters=Fuzz\nDefaultFolder=" << g_folder.string() << "\n[Fuzz]\n";
        TARN_HANDLE made = 0;
        const std::string adapter = "sim:" + (g_folder / "basic.xml").string();
        const std::u16string wide(adapter.begin(), adapter.end());
        if (TarnVoveInit(ini.c_str()) != TARN_S_OK ||
            TarnCreateMasterEx("Fuzz", &made) != TARN_S_OK ||
            TarnConnectMaster(made, 0, wide.c_str(), nullptr, 0) != TARN_S_OK) {
            std::abort();
        }
        g_master = made;
        std::atexit(stop_at_exit);
        return made;
    }();
    return handle;
}

// The example ENI and the places of its ESC init commands (those with a Cmd).
struct Eni {
    std::string text;
    std::vector<std::size_t> commands; // offsets of "<InitCmd>"
};

const Eni& example()
{
    static const Eni eni = [] {
        Eni made{read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml"), {}};
        for (std::size_t at = made.text.find("<InitCmd>"); at != std::string::npos;
             at = made.text.find("<InitCmd>", at + 1)) {
            const std::size_t end = made.text.find("</InitCmd>", at);
            const std::size_t cmd = made.text.find("<Cmd>", at);
            if (end != std::string::npos && cmd != std::string::npos && cmd < end) {
                made.commands.push_back(at);
            }
        }
        if (made.commands.empty()) {
            std::abort();
        }
        return made;
    }();
    return eni;
}

// The text of the element of the name within [from, to) of the document replaced; false when
// the element is not there.
bool replace_value(std::string& text, std::size_t from, std::size_t to, const std::string& name,
                   const std::string& value)
{
    const std::string open = "<" + name + ">";
    const std::size_t at = text.find(open, from);
    if (at == std::string::npos || at >= to) {
        return false;
    }
    const std::size_t start = at + open.size();
    const std::size_t end = text.find("</" + name + ">", start);
    if (end == std::string::npos || end >= to) {
        return false;
    }
    text.replace(start, end - start, value);
    return true;
}

constexpr const char* kTransitions[] = {"IP", "PS", "SO", "OP", "SP", "PI", "SI", "OI", "II", "IB"};

// One edit of the command at `command` (offset of its "<InitCmd>").
void edit(std::string& text, std::size_t command, std::uint8_t op, std::uint8_t value)
{
    const std::size_t end = text.find("</InitCmd>", command);
    if (end == std::string::npos) {
        return;
    }
    switch (op % 8) {
    case 0:
    case 1: {
        // Requires of the command, set or written before its Cmd as configuration tools write it.
        const char* requires_ = op % 8 == 0 ? "cycle" : "frame";
        if (!replace_value(text, command, end, "Requires", requires_)) {
            const std::size_t cmd = text.find("<Cmd>", command);
            if (cmd != std::string::npos && cmd < end) {
                text.insert(cmd, std::string("<Requires>") + requires_ + "</Requires>");
            }
        }
        break;
    }
    case 2:
        replace_value(text, command, end, "Retries", std::to_string(value % 5));
        break;
    case 3:
        replace_value(text, command, end, "Cnt", std::to_string(value % 4));
        break;
    case 4:
        replace_value(text, command, end, "Timeout", std::to_string(std::uint32_t{value} * 4));
        break;
    case 5: {
        // One hex digit of the command's data.
        const std::size_t data = text.find("<Data>", command);
        const std::size_t close = text.find("</Data>", command);
        if (data != std::string::npos && close != std::string::npos && close < end &&
            close > data + 6) {
            text[data + 6 + value % (close - data - 6)] = "0123456789abcdef"[value >> 4];
        }
        break;
    }
    case 6:
        replace_value(text, command, end, "Transition",
                      kTransitions[value % std::size(kTransitions)]);
        break;
    case 7: {
        // The command without Requires.
        const std::size_t at = text.find("<Requires>", command);
        const std::size_t close = text.find("</Requires>", command);
        if (at != std::string::npos && close != std::string::npos && close < end) {
            text.erase(at, close + std::string_view("</Requires>").size() - at);
        }
        break;
    }
    }
}

// Waits until the master reports the state or the time is up.
void wait_for_state(TARN_HANDLE handle, std::uint8_t wanted, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::uint8_t state = 0;
        if (TarnGetMasterState(handle, &state) == TARN_S_OK && state == wanted) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const TARN_HANDLE handle = master();
    const Eni& eni = example();
    // Edits in groups of three bytes: what, which command, with what; applied from the last
    // command to the first, so that each keeps the places of the ones before it.
    std::vector<std::pair<std::size_t, std::pair<std::uint8_t, std::uint8_t>>> edits;
    for (std::size_t i = 0; i + 3 <= size && edits.size() < 16; i += 3) {
        edits.push_back({eni.commands[data[i + 1] % eni.commands.size()], {data[i], data[i + 2]}});
    }
    std::sort(edits.begin(), edits.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string text = eni.text;
    for (const auto& [command, what] : edits) {
        edit(text, command, what.first, what.second);
    }
    TarnStopCyclicOperation(handle);
    std::uint32_t identifier = 0;
    if (TarnLoadConfigFromString(handle, text.data(), static_cast<std::uint32_t>(text.size()), 1,
                                 &identifier) != TARN_S_OK ||
        TarnStartCyclicOperation(handle, 1000, 0, 0) != TARN_S_OK) {
        return 0;
    }
    if (TarnRequestMasterState(handle, 8) == TARN_S_OK) {
        wait_for_state(handle, 8, kTowardsOp);
    }
    if (TarnRequestMasterState(handle, 1) == TARN_S_OK) {
        wait_for_state(handle, 1, kTowardsInit);
    }
    return 0;
}
