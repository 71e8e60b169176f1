import Lumro.App

PlaceholderPage {
    title: "Home"
    route: "/home"
}
