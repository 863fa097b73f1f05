// What the tests of our command-line programs share: one case of a command line, and the check of
// what the program said on each of its two streams. Help and version go to standard output, a
// complaint goes to standard error and names what is wrong; the other stream stays empty.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarn::testing {

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string on_output; // a text standard output holds ("": it stays empty)
    std::string on_errors; // likewise for standard error
};

inline void PrintTo(const CommandLineCase& test, std::ostream* out)
{
    *out << test.name;
}

inline std::string command_line_case_name(const ::testing::TestParamInfo<CommandLineCase>& info)
{
    return info.param.name;
}

// The arguments quoted for /bin/sh, each with a blank in front.
inline std::string shell_words(const std::vector<std::string>& arguments)
{
    std::string words;
    for (const std::string& argument : arguments) {
        words += " '";
        for (char c : argument) {
            words += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        words += "'";
    }
    return words;
}

inline void expect_streams(const CommandLineCase& test, const std::string& output,
                           const std::string& errors)
{
    for (const auto& [stream, text, expected] :
         {std::tuple{"standard output", output, test.on_output},
          std::tuple{"standard error", errors, test.on_errors}}) {
        if (expected.empty()) {
            EXPECT_EQ(text, "") << "on " << stream;
        } else {
            EXPECT_NE(text.find(expected), std::string::npos)
                << "on " << stream << ", missing: " << expected << "\n"
                << text;
        }
    }
}

} // namespace tarn::testing
