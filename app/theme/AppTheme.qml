pragma Singleton
import QtQuick

// The app's one theme: dark, with a cyan accent; "Inter" for body text, labels and buttons,
// "Noto Serif Display" for display and dialog titles. Every page without colours of its own
// shows white text on the page colour; the controls of this module read these values.
QtObject {
    id: theme

    // Colours that carry meaning across the app.
    readonly property color accent: "#0ec8e1"       // selection, focus, active switches, links, primary buttons
    readonly property color textOnAccent: "black"
    readonly property color page: "#181818"         // page and dialog background, secondary colour, rules
    readonly property color schemeBackground: "#121212"
    readonly property color fieldFill: "#172a2c"
    readonly property color muted: "#9e9e9e"        // hints, small text, field borders, icons in fields
    readonly property color error: "#cf6679"        // the scheme's error colour: error texts
    readonly property color errorBorder: "#f44336"  // the outline of a field in its error state
    readonly property color text: "white"
    readonly property color rule: page
    // The colour scheme's names for the same colours.
    readonly property color primary: accent
    readonly property color secondary: page
    readonly property color surface: page

    readonly property string bodyFamily: "Inter"
    readonly property string displayFamily: "Noto Serif Display"

    // The text theme.
    readonly property TextStyle displayLarge: TextStyle {
        font.family: theme.displayFamily; font.pixelSize: 32; font.weight: Font.Bold
    }
    readonly property TextStyle displayMedium: TextStyle {
        font.family: theme.displayFamily; font.pixelSize: 28; font.weight: Font.Bold
    }
    readonly property TextStyle displaySmall: TextStyle {
        font.family: theme.displayFamily; font.pixelSize: 24; font.weight: Font.Bold
    }
    readonly property TextStyle bodyLarge: TextStyle {
        font.family: theme.bodyFamily; font.pixelSize: 16; font.weight: Font.Normal
    }
    readonly property TextStyle bodyMedium: TextStyle {
        font.family: theme.bodyFamily; font.pixelSize: 14; font.weight: Font.Normal
    }
    readonly property TextStyle bodySmall: TextStyle {
        font.family: theme.bodyFamily; font.pixelSize: 12; font.weight: Font.Normal; color: theme.muted
    }
    readonly property TextStyle labelLarge: TextStyle {
        font.family: theme.bodyFamily; font.pixelSize: 16; font.weight: Font.DemiBold
    }
    // Section titles inside a page (the toolkit's default title size, in the body family).
    readonly property TextStyle titleLarge: TextStyle {
        font.family: theme.bodyFamily; font.pixelSize: 22; font.weight: Font.Normal
    }

    // Controls.
    readonly property TextStyle raisedButton: TextStyle {
        font.family: theme.bodyFamily; font.pixelSize: 16; font.weight: Font.DemiBold
    }
    readonly property TextStyle textButton: TextStyle {
        font.family: theme.bodyFamily; font.pixelSize: 14; font.weight: Font.Medium; font.underline: true
    }
    readonly property TextStyle dialogTitle: TextStyle {
        font.family: theme.displayFamily; font.pixelSize: 20; font.weight: Font.Bold
    }
    readonly property TextStyle dialogContent: bodyMedium
    readonly property int buttonRadius: 12
    readonly property int buttonMinHeight: 48
    readonly property int fieldRadius: 12
    readonly property int fieldHeight: 56
    readonly property int dialogRadius: 16
    readonly property int ruleThickness: 1
}
