import QtQuick
import Lumro.App

// The page of "/" and of every unknown route: plain black, no indicator, no text. After its
// first frame the router replaces it with "/home" or "/login".
Rectangle {
    id: page

    color: "black"

    Component.onCompleted: Router.loadingPageStarted(page)
}
