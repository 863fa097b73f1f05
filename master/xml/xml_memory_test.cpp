// The XML parser module on a small global pool: Expat's memory and the level arrays come from the
// pool, and a text that outgrows the memory abandons the document without an error event. A
// program of its own, because the pool is set up once per process.
#include "core/memory/heap.h"
#include "master/xml/xml_test_support.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(XmlOnPool, TextThatOutgrowsTheMemoryAbandonsTheDocument)
{
    ASSERT_EQ(memory_pool_init(std::size_t{16} << 20), TARN_S_OK);
    {
        XmlHarness xml;
        ASSERT_EQ(xml.start(), TARN_S_OK);
        ASSERT_EQ(xml.record_raised_events(), TARN_S_OK);
        TARN_MEMORY_STATS before{};
        ASSERT_EQ(memory_pool_get_stats(&before), TARN_S_OK);

        // A document parses normally with everything on the pool.
        ASSERT_EQ(xml.create(), TARN_S_OK);
        EXPECT_EQ(xml.parse("<EtherCATConfig><Config><Slave><Info><Name>a</Name></Info></Slave>"
                            "</Config></EtherCATConfig>",
                            true),
                  TARN_S_OK);
        ASSERT_EQ(xml.destroy(), TARN_S_OK);

        ASSERT_EQ(xml.create(), TARN_S_OK);
        XmlTranscript transcript;
        ASSERT_EQ(transcript.hook(xml.master), TARN_S_OK);
        ASSERT_EQ(xml.parse("<EtherCATConfig><Name>"), TARN_S_OK);
        const std::string portion(65536, 'x');
        TARN_RESULT result = TARN_S_OK;
        int portions = 0;
        while (result == TARN_S_OK && portions < 1024) {
            result = xml.parse(portion);
            ++portions;
        }
        EXPECT_EQ(result, TARN_E_XML_CONTENT);
        EXPECT_LT(portions, 1024);
        // Only the error flag: no event, and nothing after the failure is delivered.
        EXPECT_TRUE(xml.raised.empty());
        EXPECT_EQ(xml.parse("</Name><Next>1</Next></EtherCATConfig>", true), TARN_E_XML_CONTENT);
        EXPECT_EQ(transcript.lines, "start EtherCATConfig\nstart EtherCATConfig/Name\n");
        transcript.unhook(xml.master);
        ASSERT_EQ(xml.destroy(), TARN_S_OK);

        // Destroying the parser gave back everything it took from the pool.
        TARN_MEMORY_STATS after{};
        ASSERT_EQ(memory_pool_get_stats(&after), TARN_S_OK);
        EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    }
    EXPECT_EQ(memory_pool_release(), TARN_S_OK);
}

TEST(XmlOnPool, MasterEnvironmentDestroyedWithOpenParserGivesBackItsMemory)
{
    ASSERT_EQ(memory_pool_init(std::size_t{16} << 20), TARN_S_OK);
    TARN_MEMORY_STATS before{};
    ASSERT_EQ(memory_pool_get_stats(&before), TARN_S_OK);
    {
        XmlHarness xml;
        ASSERT_EQ(xml.start(), TARN_S_OK);
        ASSERT_EQ(xml.create(), TARN_S_OK);
        // Deep enough that the level arrays have grown beyond their first size.
        std::string open;
        for (int i = 0; i < 25; ++i) {
            open += "<L>";
        }
        ASSERT_EQ(xml.parse("<EtherCATConfig>" + open), TARN_S_OK);
        ASSERT_NE(xml.parser(), nullptr);

        // The environment goes away without SVC_XML_PARSER_DESTROY.
        EXPECT_EQ(xml.harness.destroy_master(xml.master), TARN_S_OK);
        xml.master = nullptr;
    }
    TARN_MEMORY_STATS after{};
    ASSERT_EQ(memory_pool_get_stats(&after), TARN_S_OK);
    EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    EXPECT_EQ(memory_pool_release(), TARN_S_OK);
}

} // namespace
