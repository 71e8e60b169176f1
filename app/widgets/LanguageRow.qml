import QtQuick
import Lumro.App

// "Transcription language: " and the label of the code in force, at most two lines; a tap
// asks its holder to open the language dialog with that code.
SettingsListRow {
    id: row
    objectName: "language-row"

    signal chooseLanguage(string currentCode)

    title: "Transcription language: "
    valueText: entries.languageLabel
    valueLines: 2
    onTapped: row.chooseLanguage(entries.languageCode)

    SettingsEntries {
        id: entries
    }
}
