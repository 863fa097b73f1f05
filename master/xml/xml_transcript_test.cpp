// Golden transcripts of element events: each fixture under testdata/ has a .events file listing
// every event the parser raises for it, the values the getters read from every text, the parse
// result, the error events and what the parse logs. The same transcript must come out whichever
// way the document is cut into portions and in both the broadcast and the private mode.
//
// TARN_XML_UPDATE_GOLDEN=1 rewrites the .events files from the whole-document run.
#include "core/log/log_test_support.h"
#include "master/xml/xml_test_support.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string testdata_path(const std::string& name)
{
    return std::string(TARN_XML_TESTDATA_DIR) + "/" + name;
}

bool read_file(const std::string& path, std::string* contents)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    *contents = buffer.str();
    return true;
}

// Portion sizes: the whole document, or random sizes from 1 to max_portion.
std::vector<std::size_t> cut(std::size_t length, unsigned seed, std::size_t max_portion)
{
    std::vector<std::size_t> sizes;
    if (max_portion == 0) {
        sizes.push_back(length);
        return sizes;
    }
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> portion(1, max_portion);
    for (std::size_t done = 0; done < length;) {
        const std::size_t size = std::min(portion(random), length - done);
        sizes.push_back(size);
        done += size;
    }
    return sizes;
}

struct DocumentRun {
    std::string transcript;
    std::string failure; // a rule of the run that was broken, empty when none
};

// Feeds the document in the given portions (final flag 0, then an empty final portion, as a
// caller that ends the document does) and writes the transcript.
DocumentRun run_document(const std::string& document, const std::vector<std::size_t>& sizes,
                         bool private_mode)
{
    DocumentRun run;
    XmlHarness xml;
    if (TARN_FAILED(xml.start()) || TARN_FAILED(xml.record_raised_events()) ||
        TARN_FAILED(xml.create())) {
        run.failure = "set-up failed";
        return run;
    }
    XmlTranscript recorder;
    const TARN_RESULT hooked =
        private_mode ? recorder.use_private(xml.master) : recorder.hook(xml.master);
    if (TARN_FAILED(hooked)) {
        run.failure = "hooking the recorder failed";
        return run;
    }
    LogCapture log;
    TARN_RESULT first = TARN_S_OK;
    std::size_t offset = 0;
    auto feed = [&](std::string_view portion, bool final) {
        const TARN_RESULT result = xml.parse(portion, final);
        if (first == TARN_S_OK) {
            first = result;
        } else if (result != first && run.failure.empty()) {
            run.failure = "a portion after a failed or stopped one answered differently";
        }
    };
    for (const std::size_t size : sizes) {
        feed(std::string_view(document).substr(offset, size), false);
        offset += size;
    }
    feed(std::string_view(), true);

    run.transcript = recorder.lines;
    char line[96];
    std::snprintf(line, sizeof line, "result 0x%04" PRIX32 "\n", first);
    run.transcript += line;
    for (const TARN_EVENT& event : xml.raised) {
        std::snprintf(line, sizeof line,
                      "event 0x%08" PRIX32 " result=0x%04" PRIX32 " line=%" PRIu32
                      " column=%" PRIu32 "\n",
                      event.code, event.p1, event.p2, event.p3);
        run.transcript += line;
    }
    for (const LogCapture::Line& logged : log.lines()) {
        run.transcript +=
            std::string("log ") + tarn_log_level_name(logged.level) + " " + logged.text + "\n";
    }
    if (recorder.path_mismatches != 0) {
        run.failure = "a private handler was given a path other than the parser's";
    }
    if (!private_mode) {
        recorder.unhook(xml.master);
    }
    if (TARN_FAILED(xml.destroy())) {
        run.failure = "destroy failed";
    }
    return run;
}

class XmlTranscriptTest : public ::testing::TestWithParam<const char*> {};

TEST_P(XmlTranscriptTest, EveryCutAndModeGivesTheGoldenTranscript)
{
    const std::string name = GetParam();
    std::string document;
    ASSERT_TRUE(read_file(testdata_path(name + ".xml"), &document)) << name;
    const std::string golden_path = testdata_path(name + ".events");

    const DocumentRun whole = run_document(document, cut(document.size(), 0, 0), false);
    ASSERT_EQ(whole.failure, "");
    const char* update = std::getenv("TARN_XML_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(golden_path, std::ios::binary) << whole.transcript;
    }
    std::string golden;
    ASSERT_TRUE(read_file(golden_path, &golden)) << "missing " << golden_path;
    EXPECT_EQ(whole.transcript, golden);

    struct Cut {
        unsigned seed;
        std::size_t max_portion;
    };
    const Cut cuts[] = {{1, 1}, {1, 2}, {7, 3}, {11, 7}, {23, 16}, {42, 64}, {1234, 97}};
    for (const bool private_mode : {false, true}) {
        for (const Cut& c : cuts) {
            SCOPED_TRACE(testing::Message() << "private=" << private_mode << " seed=" << c.seed
                                            << " max portion=" << c.max_portion);
            const DocumentRun run =
                run_document(document, cut(document.size(), c.seed, c.max_portion), private_mode);
            EXPECT_EQ(run.failure, "");
            EXPECT_EQ(run.transcript, golden);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XmlTranscriptTest,
                         ::testing::Values("nesting", "attributes", "cdata", "comments",
                                           "whitespace", "entities", "numbers", "bad_mismatch",
                                           "bad_entity", "bad_attribute", "bad_junk",
                                           "bad_truncated", "bad_char"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

} // namespace
