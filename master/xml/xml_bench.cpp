// XML throughput on a large generated ENI: Expat alone with empty handlers against the XML parser
// module (paths, text collection and the element events), both fed in 64 KiB portions and both
// with Expat's memory from the global pool.
//
//   build/<preset>/benchmarks/xml_bench
#include "core/memory/heap.h"
#include "master/xml/xml_test_support.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <expat.h>
#include <string>

namespace {

// A portion boundary takes no account of the markup, so a tag or a text may be split between two
// calls and the parser has to carry its state across. The value must also fit the int length that
// XML_Parse takes.
constexpr std::size_t kPortion = 65536;
constexpr int kSlaves = 1000;

// An ENI of kSlaves slaves, each with its identity, mailbox init commands and four PDOs of eight
// entries.
const std::string& generated_eni()
{
    // Built on the first call only and then shared. Both benchmarks fetch it before their timed
    // loop, so generating the text is not measured.
    static const std::string eni = [] {
        std::string s;
        s.reserve(32 << 20);
        // Each formatted piece must fit in 511 characters, since snprintf cuts off the rest and a
        // lost end tag would leave the document malformed. The longest piece, the InitCmd, takes
        // roughly 340.
        char line[512];
        s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EtherCATConfig Version=\"1.3\">\n"
             "  <Config>\n    <Master>\n      <Info><Name>Master</Name>"
             "<Destination>FFFFFFFFFFFF</Destination><Source>000000000000</Source>"
             "<EtherType>A488</EtherType></Info>\n    </Master>\n";
        for (int slave = 0; slave < kSlaves; ++slave) {
            // The mask keeps the negated position in 16 bits: slave 0 gives 0x0000, slave 1 gives
            // 0xFFFF and slave 999 gives 0xFC19. PhysAddr runs from 1001 to 2000.
            std::snprintf(line, sizeof line,
                          "    <Slave>\n      <Info>\n        <Name><![CDATA[Term %d (EL7031)]]>"
                          "</Name>\n        <PhysAddr>%d</PhysAddr>\n        <AutoIncAddr>#x%04X"
                          "</AutoIncAddr>\n",
                          slave, 1001 + slave, (0x10000 - slave) & 0xFFFF);
            s += line;
            s += "        <VendorId>2</VendorId>\n        <ProductCode>#x1b773052</ProductCode>\n"
                 "        <RevisionNo>#x00120000</RevisionNo>\n      </Info>\n"
                 "      <ProcessData>\n        <Send><BitStart>0</BitStart>"
                 "<BitLength>64</BitLength></Send>\n";
            for (int pdo = 0; pdo < 4; ++pdo) {
                // PDOs 0 and 1 become RxPdo 0x1600 and 0x1601 on Sm 2; PDOs 2 and 3 become TxPdo
                // 0x1A02 and 0x1A03 on Sm 3. The end tag below is chosen by the same flag and must
                // agree with the start tag.
                const bool tx = pdo >= 2;
                std::snprintf(line, sizeof line,
                              "        <%s Fixed=\"true\" Sm=\"%d\">\n          <Index>#x%04X"
                              "</Index>\n          <Name>Channel %d</Name>\n",
                              tx ? "TxPdo" : "RxPdo", tx ? 3 : 2, (tx ? 0x1A00 : 0x1600) + pdo,
                              pdo);
                s += line;
                for (int entry = 0; entry < 8; ++entry) {
                    // The eight entries of a PDO share one index and differ in SubIndex, 1 to 8;
                    // the index steps by 0x10 per PDO, from 0x7000 to 0x7030.
                    std::snprintf(line, sizeof line,
                                  "          <Entry>\n            <Index>#x%04X</Index>\n"
                                  "            <SubIndex>%d</SubIndex>\n            <BitLen>16"
                                  "</BitLen>\n            <Name>Value %d</Name>\n"
                                  "            <DataType>UINT</DataType>\n          </Entry>\n",
                                  0x7000 + pdo * 0x10, entry + 1, entry);
                    s += line;
                }
                s += tx ? "        </TxPdo>\n" : "        </RxPdo>\n";
            }
            s += "      </ProcessData>\n      <Mailbox DataLinkLayer=\"true\">\n"
                 "        <Send><Start>4096</Start><Length>128</Length></Send>\n"
                 "        <Recv><Start>4224</Start><Length>128</Length></Recv>\n"
                 "        <CoE>\n          <InitCmds>\n";
            for (int cmd = 0; cmd < 4; ++cmd) {
                // The last index digit alternates, giving 1c12, 1c13, 1c12, 1c13 for commands 0 to
                // 3, while Data counts from 00 to 03.
                std::snprintf(line, sizeof line,
                              "            <InitCmd CompleteAccess=\"false\">\n"
                              "              <Transition>PS</Transition>\n"
                              "              <Comment><![CDATA[download pdo %d]]></Comment>\n"
                              "              <Timeout>0</Timeout>\n"
                              "              <Ccs>1</Ccs>\n              <Index>#x1c1%d</Index>\n"
                              "              <SubIndex>0</SubIndex>\n"
                              "              <Data>0%d</Data>\n            </InitCmd>\n",
                              cmd, 2 + cmd % 2, cmd);
                s += line;
            }
            s += "          </InitCmds>\n        </CoE>\n      </Mailbox>\n    </Slave>\n";
        }
        s += "  </Config>\n</EtherCATConfig>\n";
        return s;
    }();
    return eni;
}

// The global pool is set up once, as the library does at start.
void ensure_pool()
{
    // 256 MiB. The static initialiser makes repeated calls harmless, so every benchmark can call
    // this first, whichever of them the command line selects.
    static const TARN_RESULT result = memory_pool_init(std::size_t{1} << 28);
    (void)result;
}

// With empty bodies, what remains is Expat's own parsing plus the cost of the callbacks. XMLCALL
// has to stay, as it fixes the calling convention Expat expects.
void XMLCALL empty_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL empty_end(void*, const XML_Char*) {}
void XMLCALL empty_text(void*, const XML_Char*, int) {}
void XMLCALL empty_cdata(void*) {}

void BM_ExpatEmptyHandlers(benchmark::State& state)
{
    ensure_pool();
    const std::string& eni = generated_eni();
    // Expat reads these by position: allocate, reallocate, free. The pool must already be set up,
    // because creating the parser allocates from it.
    XML_Memory_Handling_Suite memory{memory_alloc, memory_realloc, memory_free};
    for (auto _ : state) {
        // Creation and release lie inside the timed loop, as in the module benchmark. No namespace
        // separator is given, so Expat reports names with their prefixes as written.
        XML_Parser parser = XML_ParserCreate_MM(nullptr, &memory, nullptr);
        XML_SetElementHandler(parser, empty_start, empty_end);
        XML_SetCharacterDataHandler(parser, empty_text);
        XML_SetCdataSectionHandler(parser, empty_cdata, empty_cdata);
        for (std::size_t offset = 0; offset < eni.size(); offset += kPortion) {
            // The last portion is whatever remains: 150000 bytes would go in as 65536, 65536 and
            // 18928.
            const std::size_t size = std::min(kPortion, eni.size() - offset);
            if (XML_Parse(parser, eni.data() + offset, static_cast<int>(size), XML_FALSE) !=
                XML_STATUS_OK) {
                state.SkipWithError("Expat failed");
            }
        }
        XML_ParserFree(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * eni.size()));
    state.counters["document_bytes"] = static_cast<double>(eni.size());
}
BENCHMARK(BM_ExpatEmptyHandlers)->Unit(benchmark::kMillisecond);

// A reader as the ENI modules write them: at every event it asks whether the path is one of its
// own, and reads a number from its texts.
struct Reader {
    std::uint64_t sum = 0;
    static TARN_RESULT on_event(TARN_ENV* env, void*)
    {
        std::uint8_t flag = 0;
        // The answer is left unused, since only the cost of the path test matters here; returning
        // success lets the parse go on.
        service_call_upward(env, SVC_XML_PATH_IS,
                            "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds", &flag);
        return TARN_S_OK;
    }
    static TARN_RESULT on_text(TARN_ENV* env, void* context)
    {
        // Starting from 0 means the number is read only when the path test has set the flag.
        std::uint8_t flag = 0;
        service_call_upward(env, SVC_XML_PATH_IS, "Entry/Index", &flag);
        if (flag != 0) {
            std::uint32_t value = 0;
            service_call_upward(env, SVC_XML_GET_UINT32, &value);
            // Needs 64 bits: if every Entry/Index text is read as its hexadecimal number, one
            // document adds 918272000, and a 32-bit sum would wrap in the fifth iteration.
            static_cast<Reader*>(context)->sum += value;
        }
        return TARN_S_OK;
    }
};

// Shared body of both module benchmarks, so their difference is the cost of the handlers and the
// services they call.
void run_module(benchmark::State& state, bool with_reader)
{
    ensure_pool();
    const std::string& eni = generated_eni();
    XmlHarness xml;
    if (TARN_FAILED(xml.start())) {
        state.SkipWithError("set-up failed");
        return;
    }
    Reader reader;
    if (with_reader) {
        // Registered once, before the loop, on the environment rather than on a parser, so the
        // handlers serve the parsers of all iterations and the sum keeps growing across them.
        env_register_handler(xml.master, SVC_XML_EVT_ELEMENT_START, Reader::on_event, &reader,
                             TARN_PRIORITY_NORMAL);
        env_register_handler(xml.master, SVC_XML_EVT_ELEMENT_END, Reader::on_event, &reader,
                             TARN_PRIORITY_NORMAL);
        env_register_handler(xml.master, SVC_XML_EVT_ELEMENT_TEXT, Reader::on_text, &reader,
                             TARN_PRIORITY_NORMAL);
    }
    for (auto _ : state) {
        if (TARN_FAILED(xml.create())) {
            state.SkipWithError("create failed");
            break;
        }
        for (std::size_t offset = 0; offset < eni.size(); offset += kPortion) {
            const std::size_t size = std::min(kPortion, eni.size() - offset);
            if (xml.parse(std::string_view(eni).substr(offset, size)) != TARN_S_OK) {
                state.SkipWithError("parse failed");
            }
        }
        // An environment owns at most one parser, so this one has to go before the next iteration
        // creates its own.
        xml.destroy();
    }
    // Makes the sum count as used, so the compiler cannot drop the work that produces it.
    benchmark::DoNotOptimize(reader.sum);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * eni.size()));
}

void BM_XmlModuleNoReaders(benchmark::State& state)
{
    run_module(state, false);
}
BENCHMARK(BM_XmlModuleNoReaders)->Unit(benchmark::kMillisecond);

void BM_XmlModuleWithReader(benchmark::State& state)
{
    run_module(state, true);
}
BENCHMARK(BM_XmlModuleWithReader)->Unit(benchmark::kMillisecond);

} // namespace
