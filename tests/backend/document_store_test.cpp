/*
 * Exercises the document store on an in-memory database: ordered queries, masked and conditional
 * writes, atomic batches, change observers, path rules, and the limits on document size, folder
 * count, page size and query reads. Each fixture test starts with an empty database and a clock
 * that stands still, so commit times depend on the store alone. Limits are tested from both sides,
 * with something that just fits and something just over, followed by a look at what a refused
 * write left behind. The expected sizes are worked out by hand from the counting rules, and the
 * size limit test builds on those same sums.
 */
#include <gtest/gtest.h>

#include "backend/document_store.h"
#include "backend/sqlite_db.h"

using namespace lumro;
using namespace lumro::backend;

namespace {

// The store reads the time through a lambda that holds this, and it refers to db, so both nowUs
// and db have to be declared before it.
struct Store : ::testing::Test {
    std::int64_t nowUs = 1'700'000'000'000'000;
    Database db{":memory:"};
    DocumentStore store{db, [this] { return nowUs; }};

    // Keeps the order of the result, which is what the query tests compare.
    std::vector<std::string> ids(const std::vector<Document>& docs)
    {
        std::vector<std::string> out;
        for (const auto& d : docs) {
            out.push_back(lastSegment(d.path));
        }
        return out;
    }
};

} // namespace

TEST_F(Store, QueriesOrderByAFieldWithFirstAndLastLimits)
{
    // Inserted out of order; "c" lacks the field and is never part of the result.
    store.set("rooms/r/transcripts/a", toTypedFields(Value{{"timestamp", 30}}));
    store.set("rooms/r/transcripts/b", toTypedFields(Value{{"timestamp", 10}}));
    store.set("rooms/r/transcripts/c", toTypedFields(Value{{"other", 1}}));
    store.set("rooms/r/transcripts/d", toTypedFields(Value{{"timestamp", 20}}));
    store.set("rooms/r/transcripts/e", toTypedFields(Value{{"timestamp", 20}}));
    store.set("rooms/other/transcripts/x", toTypedFields(Value{{"timestamp", 1}}));

    struct Case {
        bool descending;
        std::optional<std::int64_t> limit;
        bool last;
        std::vector<std::string> expected;
    };
    // Ordered by timestamp the documents are b (10), d (20), e (20), a (30), ties going by id. A
    // last limit takes from the end but keeps that order: 2 gives e, a. Descending turns the ties
    // round as well, giving a, e, d. No limit returns the whole result, a limit of 0 nothing, and
    // one larger than the result is harmless.
    const Case cases[] = {
        {false, std::nullopt, false, {"b", "d", "e", "a"}},
        {false, 2, false, {"b", "d"}},
        {false, 2, true, {"e", "a"}},
        {false, 10, true, {"b", "d", "e", "a"}},
        {true, 3, false, {"a", "e", "d"}},
        {false, 0, false, {}},
    };
    for (const auto& c : cases) {
        Query q{"rooms/r/transcripts", {{{"timestamp"}, c.descending}}, c.limit, c.last};
        EXPECT_EQ(ids(store.runQuery(q)), c.expected);
    }
}

TEST_F(Store, MaskedWritesTouchOnlyTheirFieldsAndPreconditionsHold)
{
    store.set("users/u/preferences/p",
        toTypedFields(Value{{"keep", 1}, {"change", 2}, {"drop", 3}, {"nested", {{"a", 1}, {"b", 2}}}}));
    Write w;
    w.path = "users/u/preferences/p";
    w.fields = toTypedFields(Value{{"change", 20}, {"ignored", 5}, {"nested", {{"b", 22}}}});
    // The mask decides what changes. "change" is named and given, so it becomes 20; "drop" is
    // named but not given, so it is removed; "ignored" is given but not named, so it has no
    // effect. The path nested.b replaces b alone and leaves nested.a at 1.
    w.mask = std::vector<FieldPath>{{"change"}, {"drop"}, {"nested", "b"}};
    store.commit({w});
    EXPECT_EQ(fromTypedFields(store.get("users/u/preferences/p")->fields),
        Value::parse(R"({"keep": 1, "change": 20, "nested": {"a": 1, "b": 22}})"));

    Write create;
    create.path = "users/u/preferences/p";
    // False demands that the document is absent, and true that it is present. Left unset, as in
    // the write above, the flag asks for neither.
    create.mustExist = false;
    EXPECT_THROW(store.commit({create}), ServiceError);
    Write update;
    update.path = "users/u/preferences/missing";
    update.mustExist = true;
    EXPECT_THROW(store.commit({update}), ServiceError);
    EXPECT_FALSE(store.get("users/u/preferences/missing"));
}

