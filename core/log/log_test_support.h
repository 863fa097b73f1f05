// Test support: the log sink captured while an object of LogCapture lives, at the level the test
// chooses (debug by default, so that nothing is lost), and given back to standard error and the
// level it had afterwards.
#pragma once

#include "core/log/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
    struct Line {
        TarnLogLevel level;
        std::string text;
    };

    explicit LogCapture(TarnLogLevel level = TARN_LOG_DEBUG) : saved_level_(tarn_log_level())
    {
        tarn_log_set_level(level);
        tarn_log_set_writer(&LogCapture::write, this);
    }
    ~LogCapture()
    {
        tarn_log_set_writer(nullptr, nullptr);
        tarn_log_set_level(saved_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const
    {
        const std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    // Every line with its line end, as standard error would have shown it without the prefix.
    std::string text() const
    {
        std::string all;
        for (const Line& line : lines()) {
            all += line.text + "\n";
        }
        return all;
    }
    // The lines of one level that contain every one of the words.
    std::size_t count(TarnLogLevel level, std::initializer_list<const char*> words) const
    {
        const std::vector<Line> all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Line& l) {
            return l.level == level && std::all_of(words.begin(), words.end(), [&](const char* w) {
                       return l.text.find(w) != std::string::npos;
                   });
        }));
    }
    void clear()
    {
        const std::lock_guard<std::mutex> guard(lock_);
        lines_.clear();
    }

private:
    static void write(void* context, TarnLogLevel level, const char* text, std::size_t length)
    {
        auto* self = static_cast<LogCapture*>(context);
        const std::lock_guard<std::mutex> guard(self->lock_);
        self->lines_.push_back(Line{level, std::string(text, length)});
    }

    TarnLogLevel saved_level_;
    mutable std::mutex lock_;
    std::vector<Line> lines_;
};
