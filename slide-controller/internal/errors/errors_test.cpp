/*
 * Tests the error values (wrapping, identity matching, the error table and its HTTP texts) and the
 * two text helpers Quote and ToValidUTF8, each with literal inputs and the exact output expected.
 */
#include "internal/errors/errors.h"

#include <gtest/gtest.h>

#include "internal/errors/quote.h"

namespace kesh::errors {
namespace {

// Each Wrapf level prefixes its context with ": ", and Is only searches downward: the outer error
// matches everything it wraps, but a wrapped error never matches its wrapper.
TEST(ErrorsTest, WrappingKeepsTextsAndMatchesThroughTheChain) {
    const Error base = New("boom");
    const Error once = Wrapf("reading deck", base);
    const Error twice = Wrapf("opening", once);
    EXPECT_EQ(twice.message(), "opening: reading deck: boom");
    EXPECT_TRUE(Is(twice, base));
    EXPECT_TRUE(Is(twice, once));
    EXPECT_FALSE(Is(base, twice));

    // With the ":" separator no blank follows the colon, and both joined errors stay matchable:
    // the sentinel and the second wrapped error.
    const Error joined = Join(ErrPortAlreadyBound, New("bind: address in use"), ":");
    EXPECT_EQ(joined.message(), "port is already bound:bind: address in use");
    EXPECT_TRUE(Is(joined, ErrPortAlreadyBound));
    EXPECT_TRUE(Is(joined, joined.wrapped()[1]));

    // Absent errors neither match nor get matched. Wrapf with an absent error keeps only the
    // context text, and Wrap drops the absent entry, so one of its two errors remains.
    EXPECT_FALSE(Is(Error{}, ErrUnknown));
    EXPECT_FALSE(Is(base, Error{}));
    EXPECT_EQ(Wrapf("no cause", Error{}).message(), "no cause");
    EXPECT_TRUE(Wrap("x", {Error{}, base}).wrapped().size() == 1);
}

// Each case is checked twice: Lookup's row, and ToHTTPError's body, which must carry the same
// code.
TEST(ErrorsTest, TableLookupAndHttpTexts) {
    struct Case {
        const char* name;
        Error err;
        std::string_view code;
        int status;
        int exit;
        bool found;
        std::string message;
    };
    // Cases to note: an error wrapping two sentinels takes the row found first; the deadline and
    // cancel sentinels give CodeUnknown yet status 408 and found; an error with the same text as a
    // sentinel does not match it, because matching is by identity; an unrelated error's own text
    // never reaches the body.
    const Case cases[] = {
        {"no error", Error{}, "OK", 200, 0, true, "success"},
        {"first matching row wins", Wrap("both", {ErrIsDirectory, ErrFileNotFound}), "CodeFileNotFound", 404, 4, true,
         "file not found"},
        {"wrapped two deep", Wrapf("outer", Wrapf("inner", ErrPptNotInstalled)), "CodePptNotInstalled", 503, 8, true,
         "powerpoint is not installed"},
        {"double wrap matches its second error", Join(New("listen"), ErrPortInvalid), "CodePortInvalid", 400, 3, true,
         "port is invalid"},
        {"deadline", ErrDeadlineExceeded, "CodeUnknown", 408, 1, true, "context deadline exceeded"},
        {"cancelled", Wrapf("request", ErrCanceled), "CodeUnknown", 408, 1, true, "context canceled"},
        {"unrelated error never shows its own text", New("secret detail"), "CodeUnknown", 500, 1, false,
         "unknown error"},
        {"same text is not the sentinel", New("file not found"), "CodeUnknown", 500, 1, false, "unknown error"},
        {"no next slide", ErrNoNextSlide, "CodeNoNextSlide", 204, 1, true, "no next slide available"},
        {"already open", ErrPresentationAlreadyOpen, "CodePresentationAlreadyOpen", 409, 1, true,
         "presentation is already open"},
    };
    for (const Case& c : cases) {
        // Labels any failure below with the case's name.
        SCOPED_TRACE(c.name);
        const TableEntry row = Lookup(c.err);
        EXPECT_EQ(row.code, c.code);
        EXPECT_EQ(row.httpStatus, c.status);
        EXPECT_EQ(row.exitCode, c.exit);
        EXPECT_EQ(row.found, c.found);
        const HTTPError body = ToHTTPError(c.err);
        EXPECT_EQ(body.code, c.code);
        EXPECT_EQ(body.message, c.message);
    }
}

// The expectations are raw strings, so every backslash in them is a literal character of the
// output. The NUL case needs an explicit length of 5, or the view would end at the NUL.
TEST(ErrorsTest, QuoteWritesValuesWithBackslashEscapes) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", R"("plain")"},
        {"a b", R"("a b")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tnl\ncr\r\a\b\f\v", R"("tab\tnl\ncr\r\a\b\f\v")"},
        {std::string_view("nul\0x", 5), R"("nul\x00x")"},
        {"del\x7f", R"("del\x7f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // printable non-ASCII stays
        {"bad\xff\xc3", R"("bad\xff\xc3")"},    // invalid UTF-8, including a cut sequence
        {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
        {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
        {"\xc2\x85", R"("\u0085")"},
        {"", R"("")"},
    };
    // The failure note prints the input quoted, so unprintable bytes stay visible.
    for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << "input " << Quote(in);
}

TEST(ErrorsTest, ToValidUTF8ReplacesOnlyInvalidBytes) {
    EXPECT_EQ(ToValidUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
    // The literal is split because a hex escape takes every following hex digit, and "b" is one.
    // The cut sequence "\xe2\x82" gives two replacements, one for each byte.
    EXPECT_EQ(ToValidUTF8("a\xff"
                          "b\xe2\x82"),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace kesh::errors
