import Lumro.App

PlaceholderPage {
    title: "Sign up"
    route: "/signup"
}
