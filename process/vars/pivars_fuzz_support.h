// What the fuzzers of the ENI readers above the process image share: one harness of the test
// stand-ins per fuzzer, started at its first input with the fuzzer's modules, and the run of one
// input on it: a master made and opened, the document parsed, the configuration loaded when it
// parsed and unloaded, the fuzzer's check of what the unload left, the master freed. A harness
// that does not start and a master that cannot be made abort the fuzzer.
#pragma once

#include "process/vars/pivars_test_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pivars_fuzz {

// "a/b/c" with the value as <a><b><c>value</c></b></a>.
inline std::string nested(std::string_view path, std::string_view value)
{
    const std::size_t slash = path.find('/');
    const std::string_view head = path.substr(0, slash);
    const std::string inner = slash == std::string_view::npos
                                  ? std::string(value)
                                  : nested(path.substr(slash + 1), value);
    return "<" + std::string(head) + ">" + inner + "</" + std::string(head) + ">";
}

// The document parsed in portions of the given size (0: whole) and its configuration's life;
// prepare(master) runs once the master is open (it stands in for what the modules use there and
// aborts when it cannot), check(master) after the unload, and aborts where the unload left
// something behind.
template <std::size_t Count, typename Prepare, typename Check>
void run_document(const TARN_MODULE_LIST_ENTRY (&modules)[Count], std::string_view document,
                  std::size_t portion, Prepare prepare, Check check)
{
    static PiHarness* harness = [&modules] {
        auto* made = new PiHarness;
        if (made->start(modules, Count) != TARN_S_OK) {
            std::abort();
        }
        return made;
    }();
    TARN_ENV* master = nullptr;
    if (harness->create_master(&master) != TARN_S_OK || harness->open(master) != TARN_S_OK) {
        std::abort();
    }
    prepare(master);
    if (TARN_SUCCEEDED(harness->parse(master, document, portion))) {
        harness->config_load(master);
    }
    harness->config_unload(master);
    check(master);
    harness->destroy_master(master);
    harness->clear_events();
}

template <std::size_t Count, typename Check>
void run_document(const TARN_MODULE_LIST_ENTRY (&modules)[Count], std::string_view document,
                  std::size_t portion, Check check)
{
    run_document(
        modules, document, portion, [](TARN_ENV*) {}, check);
}

template <std::size_t Count>
void run_document(const TARN_MODULE_LIST_ENTRY (&modules)[Count], std::string_view document,
                  std::size_t portion)
{
    run_document(
        modules, document, portion, [](TARN_ENV*) {}, [](TARN_ENV*) {});
}

} // namespace pivars_fuzz
