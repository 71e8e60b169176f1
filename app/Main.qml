import QtQuick
import QtQuick.Controls
import Lumro.Theme
import Lumro.App

// The root view: the page of the current route, shown as the router says. Pages come and
// go without a transition of their own, as full pages.
Rectangle {
    id: root

    // The route on screen (for tools and tests that look at the running program).
    readonly property string currentRoute: Router.currentRoute

    color: AppTheme.page

    StackView {
        id: stack

        anchors.fill: parent
        pushEnter: null
        pushExit: null
        popEnter: null
        popExit: null
        replaceEnter: null
        replaceExit: null
    }

    Connections {
        target: Router

        function onPushed(page) { stack.push(page) }
        function onReplaced(page) { stack.replace(page) }
        function onPopped() { stack.pop() }
    }

    Component.onCompleted: Router.start()
}
