import Lumro.App

PlaceholderPage {
    title: "Log in"
    route: "/login"
}