TEST_F(Store, ABatchIsAllOrNothingAndObserversHearEachChangeInOrder)
{
    std::vector<std::string> heard;
    store.addObserver([&](const std::string& path) { heard.push_back(path); });
    store.set("c/one", toTypedFields(Value{{"n", 1}}));

    Write a;
    a.path = "c/two";
    Write clash;
    clash.path = "c/one";
    clash.mustExist = false;
    // The first write is valid by itself, but the second finds c/one already there, so the first
    // must be undone with it.
    EXPECT_THROW(store.commit({a, clash}), ServiceError);
    EXPECT_FALSE(store.get("c/two"));

    Write del;
    del.kind = Write::Kind::Delete;
    del.path = "c/one";
    store.commit({a, del});
    // The first entry comes from the set, the other two from the batch, a deletion being reported
    // like a write. Nothing is heard of the batch that failed.
    EXPECT_EQ(heard, (std::vector<std::string>{"c/one", "c/two", "c/one"}));

    // Times strictly increase even when the clock stands still, and a server time is the commit time.
    Write stamped;
    stamped.path = "c/three";
    stamped.serverTimeFields = {{"timestamp"}};
    Timestamp commitTime;
    const auto results = store.commit({stamped}, &commitTime);
    EXPECT_GT(commitTime, store.get("c/two")->updateTime);
    EXPECT_EQ(*findField(store.get("c/three")->fields, {"timestamp"}), typedTimestamp(commitTime));
    EXPECT_EQ(results[0].transformResults.at(0), typedTimestamp(commitTime));
}

TEST(DocumentPaths, SegmentsAreChecked)
{
    // A document path has an even number of segments, alternating collection and id; a collection
    // path has an odd number.
    for (const char* ok : {"users/u1", "users/u1/preferences/scenes", "lumro-music/row-00001"}) {
        EXPECT_NO_THROW(checkDocumentPath(ok)) << ok;
    }
    // Refused in turn: an empty path, one segment, three segments, an empty segment, a dot-dot
    // segment, an id wrapped in double underscores, and a leading slash, which makes the first
    // segment empty.
    for (const char* bad : {"", "users", "users/u1/sessions", "users//x", "users/../x", "users/__x__", "/users/u1"}) {
        EXPECT_THROW(checkDocumentPath(bad), InvalidArgument) << bad;
    }
    EXPECT_NO_THROW(checkCollectionPath("users/u1/sessions"));
    EXPECT_THROW(checkCollectionPath("users/u1"), InvalidArgument);
}

TEST(DocumentSize, CountsAsTheHostedDatabaseDoes)
{
    // "users/u/sessions/s": 6 + 2 + 9 + 2 + 16 = 35 for the name, 32 for the document.
    const std::string path = "users/u/sessions/s";
    struct Case {
        const char* fields;
        std::size_t size;
    };
    // A field costs its name plus 1 and then its value: text its UTF-8 bytes plus 1, a number 8,
    // true or null 1, and a list or map the sum of what it holds. The accented letter takes two
    // bytes, so its text counts 3. The list costs 8 for the number, 3 for "ab" and 3 for the map,
    // which with 2 for its name makes 83 in all.
    const Case cases[] = {
        {R"({})", 67},
        {R"({"a": "xyz"})", 67 + 2 + 4},
        {R"({"a": "\u00e9"})", 67 + 2 + 3},
        {R"({"n": 3, "d": 2.5, "b": true, "z": null})", 67 + 4 * 2 + 8 + 8 + 1 + 1},
        {R"({"l": [1, "ab", {"t": true}]})", 67 + 2 + 8 + 3 + (2 + 1)},
        {R"({"m": {"k": null, "kk": {"x": "y"}}})", 67 + 2 + (2 + 1) + (3 + (2 + 2))},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(documentSize(path, normalizeFields(toTypedFields(Value::parse(c.fields)))), c.size) << c.fields;
    }
    const Value typed = normalizeFields(Value::parse(R"({"t": {"timestampValue": "2026-01-01T00:00:00Z"},
        "g": {"geoPointValue": {"latitude": 1, "longitude": 2}}, "y": {"bytesValue": "AAECAw=="},
        "r": {"referenceValue": "projects/p/databases/(default)/documents/c/d"}})"));
    // A timestamp counts 8, a geo point 16 and bytes their decoded length with nothing added. A
    // reference counts like a document name: c/d is 2 + 2 + 16. The whole comes to 123.
    EXPECT_EQ(documentSize(path, typed), 67u + (2 + 8) + (2 + 16) + (2 + 4) + (2 + 2 + 2 + 16));
}

