// The row-list template's update rules, on a list of keyed pills: what the views are told,
// whether a row's delegate (a persistent index) survives, and the rows and roles afterwards.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QStringList>

#include "app/row_list_model.h"

using namespace lumro;

namespace {

// Equality covers both fields. Two pills with the same key and another shade are the same row with
// changed content.
struct Pill {
    QString key;
    int shade = 0;
    bool operator==(const Pill&) const = default;
};

class PillList : public RowListModel<Pill> {
public:
    enum Role { KeyRole = Qt::UserRole, ShadeRole, TagRole };

    // A role reads either a member or the result of a function. The tag is computed from both
    // fields, so it is right only if the model reads the current row.
    PillList()
        : RowListModel({{KeyRole, "key", &Pill::key}, {ShadeRole, "shade", &Pill::shade},
            {TagRole, "tag", [](const Pill& p) { return p.key + QString::number(p.shade); }}})
    {
    }

    void set(std::vector<Pill> rows, Reorder reorder) { updateRows(std::move(rows), &Pill::key, reorder); }
    void reset(std::vector<Pill> rows) { resetRows(std::move(rows)); }
};

// "a1 b2" -> {a, 1}, {b, 2}
std::vector<Pill> pills(const char* text)
{
    // The first character is the key and the rest is the shade, so "b12" gives {b, 12}. A word
    // without digits gets shade 0, and the empty text gives no rows.
    std::vector<Pill> out;
    for (const QString& word : QString::fromLatin1(text).split(u' ', Qt::SkipEmptyParts)) {
        out.push_back({word.left(1), word.mid(1).toInt()});
    }
    return out;
}

// Writes the rows in the notation pills() reads, so the result can be compared with the text of a
// case directly.
QString shown(const PillList& list)
{
    QStringList words;
    for (int r = 0; r < list.rowCount(); ++r) {
        words << list.data(list.index(r), PillList::TagRole).toString();
    }
    return words.join(u' ');
}

} // namespace

TEST(RowListModel, UpdatesTellChangedRowsMoveOrRebuild)
{
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        Reorder reorder;
        bool rebuilt;       // a reset; otherwise every row's delegate stays with its key
        QList<int> changed; // rows told as changed, in the new order
        bool moved;
    };
    // The changed rows are numbered by the new order. When "a1 b1 c1 d1" becomes "d1 c1 b3 a1", b
    // goes from row 1 to row 2, and row 2 is the one told. Moves are allowed only for the same set
    // of keys; another key or another number of rows is a rebuild even with Reorder::move.
    const Case cases[] = {
        {"nothing new", "a1 b1 c1", "a1 b1 c1", Reorder::reset, false, {}, false},
        {"one row changes", "a1 b1 c1", "a1 b2 c1", Reorder::reset, false, {1}, false},
        {"another order is rebuilt", "a1 b1 c1", "c1 a1 b1", Reorder::reset, true, {}, false},
        {"another order is moved", "a1 b1 c1", "c1 a2 b1", Reorder::move, false, {1}, true},
        {"a reversed order is moved", "a1 b1 c1 d1", "d1 c1 b3 a1", Reorder::move, false, {2}, true},
        {"another key is rebuilt", "a1 b1", "a1 c1", Reorder::move, true, {}, false},
        {"one more row is rebuilt", "a1 b1", "a1 b1 c1", Reorder::move, true, {}, false},
        {"one row less is rebuilt", "a1 b1", "a1", Reorder::reset, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PillList list;
        // Filled before the tester and the spies are attached, so this reset is not counted as
        // part of the update.
        list.reset(pills(c.before));
        // Checks the model's signals and indexes during the update and aborts the test program on
        // the first inconsistency.
        QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::Fatal);
        // A persistent index follows its row through moves and becomes invalid on a reset, just as
        // a view's delegate would be kept or lost.
        std::vector<std::pair<QString, QPersistentModelIndex>> delegates;
        for (int r = 0; r < list.rowCount(); ++r) {
            delegates.emplace_back(list.rows()[static_cast<std::size_t>(r)].key, QPersistentModelIndex(list.index(r)));
        }
        QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
        QSignalSpy moves(&list, &QAbstractItemModel::rowsMoved);
        QList<int> changed;
        // One signal may cover a range of rows, so it is spread out into single row numbers.
        QObject::connect(&list, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
            for (int r = from.row(); r <= to.row(); ++r) {
                changed << r;
            }
        });

        list.set(pills(c.after), c.reorder);

        EXPECT_EQ(list.rows(), pills(c.after));
        EXPECT_EQ(shown(list), QString::fromLatin1(c.after)) << "the roles read the new rows";
        EXPECT_EQ(resets.count(), c.rebuilt ? 1 : 0);
        EXPECT_EQ(changed, c.changed);
        // Asks whether there was a move at all; how many moves the model needs for an order is
        // left open.
        EXPECT_EQ(!moves.isEmpty(), c.moved);
        // After a rebuild the old indexes are invalid, so there is nothing to follow.
        if (!c.rebuilt) {
            for (const auto& [key, delegate] : delegates) {
                EXPECT_EQ(delegate.data(PillList::KeyRole).toString(), key) << "the delegate of " << key.toStdString();
            }
        }
    }
}

TEST(RowListModel, RolesByNameAndAnUnknownRoleIsEmpty)
{
    PillList list;
    list.reset(pills("a7"));
    EXPECT_EQ(list.roleNames(),
        (QHash<int, QByteArray>{{PillList::KeyRole, "key"}, {PillList::ShadeRole, "shade"}, {PillList::TagRole, "tag"}}));
    EXPECT_EQ(list.data(list.index(0), PillList::ShadeRole), QVariant(7));
    // The list has no display role. An invalid value tells a view that there is no data, which an
    // empty string would not.
    EXPECT_FALSE(list.data(list.index(0), Qt::DisplayRole).isValid());
}
