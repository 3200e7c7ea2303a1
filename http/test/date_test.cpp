#include "http/protocol/date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "http/protocol/response_writer.h"

namespace {

std::string format(std::time_t when) {
    char text[http::kImfDateSize];
    http::formatImfDate(when, text);
    return {text, sizeof text};
}

// The Date value of a plain response that `writer` writes at `now`.
std::string dateOfResponse(std::time_t now, http::ResponseWriter& writer) {
    http::TextBuffer out;
    writer.reset({}, false, false, out, now);
    writer.writeHeader(200);
    writer.finish(http::ConnectionLine::none);
    const std::size_t at = out.view().find("\r\nDate: ");
    return at == std::string::npos ? std::string()
                                   : std::string(out.view().substr(at + 8, http::kImfDateSize));
}

std::string dateOfResponse(std::time_t now) {
    http::ResponseWriter writer;
    return dateOfResponse(now, writer);
}

TEST(ImfDate, KnownInstants) {
    struct Case {
        std::time_t when;
        const char* text;
    };
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {784'111'777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951'782'400, "Tue, 29 Feb 2000 00:00:00 GMT"},  // leap day of a 400-year leap year
        {951'868'800, "Wed, 01 Mar 2000 00:00:00 GMT"},
        {1'709'164'800, "Thu, 29 Feb 2024 00:00:00 GMT"},
        {978'307'199, "Sun, 31 Dec 2000 23:59:59 GMT"},
        {978'307'200, "Mon, 01 Jan 2001 00:00:00 GMT"},
        {1'704'067'199, "Sun, 31 Dec 2023 23:59:59 GMT"},
        {2'147'483'647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2'147'483'648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4'107'542'400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
        {253'402'300'799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-2'208'988'800, "Mon, 01 Jan 1900 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format(c.when), c.text) << c.when;
    }
}

// Every field agrees with the C library's UTC breakdown across four centuries, which reaches all
// weekdays, month lengths and leap rules.
TEST(ImfDate, AgreesWithGmtime) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t first = -2'208'988'800;     // 1900
    const std::time_t last = 10'413'792'000;      // 2300
    const std::time_t step = 86'400 * 3 + 3'607;  // drifts through the hours of the day
    for (std::time_t when = first; when < last; when += step) {
        std::tm tm{};
        ASSERT_NE(gmtime_r(&when, &tm), nullptr);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                      kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        ASSERT_EQ(format(when), expected) << when;
    }
}

// Restores TZ however the test ends.
class FarTimeZone : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            saved_ = tz;
            hadTz_ = true;
        }
        // Fourteen hours east of UTC; a POSIX rule, so no zone database is needed.
        setenv("TZ", "XYZ-14", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::string saved_;
    bool hadTz_ = false;
};

TEST_F(FarTimeZone, DatesStayInUtc) {
    // The zone is in effect: local time is a different day from UTC at this instant.
    const std::time_t noon = 43'200;
    std::tm local{};
    ASSERT_NE(localtime_r(&noon, &local), nullptr);
    ASSERT_EQ(local.tm_mday, 2);

    EXPECT_EQ(format(noon), "Thu, 01 Jan 1970 12:00:00 GMT");

    // The Date line of a response written now, in this zone.
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(dateOfResponse(now), format(now));
}

TEST(ResponseDate, IsTheSecondGivenInTheFixedShape) {
    const std::string text = dateOfResponse(std::time(nullptr));
    ASSERT_EQ(text.size(), 29u);
    EXPECT_EQ(text.substr(3, 2), ", ");
    EXPECT_EQ(text.substr(25), " GMT");
    EXPECT_EQ(text[19], ':');
    EXPECT_EQ(text[22], ':');
}

TEST(ResponseDate, FollowsTheTimeTheLoopGives) {
    // One writer over several responses, as a loop uses it: each head shows the second it was
    // written in, also when a head of the same shape was written a second before.
    http::ResponseWriter writer;
    for (const std::time_t when : {784'111'777, 784'111'777, 784'111'778, 0, 784'111'778}) {
        EXPECT_EQ(dateOfResponse(when, writer), format(when)) << when;
    }
}

}  // namespace