TEST_F(Store, DocumentsLargerThanTheLimitAreRefusedAndLeftAsTheyWere)
{
    const std::string path = "users/u/sessions/s";
    // 67 for an empty document, 2 for the field's name, 1 for the text's end.
    const std::size_t fits = kMaxDocumentBytes - 67 - 2 - 1;
    store.set(path, toTypedFields(Value{{"s", std::string(fits, 'x')}}));
    EXPECT_EQ(documentSize(path, store.get(path)->fields), kMaxDocumentBytes);

    // Caught by hand because the error code and the exact message are both checked.
    try {
        store.set(path, toTypedFields(Value{{"s", std::string(fits + 1, 'y')}}));
        ADD_FAILURE() << "a document one byte over the limit was stored";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), ErrorCode::InvalidArgument);
        EXPECT_STREQ(e.what(),
            "Document 'users/u/sessions/s' cannot be written because its size (1,048,577 bytes) "
            "exceeds the maximum allowed size of 1,048,576 bytes.");
    }
    // The first letter tells the two texts apart: x is the one stored before the refusal.
    EXPECT_EQ(fromTypedFields(store.get(path)->fields)["s"].get<std::string>()[0], 'x');

    // A masked update that adds to a full document is refused the same way, with its whole batch.
    Write small;
    small.path = "users/u/sessions/other";
    small.fields = toTypedFields(Value{{"n", 1}});
    Write grow;
    grow.path = path;
    // The new field adds 5 for its name and 2 for its text, 7 bytes over the limit. Its own size
    // is tiny, so the check has to look at the merged document.
    grow.fields = toTypedFields(Value{{"more", "a"}});
    grow.mask = std::vector<FieldPath>{{"more"}};
    EXPECT_THROW(store.commit({small, grow}), ServiceError);
    EXPECT_FALSE(store.get("users/u/sessions/other"));
    EXPECT_FALSE(store.get(path)->fields.contains("more"));
}

TEST_F(Store, EveryWriterMeetsTheUserFolderQuota)
{
    std::vector<Write> fill;
    for (std::size_t i = 0; i < kMaxDocumentsPerUserFolder; ++i) {
        Write w;
        w.path = "users/u/notes/n" + std::to_string(i);
        fill.push_back(std::move(w));
    }
    // Fills the folder to exactly its limit in one commit.
    store.commit(fill, nullptr, CommitBounds::none());
    const auto fresh = [](const std::string& path) {
        Write w;
        w.path = path;
        return w;
    };
    Write drop;
    drop.kind = Write::Kind::Delete;
    drop.path = "users/u/notes/n0";
    try {
        // The user's own document counts towards the folder it heads, so this would be one too
        // many even though it lies outside notes.
        store.set("users/u", toTypedFields(Value{{"uid", "u"}}));
        ADD_FAILURE() << "the folder's 10,001st document was made";
    } catch (const ServiceError& e) {
        EXPECT_EQ(e.code(), ErrorCode::ResourceExhausted);
    }
    EXPECT_FALSE(store.get("users/u"));
    store.set("users/u/notes/n1", toTypedFields(Value{{"kept", true}})); // a document that is there
    // The quota is judged on what the batch leaves behind: 10,000 less one plus one is still
    // 10,000.
    store.commit({drop, fresh("users/u/notes/new")});                    // one goes, one comes
    store.set("users/other", Value::object());                           // another folder is its own
    EXPECT_EQ(store.countFrom("users/u"), kMaxDocumentsPerUserFolder);
}

