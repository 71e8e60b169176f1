/*
 * Checks how a pending change turns its optional mood, location and scene names into a list of
 * items and one label, over a table of combinations.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "app/models/pending_change.h"

using namespace lumro;

namespace {

struct LabelCase {
    std::optional<QString> mood, location, scene;
    bool empty;
    QString label;
    QStringList items; // "type=value"
};

} // namespace

TEST(PendingChange, ItemsAndLabelFollowThePresentNames)
{
    const QString none;
    // An empty string counts as missing, just like nullopt. The scene stands in brackets only
    // after another name: "Cave (S)", but "S" alone.
    const std::vector<LabelCase> cases = {
        {"Fighting", "Cave", "S", false, "Fighting Cave (S)", {"mood=Fighting", "location=Cave", "scene=S"}},
        {std::nullopt, std::nullopt, "S", false, "S", {"scene=S"}},
        {"Fighting", std::nullopt, std::nullopt, false, "Fighting", {"mood=Fighting"}},
        {std::nullopt, "Cave", "S", false, "Cave (S)", {"location=Cave", "scene=S"}},
        {"", "", "", true, "", {}},
        {std::nullopt, std::nullopt, std::nullopt, true, "", {}},
        {"", "Cave", "", false, "Cave", {"location=Cave"}},
    };
    for (const LabelCase& c : cases) {
        const PendingChange change(c.mood, c.location, c.scene);
        SCOPED_TRACE(c.label.toStdString());
        EXPECT_EQ(change.isEmpty(), c.empty);
        EXPECT_EQ(change.displayLabel(), c.label);
        QStringList items;
        for (const PendingChangeItem& item : change.items()) {
            // Each item is flattened to "type=value", so a single comparison covers the types, the
            // values and their order: mood, location, scene.
            items << item.type + u'=' + item.value;
        }
        EXPECT_EQ(items, c.items);
    }
}
