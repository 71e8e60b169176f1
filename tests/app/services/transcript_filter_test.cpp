/*
 * Feeds raw transcript text through removeNonSpeech and compares the whole result, covering
 * bracketed tags, unmatched brackets and whitespace.
 */
#include <gtest/gtest.h>

#include "app/services/transcript_filter.h"

using lumro::TranscriptFilter;

struct FilterCase {
    const char* in;
    const char* out;
};

class RemoveNonSpeech : public ::testing::TestWithParam<FilterCase> {};

TEST_P(RemoveNonSpeech, Cleans)
{
    EXPECT_EQ(TranscriptFilter::removeNonSpeech(QString::fromUtf8(GetParam().in)), QString::fromUtf8(GetParam().out));
}

// A tag ends at the first closing bracket and leaves a gap: "a [[inner] rest] b" loses "[[inner]"
// and keeps "rest]", and "a[x]b" becomes "a b".
INSTANTIATE_TEST_SUITE_P(Cases, RemoveNonSpeech,
    ::testing::Values(FilterCase{"[BLANK_AUDIO]", ""}, FilterCase{"  (music)  ", ""},
        FilterCase{"we  [music]   enter (laughs) the cave", "we enter the cave"}, FilterCase{"a[x]b", "a b"},
        FilterCase{"a [[inner] rest] b", "a rest] b"}, FilterCase{"open [never closed", "open [never closed"},
        FilterCase{"close] only", "close] only"}, FilterCase{"open (never", "open (never"},
        FilterCase{"tab\tand\nnewline", "tab and newline"}, FilterCase{"(a)(b)", ""},
        FilterCase{"héllo [x] wörld", "héllo wörld"}));