TEST_F(Store, PagesEndAtTheirByteBudgetAndHoldEveryDocumentOnce)
{
    // Five such texts use up the budget by themselves, and with the rest of each document they go
    // over it, so four is the most that fits.
    const std::string text(kMaxPageBytes / 5, 'x');
    const auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            // Numbering goes on from the current count and starts at 10, giving d10 to d21. With
            // two digits throughout, text order equals the order of creation, and the sorting
            // check below holds.
            store.set("c/d" + std::to_string(10 + store.countIn("c")), toTypedFields(Value{{"s", text}}));
        }
    };
    add(6);
    // A query whose result is over the budget throws; it is not cut short the way a page is.
    EXPECT_THROW((void)store.runQuery(Query{"c", {{{"s"}, false}}, 5, false}), InvalidArgument);
    EXPECT_EQ(store.runQuery(Query{"c", {{{"s"}, false}}, 4, false}).size(), 4u);
    add(6);
    std::vector<std::string> seen;
    std::string after;
    // Twelve documents, four to a page, need three rounds. The bound of 12 keeps the loop finite
    // should the more flag never clear.
    for (int pages = 0; pages < 12; ++pages) {
        const auto page = store.listPage("c", after, kMaxPageSize);
        ASSERT_EQ(page.documents.size(), 4u) << "four of a fifth of the budget each fit, a fifth not";
        for (const auto& d : page.documents) {
            seen.push_back(lastSegment(d.path));
        }
        // The last path of one page is where the next begins, exclusive, so no document is seen
        // twice.
        after = page.documents.back().path;
        if (!page.more) {
            break;
        }
    }
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Stored as \u0001 each: six times its size.
    store.set("h/huge", toTypedFields(Value{{"s", std::string(kMaxPageBytes / 5, '\x01')}}));
    store.set("h/small", toTypedFields(Value{{"s", "x"}}));
    // The first document takes six fifths of the budget in stored form and still comes back, since
    // a page without it could never move past it. The small one is left for the next page.
    EXPECT_EQ(store.listPage("h", "", kMaxPageSize).documents.size(), 1u) << "a page holds one document however large";
    EXPECT_EQ(ids(store.runQuery(Query{"h", {{{"s"}, false}}, 1, false})), std::vector<std::string>{"huge"})
        << "and so does a result";
}

TEST_F(Store, QueriesReadABoundedShareOfTheirCollection)
{
    // Each document of an eighth of the budget in bytes, a sixteenth in characters.
    std::string text;
    // Each letter is two bytes, so counting characters instead of bytes would put nine documents
    // at 9/16 of the budget and let them through.
    for (std::size_t i = 0; i < kMaxQueryScanBytes / 16; ++i) {
        text += "\xc3\xa9";
    }
    const auto add = [&](int n) {
        for (int i = 0; i < n; ++i) {
            store.set("c/d" + std::to_string(store.countIn("c")), toTypedFields(Value{{"s", text}, {"n", i}}));
        }
    };
    const std::vector<Query> queries{
        {"c", {{{"n"}, false}}, 1, false},
        {"c", {{{"q\""}, false}}, 1, false}, // a name SQLite's paths cannot hold: every document parsed
        {"c", {}, 1, false},
    };
    // Seven eighths of the budget: each kind of query may still run.
    add(7);
    for (const auto& q : queries) {
        EXPECT_NO_THROW((void)store.runQuery(q)) << q.orderBy.size();
    }
    // Nine eighths now. The limit of 1 does not help, because the bound applies to what is read
    // and not to what is returned.
    add(2);
    for (const auto& q : queries) {
        EXPECT_THROW((void)store.runQuery(q), InvalidArgument) << q.orderBy.size();
    }
}
