// The UI's copy of a change the engine proposes instead of applying it: up to a mood, a
// location and a scene, shown item by item until the user answers.
#pragma once

#include <optional>
#include <vector>

#include <QString>

namespace lumro {

struct PendingChangeItem {
    QString type;  // "mood", "location" or "scene"
    QString value; // the proposed name
};

class PendingChange {
public:
    PendingChange(std::optional<QString> moodName, std::optional<QString> locationName, std::optional<QString> sceneName);

    [[nodiscard]] const std::optional<QString>& moodName() const { return _moodName; }
    [[nodiscard]] const std::optional<QString>& locationName() const { return _locationName; }
    [[nodiscard]] const std::optional<QString>& sceneName() const { return _sceneName; }

    // True when every name is none or empty.
    [[nodiscard]] bool isEmpty() const;
    // Mood, location, scene: one item for each name that is present and not empty.
    [[nodiscard]] std::vector<PendingChangeItem> items() const;
    // "Fighting Cave (S)"; the scene alone reads "S".
    [[nodiscard]] QString displayLabel() const;

private:
    std::optional<QString> _moodName;
    std::optional<QString> _locationName;
    std::optional<QString> _sceneName;
};

} // namespace lumro
