// The strict whole-number form that every reader of the project's own texts
// shares: an optional sign and decimal digits, within a range.
#include "util/WholeNumber.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

TEST(WholeNumber, TakesASignAndDigitsOnlyWithinTheRange)
{
    // The accepted range is -5 to 65535: leading zeros pass ("0065535"), while blanks, a bare
    // sign, hex, exponents, values out of range and huge digit strings fail.
    struct Case {
        std::string text;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0},           {"600", true, 600},      {"+7", true, 7},          {"-5", true, -5},
        {"0065535", true, 65535}, {"", false, 0},          {" 1", false, 0},         {"1 ", false, 0},
        {"+", false, 0},          {"-", false, 0},         {"0x10", false, 0},       {"1e3", false, 0},
        {"65536", false, 0},      {"-6", false, 0},        {"99999999999999999999", false, 0},
        {std::string("1\0" "2", 3), false, 0},
    };
    for (const Case& c : cases) {
        long long v = -1;
        EXPECT_EQ(parseWholeNumber(c.text, -5, 65535, &v), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    long long v = 0;
    // LLONG_MIN is accepted even though its magnitude is one more than LLONG_MAX.
    EXPECT_TRUE(parseWholeNumber("-9223372036854775808", LLONG_MIN, LLONG_MAX, &v));
    EXPECT_EQ(v, LLONG_MIN);
    // A null C string is refused rather than read.
    EXPECT_FALSE(parseWholeNumber(static_cast<const char*>(nullptr), 0, 1, &v));
}

}  // namespace
